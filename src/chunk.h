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
