// Reads a fuzzer's input as the choices a case is built from: bytes,
// 16-bit numbers and strings, with zeros and empty strings once it runs out,
// so that every input makes a case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }

    unsigned byte()
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }

    unsigned pair()
    {
        const unsigned high = byte();
        return high << 8 | byte();
    }

    std::string take(std::size_t n)
    {
        if (n > size_)
            n = size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

    std::string rest() { return take(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};
