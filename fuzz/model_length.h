// The body length as the rules state it, written apart from the stream's
// own conversion: the name matched letter by letter against its upper
// and lower case, the digits summed in 64-bit arithmetic and only the
// result cut to 32 bits (2^32 divides 2^64, so the low half is the same).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

inline bool model_names_length(std::string_view entry)
{
    constexpr std::string_view name = "CONTENT_LENGTH";
    if (entry.size() <= name.size() || entry[name.size()] != '=')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char have = entry[i];
        const char want = name[i];
        const bool letter = want >= 'A' && want <= 'Z';
        if (have != want && !(letter && have == static_cast<char>(want + ('a' - 'A'))))
            return false;
    }
    return true;
}

inline int model_convert(std::string_view value)
{
    constexpr char spaces[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    std::size_t i = 0;
    while (i < value.size() && std::memchr(spaces, value[i], sizeof spaces) != nullptr)
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    std::uint64_t sum = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        sum = sum * 10 + static_cast<std::uint64_t>(value[i] - '0');
    if (negative)
        sum = ~sum + 1;
    const std::int64_t low = static_cast<std::int64_t>(sum & 0xFFFFFFFFU);
    return static_cast<int>(low >= 0x80000000 ? low - 0x100000000 : low);
}

// The length the first entry that names it gives, 0 when none does.
// Entries are C strings: each ends at its first zero byte.
inline int model_length(const std::vector<std::string>& env)
{
    for (const std::string& text : env) {
        const std::string_view entry(text.c_str());
        if (model_names_length(entry))
            return model_convert(entry.substr(15));
    }
    return 0;
}
