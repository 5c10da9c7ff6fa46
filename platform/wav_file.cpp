/*
 * Reads sound files as 16-bit frames and writes 16-bit WAV files, both through libsndfile. Opening
 * a reader settles one of two paths: at the file's own rate samples go from the file straight to
 * the caller, while at another rate blocks of the file pass through a resampler into a queue that
 * reads then empty. At the end of the file the resampler is fed zeros once, so that its delayed
 * output still arrives. Reads give nothing until an open has succeeded. Neither class locks, so
 * one object serves one thread at a time.
 */
#include "platform/wav_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tarvik_dsp.h"

namespace {

// A file sample (libsndfile scales every format to -1..1) as 16 bits; NaN is silence.
int16_t ToPcm16(double x) {
    // Only NaN differs from itself. It has to go before the clamp, which would let it through to
    // an integer cast that is undefined for it.
    if (!(x == x)) return 0;
    // Clamping before the cast matters at full scale: 1.0 gives 32768, one too many for int16_t,
    // and becomes 32767, while -1.0 fits exactly as -32768. The cast drops the fraction.
    return static_cast<int16_t>(std::clamp(x * 32768.0, -32768.0, 32767.0));
}

constexpr sf_count_t kBlock = 4096;  // file frames per read

}  // namespace

// The open file and, when the file's rate is not the device's, the conversion: the
// first two channels (or the one twice) go through one complex resampler unit, and
// what it gives waits in `pending` (pairs) until read.
struct WavReader::Impl {
    // Owned here and closed by the destructor, so the early returns in Open release it along with
    // the unit.
    SNDFILE *file = nullptr;
    std::vector<float> raw;
    // Null when no conversion is needed; Read chooses its path by this.
    RESAMPLER_UNIT *unit = nullptr;
    double ratio = 1;  // file frames per device frame
    sf_count_t block = kBlock;
    std::vector<double> in, out;
    std::vector<int16_t> pending;
    size_t taken = 0;  // pairs of `pending` already read
    bool ended = false;

    ~Impl() {
        if (file) sf_close(file);
        if (unit) {
            // The first call releases what the unit holds inside, the second the unit itself, so
            // the order cannot be swapped.
            FractionalResamplerUnit_FreeMemory(unit);
            std::free(unit);
        }
    }
};

WavReader::WavReader() = default;
WavReader::~WavReader() = default;

