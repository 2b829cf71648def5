// Slot numbers for 64-bit keys in order of first appearance: the native
// kernel behind category counts and distinct-value tests.
//
//     quor::kernels::HashCounter index;
//     size_t slot = index.slot(key);   // 0, 1, 2, ... for each new key
//
// Open addressing with linear probing; the table doubles at half load. Doubles
// are keyed by double_key, which gives every NaN one key and 0.0 and -0.0
// one key, as the interpreter's equality does.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quor::kernels {

inline uint64_t double_key(double x) {
    if (std::isnan(x)) return 0x7ff8000000000000ULL;
    if (x == 0.0) x = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

class HashCounter {
public:
    explicit HashCounter(size_t capacity = 64) : keys_(capacity), slots_(capacity, kEmpty), mask_(capacity - 1) {}

    size_t slot(uint64_t key) {
        if (has_last_ && key == last_key_) return last_slot_;
        size_t i = mix(key) & mask_;
        while (slots_[i] != kEmpty) {
            if (keys_[i] == key) return remember(key, slots_[i]);
            i = (i + 1) & mask_;
        }
        keys_[i] = key;
        slots_[i] = (uint32_t)size_;
        ++size_;
        if (size_ * 2 > slots_.size()) grow();
        return remember(key, size_ - 1);
    }
    size_t size() const { return size_; }

private:
    static constexpr uint32_t kEmpty = 0xffffffffu;
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    size_t remember(uint64_t key, size_t slot) {
        has_last_ = true;
        last_key_ = key;
        last_slot_ = slot;
        return slot;
    }
    void grow() {
        std::vector<uint64_t> keys(keys_.size() * 2);
        std::vector<uint32_t> slots(slots_.size() * 2, kEmpty);
        size_t mask = slots.size() - 1;
        for (size_t j = 0; j < slots_.size(); ++j) {
            if (slots_[j] == kEmpty) continue;
            size_t i = mix(keys_[j]) & mask;
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            keys[i] = keys_[j];
            slots[i] = slots_[j];
        }
        keys_.swap(keys);
        slots_.swap(slots);
        mask_ = mask;
    }

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> slots_;
    size_t mask_;
    size_t size_ = 0;
    bool has_last_ = false;
    uint64_t last_key_ = 0;
    size_t last_slot_ = 0;
};

}  // namespace quor::kernels
