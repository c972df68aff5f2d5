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
#include <vector>

#include "expected_page.h"
#include "platform_script.h"

// The character reference the page shows for a markup character of the
// name, or an empty text for any other byte.
inline std::string_view model_reference(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
    }
}

// Standard input as the scripted platform serves it.
class model_stdin {
public:
    explicit model_stdin(const std::vector<script_read_step>& steps)
        : steps_(steps.begin(), steps.end())
    {
    }

    // Returns the bytes of one read of at most ask bytes, or -1 in result.
    std::string read(int ask, int& result)
    {
        std::string got;
        result = 0;
        if (!steps_.empty()) {
            script_read_step& step = steps_.front();
            if (step.kind == script_read_step::failure) {
                result = -1;
            } else if (step.kind == script_read_step::block) {
                got = step.bytes.substr(0, static_cast<std::size_t>(ask));
                step.bytes.erase(0, got.size());
                result = static_cast<int>(got.size());
            }
            if (step.kind != script_read_step::block || step.bytes.empty())
                steps_.pop_front();
        }
        reads.push_back({ask, result});
        consumed += got;
        return got;
    }

    std::vector<script_read> reads;
    std::string consumed;

private:
    std::deque<script_read_step> steps_;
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
    model_response(bool char_device, bool heap_gives, const std::vector<script_write_step>& steps)
        : char_device_(char_device)
        , buffered_(!char_device && heap_gives)
        , steps_(steps.begin(), steps.end())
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
        const std::string_view reference = model_reference(static_cast<char>(c));
        if (reference.empty())
            return putc(c);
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
                const script_write_step step = steps_.front();
                steps_.pop_front();
                if (step.kind == script_write_step::take && step.limit < taken)
                    taken = step.limit;
                else if (step.kind == script_write_step::failure)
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
    std::deque<script_write_step> steps_;
};

// The page for the request: the texts, and between them the name echo,
// at most length - 5 characters after the five of the field prefix.
inline void model_page(int length, model_request& request, model_response& response)
{
    for (const std::string_view text : test::page_opening_texts)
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
    for (const std::string_view text : test::page_closing_texts)
        response.puts(text);
    response.flush();
}