bool WavReader::Open(const std::string &path, double deviceRate) {
    // Dropping the old file first means a failed Open leaves a reader whose Read returns 0.
    impl_.reset();
    rate_ = channels_ = 0;
    error_.clear();
    auto m = std::make_unique<Impl>();
    SF_INFO info{};
    m->file = sf_open(path.c_str(), SFM_READ, &info);
    if (m->file == nullptr) {
        // No handle exists after a failed open, so the reason is asked for with a null one.
        error_ = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // The channel limit also bounds the raw buffer: 4096 frames of 64 channels are 262144 floats.
    if (info.channels < 1 || info.channels > 64 || info.samplerate < 1) {
        error_ = "'" + path + "' has " + std::to_string(info.channels) + " channels at " +
                 std::to_string(info.samplerate) + " Hz";
        return false;
    }
    rate_ = info.samplerate;
    channels_ = info.channels;
    m->raw.resize(static_cast<size_t>(kBlock) * static_cast<size_t>(channels_));
    if (deviceRate > 0 && deviceRate != rate_) {
        m->ratio = rate_ / deviceRate;
        if (!(m->ratio <= 1000 && m->ratio >= 1e-3)) {
            error_ = "'" + path + "' is at " + std::to_string(rate_) + " Hz, too far from the device's " +
                     std::to_string(static_cast<long>(deviceRate)) + " Hz to convert";
            rate_ = channels_ = 0;
            return false;
        }
        // Up-sampling: fewer file frames a turn keep the unit's output small.
        m->block = std::clamp<sf_count_t>(static_cast<sf_count_t>(kBlock * m->ratio), 16, kBlock);
        m->unit = FractionalResamplerUnit_Init(static_cast<int32_t>(m->block));
        if (m->unit == nullptr) {
            error_ = "out of memory for the rate conversion";
            rate_ = channels_ = 0;
            return false;
        }
        m->in.resize(2 * static_cast<size_t>(m->block));
        // Room for one block's output in pairs, plus two spare. For an 8000 Hz file on a 48000 Hz
        // device the ratio is 1/6, the block 682 frames, and the room about 4092 + 2 pairs.
        m->out.resize(2 * (static_cast<size_t>(static_cast<double>(m->block) / m->ratio) + 2));
    }
    // Handed over last, so a non-null impl_ means a complete set-up.
    impl_ = std::move(m);
    return true;
}

uint32_t WavReader::ReadFile(int16_t *out, uint32_t frames, int channels) {
    Impl &m = *impl_;
    uint32_t done = 0;
    while (done < frames) {
        const sf_count_t want = std::min<sf_count_t>(kBlock, frames - done);
        const sf_count_t got = sf_readf_float(m.file, m.raw.data(), want);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i)
            for (int c = 0; c < channels; ++c) {
                // Output channels past the file's last repeat that last one: a stereo file read
                // with four channels gives 0, 1, 1, 1.
                const int src = std::min(c, channels_ - 1);
                out[(done + i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    ToPcm16(m.raw[static_cast<size_t>(i * channels_ + src)]);
            }
        done += static_cast<uint32_t>(got);
        if (got < want) break;
    }
    return done;
}

// One turn of the conversion: a block of the file (or, at its end, zeros that push
// the unit's last outputs out) into `pending`. False when nothing more will come.
bool WavReader::Refill() {
    Impl &m = *impl_;
    if (m.ended) return false;
    sf_count_t got = sf_readf_float(m.file, m.raw.data(), m.block);
    if (got <= 0) {
        got = TARVIK_RESAMPLER_TAPS / 2;  // the unit's delay, in zeros
        std::fill(m.raw.begin(), m.raw.begin() + got * channels_, 0.0f);
        // Set once the zeros are chosen, so they go in one time and the next call returns false.
        m.ended = true;
    }
    for (sf_count_t i = 0; i < got; ++i) {
        const float *f = &m.raw[static_cast<size_t>(i * channels_)];
        m.in[2 * static_cast<size_t>(i)] = f[0];
        m.in[2 * static_cast<size_t>(i) + 1] = f[std::min(1, channels_ - 1)];
    }
    const int32_t n =
        FractionalResamplerUnit_ResampleLength(m.unit, static_cast<int32_t>(got), m.in.data(), m.out.data(), m.ratio);
    // Dropping the pairs already read keeps the queue from growing with the length of the file;
    // taken must then restart at 0 because the rest has moved to the front.
    m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(2 * m.taken));
    m.taken = 0;
    for (int32_t k = 0; k < n; ++k) {
        m.pending.push_back(ToPcm16(m.out[2 * static_cast<size_t>(k)]));
        m.pending.push_back(ToPcm16(m.out[2 * static_cast<size_t>(k) + 1]));
    }
    return true;
}

uint32_t WavReader::Read(int16_t *out, uint32_t frames, int channels) {
    if (!impl_ || out == nullptr || frames == 0 || channels < 1) return 0;
    Impl &m = *impl_;
    if (m.unit == nullptr) return ReadFile(out, frames, channels);
    uint32_t done = 0;
    while (done < frames) {
        // A turn of the unit may give no output. Then n is 0 and the loop comes back here, until
        // pairs arrive or Refill reports the end.
        if (m.taken * 2 >= m.pending.size() && !Refill()) break;
        const size_t ready = m.pending.size() / 2 - m.taken;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(ready, frames - done));
        for (uint32_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                out[(done + i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    m.pending[2 * (m.taken + i) + static_cast<size_t>(std::min(c, 1))];
        m.taken += n;
        done += n;
    }
    return done;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string &path, int rate, int channels) {
    // Opening again completes a file still open before its handle is replaced.
    Close();
    error_.clear();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    frames_ = 0;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) error_ = "cannot write '" + path + "': " + sf_strerror(nullptr);
    return file_ != nullptr;
}

void WavWriter::Write(const int16_t *frames, uint32_t count) {
    if (file_ == nullptr || frames == nullptr || count == 0) return;
    // Counts the frames libsndfile reports as written, which can be fewer than count.
    frames_ += static_cast<uint64_t>(sf_writef_short(static_cast<SNDFILE *>(file_), frames, count));
}

// May be called repeatedly; the null handle makes later calls do nothing. frames_ stays readable
// until the next Open.
void WavWriter::Close() {
    if (file_ == nullptr) return;
    sf_close(static_cast<SNDFILE *>(file_));
    file_ = nullptr;
}
