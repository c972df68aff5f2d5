// The request stream: standard input read in blocks of at most 512 bytes,
// never past the length the server announced, with the text rules applied
// here rather than by any C library, so every platform reads alike.
#include "request_input.h"

#include <array>

#include "chunk.h"
#include "platform.h"

namespace {

constexpr int block_size = 512;

struct length_state {
    bool known;  // CONTENT_LENGTH has been looked up
    int value;   // the converted length
};

// The cursors are std::size_t, as the response stream's count is: an int
// would be sign-extended on every load (bench/RESULTS.md, the fast paths).
struct request_state {
    bool started;       // the budget has been set
    int budget;         // bytes of standard input that may still be consumed
    bool marked;        // a 0x1A ended the body: what follows it is not delivered
    bool failed;        // a read failed (the budget is then 0)
    std::size_t pos;    // next character of buffer to deliver
    std::size_t count;  // characters in buffer
};

length_state length;
request_state in;
// The characters of the last block read, not yet delivered: outside the
// state record, so that starting the stream afresh clears the cursors and
// leaves the bytes, which nothing reads before a refill, as they are.
std::array<unsigned char, block_size> buffer;
// refill looks at a block's last bytes as a whole chunk of the buffer
// (bench/RESULTS.md, the fast paths).
static_assert(block_size % chunk_size == 0);

// Reads one block and keeps what the text rules let through. Returns the
// number of bytes read, 0 at end of input, -1 when the read failed.
int refill()
{
    const int want = in.budget < block_size ? in.budget : block_size;
    const int got = platform_read(buffer.data(), want);
    if (got <= 0)
        return got;
    in.budget -= got;
    unsigned char* const first = buffer.data();
    unsigned char* end = first + got;
    // Most blocks hold neither of the two bytes the text rules act on.
    if (chunk_holds_in_buffer(first, static_cast<std::size_t>(got), '\r', 0x1A)) {
        unsigned char* kept = first;
        for (const unsigned char* p = first; p != end; ++p) {
            // 0x1A is the old end-of-file mark of text files: it ends the
            // body, whatever follows it.
            if (*p == 0x1A) {
                in.marked = true;
                break;
            }
            // Line ends arrive as CR LF or LF; the page wants LF alone, so
            // every carriage return goes, wherever it stands.
            if (*p != '\r')
                *kept++ = *p;
        }
        end = kept;
    }
    in.pos = 0;
    in.count = static_cast<std::size_t>(end - first);
    return got;
}

// Sets the budget, once: the announced length, or 0 for none.
void start()
{
    if (!in.started) {
        const int announced = request_length();
        in.budget = announced > 0 ? announced : 0;
        in.started = true;
    }
}

// What request_getc does when no character waits: set the budget on the
// first call, read the next block, or report the end. Kept out of line so
// that the call for a waiting character stays small enough to inline.
[[gnu::noinline]] int underflow()
{
    start();
    for (;;) {
        if (in.pos < in.count)
            return buffer[in.pos++];
        if (in.budget == 0 || in.marked)
            return -1;
        const int got = refill();
        if (got < 0) {
            in.failed = true;
            in.budget = 0;
            return -1;
        }
        // Standard input is at its end for now: say so for this call only,
        // and ask it again on the next.
        if (got == 0)
            return -1;
    }
}

}  // namespace

void request_open()
{
    length = length_state {};
    in = request_state {};
}

int request_length()
{
    if (!length.known) {
        length.value = platform_body_length();
        length.known = true;
    }
    return length.value;
}

int request_getc()
{
    // pos == count until the first block is in and after the end, so the
    // first call and every call after the end take the slow road.
    if (in.pos < in.count)
        return buffer[in.pos++];
    return underflow();
}

// The bytes go through the stream's own buffer and are never looked at, so
// a 0x1A or a carriage return among them changes nothing.
int request_drain()
{
    start();
    in.pos = 0;
    in.count = 0;
    while (in.budget > 0) {
        const int want = in.budget < block_size ? in.budget : block_size;
        const int got = platform_read(buffer.data(), want);
        if (got <= 0) {
            in.failed = got < 0;
            break;
        }
        in.budget -= got;
    }
    // Nothing is read after this, however much of the budget is left.
    const int result = in.budget == 0 && !in.failed ? 0 : -1;
    in.budget = 0;
    return result;
}

std::span<const unsigned char> request_waiting()
{
    return {buffer.data() + in.pos, in.count - in.pos};
}

void request_consume(std::size_t n)
{
    in.pos += n;
}
