// CRC-16 with the CCITT polynomial x^16 + x^12 + x^5 + 1 (0x1021), in the two forms
// the decoders need.
//
// Crc16Register is the bit-serial division register of the framed protocols: bits
// are shifted in (least significant bit of each byte first for ACARS, most
// significant first for Mark2 sondes), no preset, no final XOR; run over a block and
// its two check bytes it ends at zero when the block is intact. What it holds after a
// damaged block is the syndrome; SingleBitSyndrome gives the syndrome of one wrong
// bit, so a decoder can name the bits a repair must flip.
//
// Crc16 computes the catalogued CRC-16/CCITT variants (XMODEM, KERMIT, IBM-3740 also
// called CCITT-FALSE, X-25, ...) from their parameters, byte-wise through a table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace coding {

constexpr uint16_t kCcittPolynomial = 0x1021;

enum class BitOrder { kLsbFirst, kMsbFirst };

class Crc16Register {
public:
    constexpr explicit Crc16Register(BitOrder order, uint16_t start = 0) : order_(order), reg_(start) {}

    constexpr void Bit(unsigned bit) {
        const bool top = (reg_ & 0x8000u) != 0;
        reg_ = static_cast<uint16_t>((reg_ << 1) | (bit & 1u));
        if (top) reg_ ^= kCcittPolynomial;
    }
    constexpr void Byte(uint8_t b) {
        for (int i = 0; i < 8; ++i) Bit(order_ == BitOrder::kLsbFirst ? (b >> i) & 1u : (b >> (7 - i)) & 1u);
    }
    constexpr void Bytes(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) Byte(b);
    }
    constexpr uint16_t Value() const { return reg_; }
    constexpr void Clear() { reg_ = 0; }

private:
    BitOrder order_;
    uint16_t reg_;
};

// Register contents a single 1 bit leaves once `distance` more bits have followed it
// (x^distance mod the polynomial), for distance 0..kMaxSyndromeDistance - 1; 0 beyond.
constexpr int kMaxSyndromeDistance = 8 * 256;
uint16_t SingleBitSyndrome(int distance);

// Parameters of a catalogued CRC-16 (the usual model: polynomial, initial value,
// reflected input and output, final XOR).
struct Crc16Params {
    uint16_t poly;
    uint16_t init;
    bool reflect;
    uint16_t xorOut;
};
constexpr Crc16Params kCrc16Xmodem{.poly = 0x1021, .init = 0x0000, .reflect = false, .xorOut = 0x0000};
constexpr Crc16Params kCrc16Kermit{.poly = 0x1021, .init = 0x0000, .reflect = true, .xorOut = 0x0000};
constexpr Crc16Params kCrc16Ibm3740{.poly = 0x1021, .init = 0xFFFF, .reflect = false, .xorOut = 0x0000};
constexpr Crc16Params kCrc16X25{.poly = 0x1021, .init = 0xFFFF, .reflect = true, .xorOut = 0xFFFF};
constexpr Crc16Params kCrc16Genibus{.poly = 0x1021, .init = 0xFFFF, .reflect = false, .xorOut = 0xFFFF};

// The CRC of `bytes` under `params`.
uint16_t Crc16(const Crc16Params &params, std::span<const uint8_t> bytes);

}  // namespace coding
