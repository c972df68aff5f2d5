// Sixteen bytes as one value, for the loops over long runs of bytes: the
// vector types of GCC and clang compare, combine and store sixteen bytes
// at a time with whatever vector instructions the target has.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#ifdef __SSE2__
// One bit for each byte of a chunk of masks, the first byte's lowest: a
// single instruction on x86, which the two helpers below use there
// (bench/RESULTS.md, the fast paths).
inline unsigned chunk_bits(chunk mask)
{
    return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(mask)));
}
#endif

// True when any byte of a chunk of masks is set.
inline bool chunk_any(chunk mask)
{
#ifdef __SSE2__
    return chunk_bits(mask) != 0;
#else
    std::array<std::uint64_t, 2> halves {};
    std::memcpy(halves.data(), &mask, sizeof mask);
    return (halves[0] | halves[1]) != 0;
#endif
}

// The index of the first byte in memory of eight that are all set or all
// clear, from the word they make read in the given byte order, or 8 when
// none is set. The first byte in memory is the lowest of a little-endian
// word and the highest of a big-endian one.
template <std::endian order> constexpr std::size_t chunk_first_in_word(std::uint64_t word)
{
    const int bits = order == std::endian::little ? std::countr_zero(word) : std::countl_zero(word);
    return static_cast<std::size_t>(bits) / 8;
}

// The index of the first byte of a chunk of masks that is set, or
// chunk_size when none is.
inline std::size_t chunk_first(chunk mask)
{
#ifdef __SSE2__
    // A bit past the chunk's stands for none.
    return static_cast<std::size_t>(std::countr_zero(chunk_bits(mask) | 1U << chunk_size));
#else
    std::array<std::uint64_t, 2> halves {};
    std::memcpy(halves.data(), &mask, sizeof mask);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        if (halves[i] != 0)
            return i * sizeof halves[i] + chunk_first_in_word<std::endian::native>(halves[i]);
    }
    return chunk_size;
#endif
}

// Whether size bytes hold any of the bytes wanted: four chunks at a time,
// looked at together, so that a long run costs little more than its loads
// and a short one stops soon after the first match.
template <typename... Bytes>
bool chunk_holds(const unsigned char* bytes, std::size_t size, Bytes... wanted)
{
    const auto matches = [wanted...](const unsigned char* at) {
        const chunk c = chunk_load(at);
        return ((c == static_cast<signed char>(wanted)) | ...);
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
        if (((bytes[n] == static_cast<unsigned char>(wanted)) || ...))
            return true;
    }
    return false;
}

// The mask of the first n bytes of a chunk (n at most chunk_size).
inline chunk chunk_first_bytes(std::size_t n)
{
    constexpr chunk index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return index < static_cast<signed char>(n);
}

// chunk_holds for size bytes at the start of a buffer whose size is a
// multiple of chunk_size: the last bytes are looked at as one chunk too,
// rather than one at a time, and what the buffer holds after them does
// not count.
template <typename... Bytes>
bool chunk_holds_in_buffer(const unsigned char* bytes, std::size_t size, Bytes... wanted)
{
    const std::size_t whole = size - size % chunk_size;
    if (chunk_holds(bytes, whole, wanted...))
        return true;
    if (whole == size)
        return false;
    const chunk c = chunk_load(bytes + whole);
    return chunk_any(
        ((c == static_cast<signed char>(wanted)) | ...) & chunk_first_bytes(size - whole));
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
// fewer bytes than a chunk two words that overlap. For short copies (the
// page's texts, a body from a FastCGI record) without a call into the C
// library.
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
