// What every fuzz target shares: the plugin started once against the host, a
// reader that takes typed values off the front of an input, and a check that
// stops the run with a message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Starts the static library's plugin against the host on the first call; the
// host's allocation faults are cleared on every call.
void StartPlugin();
// Host blocks live now; a target compares them before and after an input.
size_t LiveHostBlocks();

// Takes values off the front of the input; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    uint32_t Number(uint32_t below) {
        uint32_t value = Byte();
        value = value << 8 | Byte();
        return below == 0 ? 0 : value % below;
    }
    bool Empty() const { return size_ == 0; }
    size_t Left() const { return size_; }
    const uint8_t* Rest() const { return data_; }
    // Takes up to n bytes; *taken tells how many.
    const uint8_t* Take(size_t n, size_t* taken) {
        *taken = n < size_ ? n : size_;
        const uint8_t* start = data_;
        data_ += *taken;
        size_ -= *taken;
        return start;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzz

// A property that must hold for every input: a failure is a finding.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
