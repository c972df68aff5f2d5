// The rules that find the body length among a request's variables: which
// name counts as CONTENT_LENGTH and how its value becomes a number. One
// definition for every way the variables arrive: the environment of a CGI
// process, where each is a "NAME=value" text (a POSIX process's array of
// them, Windows' block), and the params of a FastCGI request, where names
// and values come as counted bytes, a value possibly split over several
// records, so the conversion takes a byte at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The same rule for a name of length_name.size() bytes that are all there
// to read (a FastCGI param's counted name): two words that overlap, each
// masked and compared at once. A letter's mask clears bit 5; every other
// byte's keeps all bits.
inline bool length_name_matches_counted(const unsigned char* name)
{
    constexpr std::size_t word_size = sizeof(std::uint64_t);
    constexpr std::size_t tail = length_name.size() - word_size;
    // The name's bytes from `at` as a word and as the word's mask, in the
    // machine's byte order, as a load of them would give it.
    constexpr auto word_at = [](std::size_t at, bool mask) {
        std::array<unsigned char, word_size> bytes {};
        for (std::size_t i = 0; i < word_size; ++i) {
            const char want = length_name[at + i];
            const bool letter = want >= 'A' && want <= 'Z';
            bytes[i] = static_cast<unsigned char>(mask ? (letter ? 0xDF : 0xFF) : want);
        }
        return std::bit_cast<std::uint64_t>(bytes);
    };
    constexpr std::uint64_t first_mask = word_at(0, true);
    constexpr std::uint64_t first_want = word_at(0, false);
    constexpr std::uint64_t last_mask = word_at(tail, true);
    constexpr std::uint64_t last_want = word_at(tail, false);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, name, word_size);
    std::memcpy(&last, name + tail, word_size);
    return (first & first_mask) == first_want && (last & last_mask) == last_want;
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

// Whether an environment entry ("NAME=value") names CONTENT_LENGTH: the
// rule, then '='.
inline bool length_entry_names(const char* entry)
{
    return length_name_matches(entry) && entry[length_name.size()] == '=';
}

// The converted value of an entry that length_entry_names.
inline int length_entry_value(const char* entry)
{
    length_conversion conversion {};
    for (const char* text = entry + length_name.size() + 1;
         length_convert_step(conversion, static_cast<unsigned char>(*text)); ++text) { }
    return length_convert_result(conversion);
}

// The length an environment gives, as environ holds it (a null-terminated
// array of entries; null: none): the first entry that names
// CONTENT_LENGTH counts; 0 when none does.
inline int length_from_environment(const char* const* entries)
{
    for (; entries != nullptr && *entries != nullptr; ++entries) {
        if (length_entry_names(*entries))
            return length_entry_value(*entries);
    }
    return 0;
}

// The same for an environment block: entries each ended by a zero byte,
// the block by an empty one (null: none).
inline int length_from_block(const char* block)
{
    for (; block != nullptr && *block != '\0'; block += std::strlen(block) + 1) {
        if (length_entry_names(block))
            return length_entry_value(block);
    }
    return 0;
}
