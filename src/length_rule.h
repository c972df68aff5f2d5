// The rules that find the body length among a request's variables: which
// name counts as CONTENT_LENGTH and how its value becomes a number. One
// definition for every way the variables arrive: the environment of a CGI
// process, where each is a "NAME=value" text, and the params of a FastCGI
// request, where names and values come as counted bytes, a value possibly
// split over several records, so the conversion takes a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::string_view length_name = "CONTENT_LENGTH";

// True when the first length_name.size() bytes at name spell it, with
// lower-case ASCII letters taken as upper case; every other byte must be
// itself. Stops at the first byte that differs, so a shorter text ending
// in a zero byte is never read past its end.
inline bool length_name_matches(const char* name)
{
    // Clearing bit 5 makes a lower-case letter upper case; for a byte
    // other than the two cases of an upper-case letter it never gives that
    // letter, so for the letters of the name this is the rule exactly.
    constexpr unsigned char case_bit = 0x20;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < length_name.size(); ++i) {
        const char want = length_name[i];
        const auto c = static_cast<unsigned char>(name[i]);
        const bool letter = want >= 'A' && want <= 'Z';
        if ((letter ? c & static_cast<unsigned char>(~case_bit) : c)
            != static_cast<unsigned char>(want))
            return false;
    }
    return true;
}

// The value's conversion, fed one byte at a time: leading white space, one
// sign, then digits. The value wraps modulo 2^32 like the C library's
// unsigned conversion and is read back as signed.
struct length_conversion {
    enum { spaces, digits, done } stage;  // what the next byte may be
    bool negative;                        // a '-' came before the digits
    std::uint32_t value;                  // the digits so far, wrapped
};

// Takes the next byte of the value. Returns false once no later byte can
// change the result.
inline bool length_convert_step(length_conversion& conversion, unsigned char c)
{
    if (conversion.stage == length_conversion::spaces) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return true;
        conversion.stage = length_conversion::digits;
        if (c == '-' || c == '+') {
            conversion.negative = c == '-';
            return true;
        }
    }
    if (conversion.stage == length_conversion::digits && c >= '0' && c <= '9') {
        conversion.value = conversion.value * 10U + static_cast<std::uint32_t>(c - '0');
        return true;
    }
    conversion.stage = length_conversion::done;
    return false;
}

// The length the bytes taken so far stand for.
inline int length_convert_result(const length_conversion& conversion)
{
    const std::uint32_t value = conversion.negative ? 0U - conversion.value : conversion.value;
    return static_cast<int>(value);
}
