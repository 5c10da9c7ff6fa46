// MT19937 in its 1998 reference form (seeded by the multiplier-69069 recurrence;
// an unseeded generator seeds itself with 4357 on first use). One instance per
// user: it is not safe to share between threads without a lock.
#pragma once

#include <cstdint>

class Mt19937 {
public:
    void Seed(uint32_t seed) {
        for (int i = 0; i < kN; ++i) {
            mt_[i] = seed & 0xffff0000u;
            seed = 69069u * seed + 1u;
            mt_[i] |= (seed & 0xffff0000u) >> 16;
            seed = 69069u * seed + 1u;
        }
        mti_ = kN;
    }

    uint32_t Next() {
        static constexpr uint32_t kMag[2] = {0u, 0x9908b0dfu};
        uint32_t y;
        if (mti_ >= kN) {
            if (mti_ == kN + 1) Seed(4357u);
            int k = 0;
            for (; k < kN - kM; ++k) {
                y = (mt_[k] & kUpper) | (mt_[k + 1] & kLower);
                mt_[k] = mt_[k + kM] ^ (y >> 1) ^ kMag[y & 1u];
            }
            for (; k < kN - 1; ++k) {
                y = (mt_[k] & kUpper) | (mt_[k + 1] & kLower);
                mt_[k] = mt_[k + (kM - kN)] ^ (y >> 1) ^ kMag[y & 1u];
            }
            y = (mt_[kN - 1] & kUpper) | (mt_[0] & kLower);
            mt_[kN - 1] = mt_[kM - 1] ^ (y >> 1) ^ kMag[y & 1u];
            mti_ = 0;
        }
        y = mt_[mti_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr int kN = 624, kM = 397;
    static constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu;
    uint32_t mt_[kN] = {};
    int mti_ = kN + 1;
};
