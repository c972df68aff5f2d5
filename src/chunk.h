// Sixteen bytes as one value, for the loops over long runs of bytes: the
// vector types of GCC and clang compare, combine and store sixteen bytes
// at a time with whatever vector instructions the target has.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Compared with a byte, a chunk gives a chunk of masks: all bits set in
// each byte that is equal, none in the others.
using chunk [[gnu::vector_size(16)]] = signed char;

constexpr std::size_t chunk_size = sizeof(chunk);

inline chunk chunk_load(const unsigned char* bytes)
{
    chunk c;
    std::memcpy(&c, bytes, sizeof c);
    return c;
}

inline void chunk_store(unsigned char* bytes, chunk c)
{
    std::memcpy(bytes, &c, sizeof c);
}

// True when any byte of a chunk of masks is set.
inline bool chunk_any(chunk mask)
{
    std::array<std::uint64_t, 2> halves {};
    std::memcpy(halves.data(), &mask, sizeof mask);
    return (halves[0] | halves[1]) != 0;
}

// The index of the first byte of a chunk of masks that is set, or
// chunk_size when none is.
inline std::size_t chunk_first(chunk mask)
{
    std::array<std::uint64_t, 2> halves {};
    std::memcpy(halves.data(), &mask, sizeof mask);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        if (halves[i] != 0) {
            // The first byte in memory is the lowest of a word on a
            // little-endian machine, the highest on a big-endian one.
            const int bits = std::endian::native == std::endian::little
                ? std::countr_zero(halves[i])
                : std::countl_zero(halves[i]);
            return i * sizeof halves[i] + static_cast<std::size_t>(bits) / 8;
        }
    }
    return chunk_size;
}

// Whether size bytes hold a or b: four chunks at a time, looked at
// together, so that a long run costs little more than its loads and a
// short one stops soon after the first match.
inline bool chunk_holds(
    const unsigned char* bytes, std::size_t size, unsigned char a, unsigned char b)
{
    const auto matches = [a, b](const unsigned char* at) {
        const chunk c = chunk_load(at);
        return (c == static_cast<signed char>(a)) | (c == static_cast<signed char>(b));
    };
    constexpr std::size_t stride = 4 * chunk_size;
    std::size_t n = 0;
    for (; size - n >= stride; n += stride) {
        if (chunk_any(matches(bytes + n) | matches(bytes + n + chunk_size)
                | matches(bytes + n + 2 * chunk_size) | matches(bytes + n + 3 * chunk_size)))
            return true;
    }
    for (; size - n >= chunk_size; n += chunk_size) {
        if (chunk_any(matches(bytes + n)))
            return true;
    }
    for (; n < size; ++n) {
        if (bytes[n] == a || bytes[n] == b)
            return true;
    }
    return false;
}

// Copies the first and the last word of size bytes, which together cover
// them all when size is from one word to two.
template <typename Word>
void chunk_copy_words(unsigned char* to, const unsigned char* from, std::size_t size)
{
    Word head = 0;
    Word tail = 0;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}

// Copies size bytes (to and from apart) with a few wide loads and stores:
// whole chunks and one last chunk that overlaps the one before it, or for
// fewer bytes than a chunk two words that overlap. For the short texts of
// the page, without a call into the C library.
inline void chunk_copy(unsigned char* to, const unsigned char* from, std::size_t size)
{
    if (size >= chunk_size) {
        for (std::size_t n = 0; n < size - chunk_size; n += chunk_size)
            chunk_store(to + n, chunk_load(from + n));
        chunk_store(to + size - chunk_size, chunk_load(from + size - chunk_size));
    } else if (size >= sizeof(std::uint64_t)) {
        chunk_copy_words<std::uint64_t>(to, from, size);
    } else if (size >= sizeof(std::uint32_t)) {
        chunk_copy_words<std::uint32_t>(to, from, size);
    } else {
        for (std::size_t n = 0; n < size; ++n)
            to[n] = from[n];
    }
}
