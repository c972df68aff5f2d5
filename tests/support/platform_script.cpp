// The scripted platform layer: see platform_script.h.
#include "platform_script.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "length_rule.h"
#include "platform.h"

namespace {

struct script_state {
    std::vector<std::string> env;
    int length_calls = 0;
    std::deque<script_read_step> reads;
    std::deque<script_write_step> writes;
    bool char_device = false;
    platform_input input_kind = platform_input::other;
    bool refuse_alloc = false;
    int alloc_calls = 0;
    int live_blocks = 0;
    std::vector<script_read> read_log;
    std::vector<script_write> write_log;
    std::string consumed;
    std::string output;
};

script_state script;

}  // namespace

void script_reset()
{
    script = script_state {};
}

void script_set_env(std::vector<std::string> entries)
{
    script.env = std::move(entries);
}

void script_add_reads(const std::vector<script_read_step>& steps)
{
    for (const script_read_step& step : steps) {
        if (step.kind != script_read_step::block || !step.bytes.empty())
            script.reads.push_back(step);
    }
}

void script_add_writes(const std::vector<script_write_step>& steps)
{
    script.writes.insert(script.writes.end(), steps.begin(), steps.end());
}

void script_set_char_device(bool char_device)
{
    script.char_device = char_device;
}

void script_set_input_kind(platform_input kind)
{
    script.input_kind = kind;
}

void script_refuse_alloc(bool refuse)
{
    script.refuse_alloc = refuse;
}

const std::vector<script_read>& script_reads()
{
    return script.read_log;
}

const std::vector<script_write>& script_writes()
{
    return script.write_log;
}

const std::string& script_stdin_consumed()
{
    return script.consumed;
}

const std::string& script_stdout()
{
    return script.output;
}

int script_length_calls()
{
    return script.length_calls;
}

int script_alloc_calls()
{
    return script.alloc_calls;
}

int script_live_blocks()
{
    return script.live_blocks;
}

int platform_read(unsigned char* bytes, int size)
{
    int result = 0;
    if (size < 0)
        std::abort();  // no stream asks for that
    if (!script.reads.empty()) {
        script_read_step& step = script.reads.front();
        switch (step.kind) {
        case script_read_step::nothing: result = 0; break;
        case script_read_step::failure: result = -1; break;
        case script_read_step::block:
            result = std::min(size, static_cast<int>(step.bytes.size()));
            std::memcpy(bytes, step.bytes.data(), static_cast<std::size_t>(result));
            script.consumed.append(step.bytes, 0, static_cast<std::size_t>(result));
            step.bytes.erase(0, static_cast<std::size_t>(result));
            break;
        }
        if (step.kind != script_read_step::block || step.bytes.empty())
            script.reads.pop_front();
    }
    script.read_log.push_back({size, result});
    return result;
}

int platform_write(const unsigned char* bytes, int size)
{
    int result = size;
    if (size < 0)
        std::abort();
    if (!script.writes.empty()) {
        const script_write_step step = script.writes.front();
        script.writes.pop_front();
        if (step.kind == script_write_step::take)
            result = std::min(size, step.limit);
        else if (step.kind == script_write_step::failure)
            result = -1;
    }
    const std::string handed(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    if (result > 0)
        script.output.append(handed, 0, static_cast<std::size_t>(result));
    script.write_log.push_back({handed, result});
    return result;
}

bool platform_stdout_is_char_device()
{
    return script.char_device;
}

platform_input platform_input_kind()
{
    return script.input_kind;
}

// The environment as environ holds it, looked up by the same rule.
int platform_body_length()
{
    ++script.length_calls;
    std::vector<const char*> entries;
    entries.reserve(script.env.size() + 1);
    for (const std::string& entry : script.env)
        entries.push_back(entry.c_str());
    entries.push_back(nullptr);
    return length_from_environment(entries.data());
}

void platform_ignore_write_signals() { }

void* platform_alloc(std::size_t size)
{
    ++script.alloc_calls;
    if (script.refuse_alloc)
        return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr)
        ++script.live_blocks;
    return block;
}

void platform_free(void* block)
{
    if (block != nullptr)
        --script.live_blocks;
    std::free(block);
}

// The scripted process is never confined: it runs many requests.
bool platform_confine()
{
    return false;
}

void platform_exit(int status)
{
    std::_Exit(status);
}
