// Radiosonde decoder figures: sensitivity (frames decoded exactly against SNR, seeded
// white noise, SNR = signal power over the noise power in the stated bandwidth) and
// speed (times real time of the whole front end: DC removal and the decoder).
//
//   bench_sonde [frames-per-point]     (default 20)
//   ONLY=v41|lms6|mark2 limits the run to one sonde.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/tx/signal.h"
#include "support/tx/sonde_tx.h"
#include "tarvik_sonde.h"

namespace {

// Emptying both outputs after the reset keeps records or text left by an earlier run from being
// counted in the next one.
void Fresh() {
    TarvikRadiosondeReset();
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) {
    }
    static char sink[1 << 16];
    while (ReadRadiosondeDecodeText(sink, sizeof sink - 1) > 0) {
    }
}

// One measured pass: clear the decoder, select the sonde, push the whole signal through in a
// single call, then collect the records. Only that call is timed; the conversion to 16 bits comes
// before it and the reading of records after it.
std::vector<SondeFrameRecord> Run(int type, const std::vector<float> &a, double *seconds = nullptr) {
    Fresh();
    SetRadiosondeType(type);
    std::vector<int16_t> s = tsupport::ToInt16(a);
    auto t0 = std::chrono::steady_clock::now();
    TarvikRadiosondeProcess(s.data(), static_cast<int>(s.size()));
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<SondeFrameRecord> out;
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) out.push_back(r);
    return out;
}

// ---- V41 -----------------------------------------------------------------------------
std::vector<sondetx::V41Fields> V41Flight(int n) {
    // Position and time move with each frame, so a decoded record can match only the frame it came
    // from. For i = 3: frame 103, time 200003000, latitude 52.2003, altitude 1015. Fields not set
    // here keep their defaults, and V41Exact still compares the id.
    std::vector<sondetx::V41Fields> out;
    for (int i = 0; i < n; ++i) {
        sondetx::V41Fields f;
        f.frame = 100 + i;
        f.timeOfWeek = 200000000 + 1000 * i;
        f.lat = 52.2 + 0.0001 * i;
        f.lon = 21.0 + 0.0001 * i;
        f.alt = 1000 + 5 * i;
        f.vn = 2;
        f.ve = -3;
        f.vu = 5;
        out.push_back(f);
    }
    return out;
}

std::vector<float> V41Audio(const std::vector<sondetx::V41Fields> &fr, bool inverted) {
    std::vector<std::vector<uint8_t>> air;
    for (const auto &f : fr) air.push_back(sondetx::V41AirFrame(f));
    // 0.1 s of silence at 48 kHz before the signal, and as much again after it, so the last frame
    // does not end on the last sample.
    std::vector<float> a(4800, 0.0f);
    std::vector<float> s = sondetx::V41Audio(air, inverted, 0.1);
    a.insert(a.end(), s.begin(), s.end());
    a.resize(a.size() + 4800, 0.0f);
    return a;
}

// Counts sent frames, not records: the break stops at the first match, so a frame reported twice
// counts once and the result cannot exceed the number sent. The tolerances allow for rounding
// only; latitude steps by 0.0001 per frame, 500 times the 2e-7 accepted here.
int V41Exact(const std::vector<SondeFrameRecord> &got, const std::vector<sondetx::V41Fields> &sent) {
    int n = 0;
    for (const auto &f : sent)
        for (const auto &r : got)
            if (r.frame == f.frame && r.crc == 1 && r.hasFix && std::string(r.id) == f.id &&
                r.timeOfWeek == f.timeOfWeek && std::fabs(r.latitude - f.lat) < 2e-7 &&
                std::fabs(r.longitude - f.lon) < 2e-7 && std::fabs(r.altitude - f.alt) < 0.02) {
                ++n;
                break;
            }
    return n;
}

void V41Sensitivity(int frames) {
    std::printf("\nV41: frames of %d decoded exactly (GFSK BT 0.5, SNR in 4.8 kHz), upright / inverted\n", frames);
    std::printf("  SNR dB  upright  inverted  bytes mended per frame\n");
    std::vector<sondetx::V41Fields> sent = V41Flight(frames);
    for (double snr = 2; snr <= 10; snr += 1) {
        int got[2];
        double mended = 0;
        int counted = 0;
        for (int inv = 0; inv < 2; ++inv) {
            std::vector<float> a = V41Audio(sent, inv == 1);
            // Every row and polarity has its own repeatable noise: 2 dB uses seeds 1004 and 1005,
            // 3 dB uses 1006 and 1007. The LMS6 and Mark2 tables start from 2000 and 3000, so no
            // seed is shared between them.
            tsupport::Noise noise(1000 + static_cast<uint64_t>(snr) * 2 + static_cast<uint64_t>(inv));
            noise.Add(a, snr, 4800.0, 48000.0);
            std::vector<SondeFrameRecord> r = Run(RADIOSONDE_V41, a);
            got[inv] = V41Exact(r, sent);
            // The average takes in upright and inverted runs together, and only records with a
            // good CRC. The comma keeps both updates under the one if.
            for (const auto &x : r)
                if (x.crc == 1) mended += x.corrected, ++counted;
        }
        // With no good record at this SNR the mean is printed as 0.0 instead of dividing by zero.
        std::printf("  %6.0f  %4d/%d  %5d/%d   %5.1f\n", snr, got[0], frames, got[1], frames,
                    counted ? mended / counted : 0.0);
    }
}

