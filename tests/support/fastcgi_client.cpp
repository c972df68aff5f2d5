// The FastCGI client's encoding and decoding: see fastcgi_client.h.
#include "fastcgi_client.h"

#include <cstdint>

namespace fcgi {

namespace {

// Lengths up to 127 fit in one byte with the top bit clear. Longer ones take four bytes, highest
// first, with the top bit set as the mark: 300 becomes 80 00 01 2C in hex. Only 31 bits are kept.
void put_length(std::string& out, std::size_t length, bool four_bytes)
{
    if (length < 128 && !four_bytes) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80U | (length >> 24U & 0x7FU));
    out += static_cast<char>(length >> 16U & 0xFFU);
    out += static_cast<char>(length >> 8U & 0xFFU);
    out += static_cast<char>(length & 0xFFU);
}

// Goes through unsigned char so that bytes from 0x80 up do not widen to huge values. The index is
// not checked; callers compare sizes first.
unsigned byte_at(std::string_view bytes, std::size_t i)
{
    return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

// The eight header bytes are version, type, id, content length, padding length and a zero, with
// the two-byte numbers highest byte first. Content over 65535 bytes is not refused: 65536 would be
// announced as 0.
std::string record(unsigned char type, unsigned id, std::string_view content, unsigned char padding)
{
    std::string out;
    out += '\x01';
    out += static_cast<char>(type);
    out += static_cast<char>(id >> 8U & 0xFFU);
    out += static_cast<char>(id & 0xFFU);
    out += static_cast<char>(content.size() >> 8U & 0xFFU);
    out += static_cast<char>(content.size() & 0xFFU);
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out.append(padding, '\0');
    return out;
}

std::string pair(std::string_view name, std::string_view value, bool four_byte_lengths)
{
    std::string out;
    put_length(out, name.size(), four_byte_lengths);
    put_length(out, value.size(), four_byte_lengths);
    out += name;
    out += value;
    return out;
}

std::string begin(unsigned id, unsigned role, unsigned char flags)
{
    std::string body;
    body += static_cast<char>(role >> 8U & 0xFFU);
    body += static_cast<char>(role & 0xFFU);
    body += static_cast<char>(flags);
    // Five reserved bytes fill the body up to the eight that BEGIN_REQUEST has.
    body.append(5, '\0');
    return record(begin_request, id, body);
}

std::string stream(unsigned char type, unsigned id, std::string_view bytes, std::size_t piece,
    unsigned char padding)
{
    std::string out;
    // Ten bytes with a piece of 4 go out as 4, 4 and 2. A piece of 0 would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        out += record(type, id, bytes.substr(at, piece), padding);
    out += record(type, id, {}, padding);
    return out;
}

std::vector<std::pair<std::string, std::string>> post_params(std::string_view length)
{
    return {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"CONTENT_LENGTH", std::string(length)},
        {"SCRIPT_NAME", "/cgi-bin/greet"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
    };
}

std::string encode(const request& r)
{
    // The pairs are joined before they are cut into records, so a small piece can split a pair,
    // even inside its lengths.
    std::string pairs;
    for (const auto& [name, value] : r.params)
        pairs += pair(name, value, r.four_byte_lengths);
    return begin(r.id, responder, r.flags) + stream(params, r.id, pairs, r.piece, r.padding)
        + stream(stdin_stream, r.id, r.body, r.piece, r.padding);
}

std::vector<decoded> decode(std::string_view bytes, std::string* rest)
{
    std::vector<decoded> records;
    while (bytes.size() >= 8) {
        const std::size_t content = byte_at(bytes, 4) << 8U | byte_at(bytes, 5);
        const std::size_t padding = byte_at(bytes, 6);
        // A record counts only when its padding has come too: content 5 and padding 3 need 16
        // bytes. With 15 the loop stops and they all go to rest.
        if (bytes.size() < 8 + content + padding)
            break;
        records.push_back({byte_at(bytes, 0), static_cast<unsigned char>(bytes[1]),
            byte_at(bytes, 2) << 8U | byte_at(bytes, 3), std::string(bytes.substr(8, content))});
        bytes.remove_prefix(8 + content + padding);
    }
    // The copy is made before the assignment, so rest may be the very string that bytes looks
    // into.
    if (rest != nullptr)
        *rest = std::string(bytes);
    return records;
}

answer answer_for(const std::vector<decoded>& records, unsigned id)
{
    answer a;
    for (const decoded& r : records) {
        if (r.id != id)
            continue;
        if (r.type == stdout_stream) {
            // Depends on the order of the records: ends holds only the END_REQUESTs met so far. An
            // empty STDOUT after one counts as well.
            a.stdout_after_end = a.stdout_after_end || a.ends > 0;
            if (r.content.empty())
                a.out_ended = true;
            a.out += r.content;
        } else if (r.type == stderr_stream) {
            // An END_REQUEST whose content is not eight bytes long is passed over, so ends stays
            // as it was.
            a.err += r.content;
        } else if (r.type == end_request && r.content.size() == 8) {
            ++a.ends;
            a.app_status = byte_at(r.content, 0) << 24U | byte_at(r.content, 1) << 16U
                | byte_at(r.content, 2) << 8U | byte_at(r.content, 3);
            a.protocol_status = static_cast<int>(byte_at(r.content, 4));
        }
    }
    return a;
}

std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view content)
{
    std::vector<std::pair<std::string, std::string>> out;
    // Reads one length and moves at past it. When the top bit is set but fewer than three bytes
    // follow, the first byte stands as the length, 128 or more.
    const auto length = [&content](std::size_t& at) {
        std::size_t n = byte_at(content, at++);
        if ((n & 0x80U) != 0 && at + 3 <= content.size()) {
            n = (n & 0x7FU) << 24U | byte_at(content, at) << 16U | byte_at(content, at + 1) << 8U
                | byte_at(content, at + 2);
            at += 3;
        }
        return n;
    };
    std::size_t at = 0;
    while (at < content.size()) {
        // The name's length comes before the value's, so the two calls must stay separate
        // statements in this order.
        const std::size_t name = length(at);
        if (at >= content.size())
            break;
        const std::size_t value = length(at);
        // A pair cut short ends the reading; the whole pairs before it are still returned.
        if (at + name + value > content.size())
            break;
        out.emplace_back(content.substr(at, name), content.substr(at + name, value));
        at += name + value;
    }
    return out;
}

}  // namespace fcgi
