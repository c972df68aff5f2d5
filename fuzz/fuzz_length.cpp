// The body length over arbitrary environments: any bytes, any number of
// entries (the input split at its zero bytes), duplicates and near misses,
// against the restatement in model_length.h, both as environ holds them
// and as Windows' block does (where an empty entry ends the block). Also
// checks that the stream asks for the length once and that the budget it
// sets reads at most min(512, length) bytes, and none for a length of 0
// or less.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "length_rule.h"
#include "model_length.h"
#include "platform_script.h"
#include "request_input.h"

namespace {

void expect(bool holds, const char* what, long long got, long long want)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_length: %s: got %lld, want %lld\n", what, got, want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> env(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            env.emplace_back();
        else
            env.back() += static_cast<char>(data[i]);
    }

    // The block: the entries up to the first empty one, each ended by a
    // zero byte, and an empty one after them.
    std::string block;
    std::vector<std::string> in_block;
    for (const std::string& entry : env) {
        if (entry.empty())
            break;
        block += entry;
        block += '\0';
        in_block.push_back(entry);
    }
    block += '\0';
    const int in_the_block = length_from_block(block.c_str());
    const int block_want = model_length(in_block);
    expect(in_the_block == block_want, "length from the block", in_the_block, block_want);

    script_reset();
    request_open();
    script_set_env(env);
    script_add_reads({script_block(std::string(600, 'x'))});
    const int want = model_length(env);

    const int length = request_length();
    expect(length == want, "length", length, want);
    expect(request_length() == length, "second request_length", request_length(), length);
    expect(script_length_calls() == 1, "lookups", script_length_calls(), 1);

    const int c = request_getc();
    const std::size_t reads = script_reads().size();
    if (length <= 0) {
        expect(c == -1 && reads == 0, "reads with no budget", static_cast<long long>(reads), 0);
    } else {
        const int ask = length < 512 ? length : 512;
        expect(reads == 1, "reads", static_cast<long long>(reads), 1);
        expect(script_reads()[0].asked == ask, "bytes asked", script_reads()[0].asked, ask);
        expect(c == 'x', "first character", c, 'x');
    }
    return 0;
}