// ---- LMS6 ------------------------------------------------------------------------------
std::vector<sondetx::Lms6Fields> Lms6Flight(int n) {
    // Frame number, time and latitude advance together; i = 2 gives frame 12, time 100002000 and
    // latitude 30.002. The vertical speed that Lms6Exact checks stays at its default.
    std::vector<sondetx::Lms6Fields> out;
    for (int i = 0; i < n; ++i) {
        sondetx::Lms6Fields f;
        f.frame = 10 + i;
        f.timeOfWeek = 100000000u + 1000u * static_cast<uint32_t>(i);
        f.lat = 30 + 0.001 * i;
        out.push_back(f);
    }
    return out;
}

std::vector<float> Lms6Audio(const std::vector<sondetx::Lms6Fields> &fr, bool inverted) {
    // One encoder serves all frames because a convolutional code carries its state from one frame
    // into the next; a new encoder per frame would break the symbol stream at each boundary.
    sondetx::ConvolutionalEncoder enc;
    std::vector<uint8_t> sym;
    for (const auto &f : fr) enc.Encode(sondetx::Lms6Second(f), sym);
    std::vector<float> a(4800, 0.0f);
    std::vector<float> s = sondetx::Lms6Audio(sym, inverted, 0.1);
    a.insert(a.end(), s.begin(), s.end());
    a.resize(a.size() + 9600, 0.0f);
    return a;
}

// Matches as V41Exact does, one count per sent frame at most, but without looking at the record's
// CRC: frame number, time, latitude and vertical speed have to agree. The cast makes the time
// comparison signed on both sides.
int Lms6Exact(const std::vector<SondeFrameRecord> &got, const std::vector<sondetx::Lms6Fields> &sent) {
    int n = 0;
    for (const auto &f : sent)
        for (const auto &r : got)
            if (r.frame == f.frame && r.hasFix && r.timeOfWeek == static_cast<int32_t>(f.timeOfWeek) &&
                std::fabs(r.latitude - f.lat) < 1e-7 && std::fabs(r.velocityUp - f.vu) < 0.001) {
                ++n;
                break;
            }
    return n;
}

void Lms6Sensitivity(int frames) {
    std::printf("\nLMS6: frames of %d decoded exactly (SNR in 4.8 kHz), upright / inverted\n", frames);
    std::printf("  SNR dB  upright  inverted\n");
    std::vector<sondetx::Lms6Fields> sent = Lms6Flight(frames);
    for (double snr = 6; snr <= 20; snr += 2) {
        int got[2];
        for (int inv = 0; inv < 2; ++inv) {
            std::vector<float> a = Lms6Audio(sent, inv == 1);
            tsupport::Noise noise(2000 + static_cast<uint64_t>(snr) * 2 + static_cast<uint64_t>(inv));
            noise.Add(a, snr, 4800.0, 48000.0);
            got[inv] = Lms6Exact(Run(RADIOSONDE_LMS6, a), sent);
        }
        std::printf("  %6.0f  %4d/%d  %5d/%d\n", snr, got[0], frames, got[1], frames);
    }
}

// ---- Mark2 -----------------------------------------------------------------------------
std::vector<float> Mark2Audio(int frames, double baud) {
    // Each pass builds one second of bits: fill bytes, the PTU frame, more fill, the GPS frame,
    // then fill up to the end of the second.
    std::vector<uint8_t> bits;
    for (int i = 0; i < frames; ++i) {
        sondetx::Mark2Gps g;
        g.counter = static_cast<uint16_t>(1000 + i);
        std::vector<uint8_t> bytes(8, 0xCA);
        std::vector<uint8_t> ptu = sondetx::Mark2PtuFrame(g.id, g.counter);
        bytes.insert(bytes.end(), ptu.begin(), ptu.end());
        bytes.insert(bytes.end(), 4, 0xCA);
        std::vector<uint8_t> gps = sondetx::Mark2GpsFrame(g);
        bytes.insert(bytes.end(), gps.begin(), gps.end());
        // The end is counted from the start of the stream, not from the previous frame, so the
        // spacing cannot drift.
        const size_t second = static_cast<size_t>(std::lround(baud)) * static_cast<size_t>(i + 1);
        while (bits.size() + (bytes.size() + 1) * 10 < second) bytes.push_back(0xCA);
        std::vector<uint8_t> b = sondetx::Mark2Bits(bytes, 0);
        bits.insert(bits.end(), b.begin(), b.end());
        // Ten bits are reckoned per byte, so at 9616 bit/s the fill stops at 961 bytes or 9610
        // bits, and six 1 bits complete the second. The next pass relies on starting exactly
        // there.
        bits.resize(second, 1);
    }
    std::vector<float> a = sondetx::Nrz(bits, baud, 48000.0, 0.7, 0.1);
    a.resize(a.size() + 48000, 0.1f);
    return a;
}

