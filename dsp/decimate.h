// Decimate-by-2 stages (half-band FIR, fixed 11-tap half-band, third-order CIC)
// and the downconverter: an NCO followed by a chain of such stages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tarvik_dsp.h"

namespace dsp2 {

// Half-band tables: N taps, centre (N-1)/2 = 0.5, odd taps around it 0, symmetric.
// kHalfBandTaps[i] has kHalfBandLengths[i] taps (11, 15, ... 51).
constexpr int kHalfBandTables = 11;
constexpr std::array<int, kHalfBandTables> kHalfBandLengths = {11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51};
std::span<const double> HalfBandTable(int taps);  // empty for an unknown length

constexpr uint32_t kFilterCheckValue = 0x5EC7F117u;
constexpr int kMaxStageTaps = 100;
// Samples a type 1 or 2 stage copies into its work buffer at a time; any count
// is processed in pieces of this size, so the buffers never limit the block.
constexpr int kStageChunk = 4096;
// Entries of each phase (even, odd input samples) of the AVX2 path's work buffer:
// half a chunk, the history's half and room for a vector read past the end.
constexpr int kPhaseLength = kStageChunk / 2 + kMaxStageTaps / 2 + 16;
constexpr int kMaxStages = 20;
// The oscillator advances by whole blocks of this many samples: within a block each
// sample's phasor is the block's phasor times a table entry, so the samples are
// independent of each other and the loop vectorises.
constexpr int kNcoBlock = 32;
// Input samples the downconverter takes through the whole chain at a time (a
// multiple of 2^stages), so that every stage works on data still in the cache.
constexpr int kDownPiece = 2048;
// Magnitude of the oscillator: sqrt(0.95), where its amplitude correction
// o <- o (1.95 - |o|^2) settles within a few hundred samples of a retune.
constexpr double kNcoAmplitude = 0.97467943448089633;

}  // namespace dsp2

struct FILTER_UNIT {
    uint32_t filterType = 0;
    int numCoef = 0;
    double hb11Taps[7] = {};     // h[0], h[2], h[4], h[5], h[6], h[8], h[10] of the 11-tap table
    double hb11History[20] = {};  // last 10 complex inputs of type 2
    double cicState[4] = {};      // x[-1], x[-2] (complex, newest first) of type 3
    double cicPending[2] = {};    // an odd trailing sample waiting for its partner
    bool cicHasPending = false;
    bool symmetric = false;       // type 1 taps are symmetric with an odd centre: folded loop
    double m_pCoef[dsp2::kMaxStageTaps] = {};
    std::unique_ptr<double[]> m_pHBFirRBuf;  // (N - 1) history + chunk, real
    std::unique_ptr<double[]> m_pHBFirBuf;   // the same, complex pairs
    std::unique_ptr<double[]> phases;        // AVX2 path: even then odd samples, 2 x kPhaseLength pairs
    uint32_t specialCheckValue = 0;
};

struct DOWNCONVERTER_UNIT {
    double m_InputRate = 100000.0;
    double m_OutputRate = 100000.0;
    double m_MaxBW = 10000.0;
    double m_CW_Offset = 0.0;
    double m_NcoFreq = 0.0;
    double m_NcoInc = 0.0;
    // Unit phasor before the next sample, the oscillator's amplitude for the next
    // sample (1 after a retune, settling at kNcoAmplitude), and exp(-j (k + 1) step).
    double m_NcoStateRe = 1.0;
    double m_NcoStateIm = 0.0;
    double m_NcoAmplitude = 1.0;
    std::array<double, 2 * dsp2::kNcoBlock> m_NcoTable{};  // (re, im) pairs
    std::array<FILTER_UNIT *, dsp2::kMaxStages> m_Stages{};
    int numDecStages = 0;
    ~DOWNCONVERTER_UNIT();
};

namespace dsp2 {
// Releases units made by the exported constructors (the host never frees them).
void DestroyFilterUnit(FILTER_UNIT *unit);
void DestroyDownconverter(DOWNCONVERTER_UNIT *unit);
// Mixes count samples of src into dst (which may be src and holds count pairs)
// and decimates them there; returns the output count, at the start of dst.
uint32_t Downconvert(DOWNCONVERTER_UNIT *unit, const double *src, uint32_t count, double *dst);
}  // namespace dsp2
