// The entry point of a fuzz target, called by libFuzzer or by replay.cpp
// with one input. A mismatch with the model aborts; the result is 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