// Unlike the V41 and LMS6 counts, this compares nothing with what was sent: the figure is simply
// the number of records whose CRC is good.
int Mark2Gps(const std::vector<SondeFrameRecord> &got) {
    int n = 0;
    for (const auto &r : got) n += r.crc == 1;
    return n;
}

void Mark2Sensitivity(int frames) {
    std::printf("\nMark2: GPS frames of %d with a good CRC (9,616 bit/s, SNR in 9.6 kHz), by method\n", frames);
    std::printf("  SNR dB  slope  level  slicer\n");
    for (double snr = 6; snr <= 26; snr += 2) {
        int got[3];
        for (int m = 0; m < 3; ++m) {
            // Methods 0, 1 and 2 are the slope, level and slicer columns of the table. The bit
            // length set next is 48000 / 9616, about 4.99 samples, so it is not a whole number.
            SetMark2DemodType(m);
            SetMark2SamplesPerBit(48000.0 / 9616.0);
            std::vector<float> a = Mark2Audio(frames, 9616);
            // The seed leaves out the method, so all three decode the same signal with the same
            // noise and a row shows only the difference between methods.
            tsupport::Noise noise(3000 + static_cast<uint64_t>(snr));
            noise.Add(a, snr, 9600.0, 48000.0);
            got[m] = Mark2Gps(Run(RADIOSONDE_MARK2, a));
        }
        std::printf("  %6.0f  %2d/%d  %2d/%d  %2d/%d\n", snr, got[0], frames, got[1], frames, got[2], frames);
    }
    // The loop ends on method 2; going back to 0 keeps that choice from reaching later runs.
    SetMark2DemodType(0);
}

// ---- speed -------------------------------------------------------------------------------
void Speed(const char *name, int type, const std::vector<float> &a, int method = -1) {
    // A negative method leaves the Mark2 setting alone, which is what the V41 and LMS6 calls rely
    // on.
    if (method >= 0) SetMark2DemodType(method);
    // The shortest of three runs is kept, as it is the one least disturbed by other load on the
    // machine.
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
        double s;
        Run(type, a, &s);
        best = std::min(best, s);
    }
    const double audio = a.size() / 48000.0;
    std::printf("  %-22s %7.0fx real time (%.1f s of audio in %.3f s)\n", name, audio / best, audio, best);
    if (method >= 0) SetMark2DemodType(0);
}

}  // namespace

int main(int argc, char **argv) {
    // Text that is not a number gives 0 from atoi and is raised to 1, so the tables never divide
    // their work into zero frames.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const char *only = std::getenv("ONLY");
    // Without ONLY all sondes run. The comparison is exact and case-sensitive, so V41 or an empty
    // value selects none and just the headings are printed.
    auto want = [only](const char *n) { return only == nullptr || std::strcmp(only, n) == 0; };
    if (want("v41")) V41Sensitivity(frames);
    if (want("lms6")) Lms6Sensitivity(frames);
    if (want("mark2")) Mark2Sensitivity(frames);
    std::printf("\nspeed (one core, the front end and the decoder, 60 s of signal):\n");
    if (want("v41")) {
        // The length is fixed at 60 frames whatever the argument says, so speed figures from
        // different runs stay comparable.
        std::vector<float> a = V41Audio(V41Flight(60), false);
        tsupport::Noise(5).Add(a, 10.0, 4800.0, 48000.0);
        Speed("V41", RADIOSONDE_V41, a);
    }
    if (want("lms6")) {
        std::vector<float> a = Lms6Audio(Lms6Flight(60), false);
        tsupport::Noise(6).Add(a, 14.0, 4800.0, 48000.0);
        Speed("LMS6", RADIOSONDE_LMS6, a);
    }
    if (want("mark2")) {
        std::vector<float> a = Mark2Audio(60, 9616);
        tsupport::Noise(7).Add(a, 20.0, 9600.0, 48000.0);
        // All three methods get the same noisy audio, so their times can be compared directly.
        Speed("Mark2 slope edges", RADIOSONDE_MARK2, a, 0);
        Speed("Mark2 level edges", RADIOSONDE_MARK2, a, 1);
        Speed("Mark2 block slicer", RADIOSONDE_MARK2, a, 2);
    }
    return 0;
}
