// The chunk helpers: the first set byte of a mask, in both byte orders
// whatever the order of the machine that runs the test, and the search for
// bytes on either side of the chunk and the four-chunk stride, and in a
// buffer of whole chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk.h"

namespace {

// Eight bytes as a machine of the given byte order reads them as a word,
// built byte by byte, so that it does not depend on this machine's order.
template <std::endian order> std::uint64_t word_of(const std::array<unsigned char, 8>& bytes)
{
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t shift = order == std::endian::little ? i : bytes.size() - 1 - i;
        word |= std::uint64_t {bytes[i]} << (8 * shift);
    }
    return word;
}

TEST(Chunk, FindsTheFirstSetByteOfAWordInEitherByteOrder)
{
    for (std::size_t first = 0; first <= 8; ++first) {
        for (const bool later_set : {false, true}) {
            std::array<unsigned char, 8> mask {};
            for (std::size_t i = first; i < mask.size(); ++i)
                mask[i] = i == first || later_set ? 0xFF : 0;
            SCOPED_TRACE(testing::Message() << "first " << first << ", later set " << later_set);
            EXPECT_EQ(chunk_first_in_word<std::endian::little>(word_of<std::endian::little>(mask)),
                first);
            EXPECT_EQ(
                chunk_first_in_word<std::endian::big>(word_of<std::endian::big>(mask)), first);
        }
    }
}

TEST(Chunk, FindsTheFirstMatchInMemoryOrder)
{
    for (std::size_t first = 0; first <= chunk_size; ++first) {
        std::array<unsigned char, chunk_size> bytes {};
        bytes.fill('a');
        if (first < chunk_size)
            bytes[first] = 'x';
        // A second match after it, in the other half, must not count.
        if (first + 9 < chunk_size)
            bytes[first + 9] = 'x';
        const chunk c = chunk_load(bytes.data());
        EXPECT_EQ(chunk_first(c == 'x'), first) << "first " << first;
        EXPECT_EQ(chunk_any(c == 'x'), first < chunk_size) << "first " << first;
    }
}

// Each size on either side of a chunk and of the stride, with the byte
// sought at every place, and nowhere.
TEST(Chunk, FindsAByteWhereverItStands)
{
    for (const std::size_t size : {0U, 1U, 15U, 16U, 17U, 63U, 64U, 65U, 80U}) {
        std::vector<unsigned char> bytes(size, 'a');
        EXPECT_FALSE(chunk_holds(bytes.data(), size, '\n')) << "size " << size;
        EXPECT_FALSE(chunk_holds(bytes.data(), size, '\r', 0x1A)) << "size " << size;
        for (std::size_t at = 0; at < size; ++at) {
            bytes[at] = 0x1A;
            EXPECT_TRUE(chunk_holds(bytes.data(), size, 0x1A)) << "size " << size << ", at " << at;
            EXPECT_TRUE(chunk_holds(bytes.data(), size, '\r', 0x1A))
                << "size " << size << ", at " << at;
            EXPECT_FALSE(chunk_holds(bytes.data(), size, '\r')) << "size " << size << ", at " << at;
            bytes[at] = 'a';
        }
    }
}

// In a buffer of whole chunks, the bytes after the size hold what is
// sought, and must not count: each size up to two chunks, the byte at
// every place before it, and nowhere.
TEST(Chunk, FindsAByteInABufferOnlyBeforeTheSize)
{
    for (std::size_t size = 0; size <= 2 * chunk_size; ++size) {
        std::array<unsigned char, 3 * chunk_size> buffer {};
        buffer.fill(0x1A);
        std::fill_n(buffer.begin(), size, 'a');
        EXPECT_FALSE(chunk_holds_in_buffer(buffer.data(), size, '\r', 0x1A)) << "size " << size;
        for (std::size_t at = 0; at < size; ++at) {
            buffer[at] = '\r';
            EXPECT_TRUE(chunk_holds_in_buffer(buffer.data(), size, '\r', 0x1A))
                << "size " << size << ", at " << at;
            EXPECT_FALSE(chunk_holds_in_buffer(buffer.data(), size, '\n'))
                << "size " << size << ", at " << at;
            buffer[at] = 'a';
        }
    }
}

}  // namespace
