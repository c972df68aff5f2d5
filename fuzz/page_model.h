// A model of the whole request, written for the fuzzer from the rules and
// kept as plain as possible: strings and queues instead of the streams'
// fixed buffers and counters. It says what can be seen from outside the
// process: which bytes of standard input are consumed, which bytes each
// write call is handed (and so where one batch ends and the next begins),
// and what a reader of standard output gets. How the page routine gets
// there, call by call, is its own business.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_script.h"

struct model_read {
    enum { block, nothing, failure } kind;
    std::string bytes;
};

struct model_write {
    enum { accept, take, failure } kind;
    int n;
};

// Standard input as the scripted platform serves it.
class model_stdin {
public:
    explicit model_stdin(std::deque<model_read> steps)
        : steps_(std::move(steps))
    {
    }

    // Returns the bytes of one read of at most ask bytes, or -1 in result.
    std::string read(int ask, int& result)
    {
        std::string got;
        result = 0;
        if (!steps_.empty()) {
            model_read& step = steps_.front();
            if (step.kind == model_read::failure) {
                result = -1;
            } else if (step.kind == model_read::block) {
                got = step.bytes.substr(0, static_cast<std::size_t>(ask));
                step.bytes.erase(0, got.size());
                result = static_cast<int>(got.size());
            }
            if (step.kind != model_read::block || step.bytes.empty())
                steps_.pop_front();
        }
        reads.push_back({ask, result});
        consumed += got;
        return got;
    }

    std::vector<script_read> reads;
    std::string consumed;

private:
    std::deque<model_read> steps_;
};

// The request stream: at most the budget, to the first 0x1A, no 0x0D.
class model_request {
public:
    model_request(int length, model_stdin& input)
        : budget_(length > 0 ? length : 0)
        , input_(input)
    {
    }

    int getc()
    {
        while (!ended_) {
            if (!waiting_.empty()) {
                const int c = waiting_.front();
                waiting_.pop_front();
                return c;
            }
            if (closed_ || budget_ == 0)
                break;
            int result = 0;
            std::string block
                = input_.read(budget_ < 512 ? static_cast<int>(budget_) : 512, result);
            if (result < 0) {
                failed_ = true;
                break;
            }
            if (result == 0)
                return -1;  // at its end for now
            budget_ -= result;
            const std::size_t mark = block.find('\x1A');
            if (mark != std::string::npos) {
                block.erase(mark);
                closed_ = true;
            }
            for (const char c : block) {
                if (c != '\r')
                    waiting_.push_back(static_cast<unsigned char>(c));
            }
        }
        ended_ = true;
        return -1;
    }

    // The rest of the budget, read and dropped: on through a read of no
    // bytes during the page, up to the end of input or a failure.
    int drain()
    {
        waiting_.clear();
        while (!failed_ && budget_ > 0) {
            int result = 0;
            input_.read(budget_ < 512 ? static_cast<int>(budget_) : 512, result);
            if (result <= 0) {
                failed_ = result < 0;
                break;
            }
            budget_ -= result;
        }
        ended_ = true;
        return budget_ == 0 ? 0 : -1;
    }

private:
    std::int64_t budget_;
    model_stdin& input_;
    std::deque<int> waiting_;
    bool closed_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

// The response stream over the scripted standard output.
class model_response {
public:
    model_response(bool char_device, bool heap_gives, std::deque<model_write> steps)
        : char_device_(char_device)
        , buffered_(!char_device && heap_gives)
        , steps_(std::move(steps))
    {
    }

    int puts(std::string_view text)
    {
        const int size = static_cast<int>(text.size());
        if (!buffered_)
            return device_write(text) ? size : -1;
        if (pending_.size() + text.size() > 512 && !deliver())
            return -1;
        pending_ += text;
        return size;
    }

    int putc(int c)
    {
        const char byte = static_cast<char>(c);
        if (buffered_ && pending_.size() < 512) {
            pending_ += byte;
            return c;
        }
        if (failed_)
            return -1;
        if (buffered_) {
            if (!deliver())
                return -1;
            pending_ += byte;
            return c;
        }
        if (!device_write(std::string(1, byte)) && !char_device_) {
            failed_ = true;
            return -1;
        }
        return c;
    }

    int put_escaped(int c)
    {
        std::string_view reference;
        switch (c) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '"': reference = "&quot;"; break;
        case '\'': reference = "&#39;"; break;
        default: return putc(c);
        }
        int result = c;
        for (const char r : reference) {
            if (putc(static_cast<unsigned char>(r)) < 0)
                result = -1;
        }
        return result;
    }

    int flush() { return !buffered_ || deliver() ? 0 : -1; }

    std::vector<script_write> writes;
    std::string output;

private:
    bool deliver()
    {
        if (pending_.empty())
            return true;
        const std::string bytes = pending_;
        pending_.clear();
        if (!device_write(bytes)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // One write call for every 512 bytes handed over, line feeds as CR LF.
    bool device_write(std::string_view bytes)
    {
        for (std::size_t at = 0; at < bytes.size(); at += 512) {
            std::string expanded;
            for (const char c : bytes.substr(at, 512)) {
                if (c == '\n')
                    expanded += '\r';
                expanded += c;
            }
            int taken = static_cast<int>(expanded.size());
            if (!steps_.empty()) {
                const model_write step = steps_.front();
                steps_.pop_front();
                if (step.kind == model_write::take && step.n < taken)
                    taken = step.n;
                else if (step.kind == model_write::failure)
                    taken = -1;
            }
            writes.push_back({expanded, taken});
            if (taken > 0)
                output += expanded.substr(0, static_cast<std::size_t>(taken));
            if (taken != static_cast<int>(expanded.size()))
                return false;
        }
        return true;
    }

    bool char_device_;
    bool buffered_;
    bool failed_ = false;
    std::string pending_;
    std::deque<model_write> steps_;
};

inline constexpr std::string_view model_opening[] = {
    "Content-type: text/html\n",
    "\n",
    "<HTML>\n",
    "<HEAD>\n",
    "<TITLE>Merrowgate</TITLE>\n",
    "</HEAD>\n",
    "<BODY>\n",
    "<CENTER>\n",
    "<H1>Hello, ",
};

inline constexpr std::string_view model_closing[] = {
    " !</H1>\n",
    "<H1>This page is just for you!</H1>\n",
    "</CENTER>\n",
    "</BODY>\n",
    "</HTML>\n",
};

// The page for the request: the texts, and between them the name echo,
// at most length - 5 characters after the five of the field prefix.
inline void model_page(int length, model_request& request, model_response& response)
{
    for (const std::string_view text : model_opening)
        response.puts(text);
    for (int i = 0; i < 5; ++i)
        request.getc();
    const std::int64_t name_size = std::int64_t {length} - 5;
    for (std::int64_t count = 0; count < name_size; ++count) {
        const int c = request.getc();
        if (c < 0)
            break;
        if (c == '+')
            response.putc(' ');
        else
            response.put_escaped(c);
    }
    for (const std::string_view text : model_closing)
        response.puts(text);
    response.flush();
}
