// `tarvik decode FAMILY --iq FILE|--sdr ARGS --freq F1,F2,...`: one pass over a
// wideband IQ stream feeds every channel. Each channel has its own demodulator (the
// library's NCO, decimating downconverter, channel filter and detector), the
// library's resampler to the decoder's rate, and its own decoder number.
#include "iq_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// How a family's channels are received when --mode is not given: the mode, the
// channel filter (AM/FM: half-width; USB/LSB: width) and whether the decoder keeps
// all of its state per decoder number, so that several channels can be fed block
// by block from one pass of the stream.
struct FamilyChannel {
    const char *family;
    const char *mode;
    double filter;
    bool perDecoder;
};
constexpr FamilyChannel kFamilies[] = {
    {"acars", "am", 5000, true},  {"sonde", "fm", 7500, false}, {"dsc", "usb", 3000, false},
    {"sitorb", "usb", 3000, false}, {"dgps", "usb", 3000, false}, {"ale", "usb", 3000, false},
    {"fax", "usb", 3000, false},  {"morse", "usb", 3000, false},
};
constexpr FamilyChannel kOther = {"", "usb", 3000, false};

struct Mode {
    const char *name;
    int32_t code;
    double filter;  // default channel filter (Hz)
};
constexpr Mode kModes[] = {{"am", DEMOD_AM, 5000}, {"fm", DEMOD_FM, 7500}, {"usb", DEMOD_USB, 3000},
                           {"lsb", DEMOD_LSB, 3000}};

// An option the decoder declares itself (sstv's --mode, dgps's --iq) is the decoder's.
bool OwnOption(const Decoder &d, const char *name) {
    for (const Option &o : d.options)
        if (std::strcmp(o.name, name) == 0) return true;
    return false;
}

const FamilyChannel &FamilyOf(const Decoder &d) {
    for (const FamilyChannel &f : kFamilies)
        if (std::strcmp(f.family, d.name) == 0) return f;
    return kOther;
}

// The library's units, released with the library's own calls.
struct UnitFree {
    void operator()(DEMODULATOR_UNIT *u) const { DemodulatorUnit_Destroy(u); }
    void operator()(DOWNCONVERTER_UNIT *u) const { DownconverterUnit_Destroy(u); }
};
using DemodPtr = std::unique_ptr<DEMODULATOR_UNIT, UnitFree>;
using DownPtr = std::unique_ptr<DOWNCONVERTER_UNIT, UnitFree>;

// Samples read from the stream at a time (about 30 ms at 2 MS/s).
constexpr size_t kReadFrames = 65536;

// ---- recordings ----------------------------------------------------------------

enum class Format { kU8, kS8, kS16, kF32 };

struct FormatName {
    const char *name;
    Format format;
    int bytes;  // per complex sample
};
constexpr FormatName kFormats[] = {{"u8", Format::kU8, 2}, {"s8", Format::kS8, 2}, {"s16", Format::kS16, 4},
                                   {"f32", Format::kF32, 8}};

uint32_t Le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class IqFileStream : public IqStream {
public:
    ~IqFileStream() override {
        if (fp_ && fp_ != stdin) std::fclose(fp_);
    }
    double Rate() const override { return rate_; }
    double Centre() const override { return centre_; }
    int64_t Frames() const override { return pipe_ ? -1 : frames_; }
    bool Live() const override { return false; }
    std::string Name() const override { return path_; }
    bool Rewind() override {
        if (pipe_) return read_ == 0;
        read_ = 0;
        return std::fseek(fp_, static_cast<long>(start_), SEEK_SET) == 0;
    }
    size_t Read(double *iq, size_t frames) override {
        frames = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(frames), frames_ - read_));
        if (frames == 0) return 0;
        raw_.resize(frames * static_cast<size_t>(bytes_));
        const size_t got = std::fread(raw_.data(), static_cast<size_t>(bytes_), frames, fp_);
        const unsigned char *p = raw_.data();
        const size_t n = 2 * got;
        switch (format_) {
            case Format::kU8:
                for (size_t i = 0; i < n; ++i) iq[i] = (p[i] - 127.5) * 256.0;
                break;
            case Format::kS8:
                for (size_t i = 0; i < n; ++i) iq[i] = static_cast<int8_t>(p[i]) * 256.0;
                break;
            case Format::kS16:
                for (size_t i = 0; i < n; ++i) iq[i] = static_cast<int16_t>(Le16(p + 2 * i));
                break;
            case Format::kF32:
                for (size_t i = 0; i < n; ++i) {
                    float v;
                    std::memcpy(&v, p + 4 * i, 4);
                    iq[i] = std::isfinite(v) ? std::clamp(v * 32767.0, -1e6, 1e6) : 0.0;
                }
                break;
        }
        read_ += static_cast<int64_t>(got);
        return got;
    }

    bool Open(const std::string &path, const std::string &format, double rate, double centre) {
        path_ = path == "-" ? "standard input" : path;
        fp_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
        if (fp_ == nullptr) return Fail(kBadInput, "cannot open '%s': %s", path.c_str(), std::strerror(errno)), false;
        // A pipe (rtl_sdr ... - | tarvik ...) is read once, to its end.
        pipe_ = std::fseek(fp_, 0, SEEK_END) != 0;
        const long long size = pipe_ ? INT64_MAX : std::ftell(fp_);
        if (!pipe_) std::fseek(fp_, 0, SEEK_SET);
        std::string f = format;
        const std::string ext = Extension(path);
        if (f.empty()) f = ext == "wav" ? "wav" : ByExtension(ext);
        long long dataBytes = size;
        double fileRate = 0, fileCentre = 0;
        if (f == "wav" && pipe_) return Fail(kUsage, "a WAV recording is read from a file, not a pipe"), false;
        if (f == "wav") {
            if (!ReadWav(size, dataBytes, fileRate, fileCentre)) return false;
        } else {
            bool known = false;
            for (const FormatName &n : kFormats)
                if (f == n.name) format_ = n.format, bytes_ = n.bytes, known = true;
            if (!known) return Fail(kUsage, "bad --iq-format '%s' (u8, s8, s16, f32 or wav)", f.c_str()), false;
        }
        if (fileCentre == 0) fileCentre = CentreFromName(path);
        rate_ = rate > 0 ? rate : fileRate;
        centre_ = centre > 0 ? centre : fileCentre;
        if (!(rate_ > 0)) return Fail(kUsage, "'%s' does not say its sample rate: give --iq-rate", path.c_str()), false;
        frames_ = dataBytes / bytes_;
        return Rewind();
    }

private:
    static std::string Extension(const std::string &path) {
        const size_t dot = path.rfind('.'), slash = path.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
        std::string e = path.substr(dot + 1);
        for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return e;
    }
    // What SDR programs call their raw files; anything else is taken as rtl_sdr's u8.
    static std::string ByExtension(const std::string &ext) {
        if (ext == "cs8" || ext == "s8") return "s8";
        if (ext == "cs16" || ext == "s16" || ext == "sc16") return "s16";
        if (ext == "cf32" || ext == "f32" || ext == "fc32" || ext == "cfile") return "f32";
        return "u8";
    }
    // SDR# and HDSDR put the centre in the name: ..._131550000Hz_IQ.wav, ..._131550kHz_RF.wav.
    static double CentreFromName(const std::string &path) {
        static const std::regex re("_([0-9]+(\\.[0-9]+)?)(Hz|kHz|MHz)(_|\\.|$)");
        const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        double hz = 0;
        for (auto it = std::sregex_iterator(name.begin(), name.end(), re); it != std::sregex_iterator(); ++it) {
            const double v = std::atof((*it)[1].str().c_str());
            const std::string unit = (*it)[3].str();
            hz = v * (unit == "MHz" ? 1e6 : unit == "kHz" ? 1e3 : 1);
        }
        return hz;
    }
    // Two channels of 8-bit, 16-bit or float samples; the centre from an auxi chunk
    // (its 32-bit centre frequency after the two 16-byte start and stop times).
    bool ReadWav(long long size, long long &dataBytes, double &rate, double &centre) {
        unsigned char head[12];
        if (std::fread(head, 1, 12, fp_) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
            return Fail(kBadInput, "'%s' is not a WAV file", path_.c_str()), false;
        bool haveFmt = false;
        int channels = 0, bits = 0, type = 0;
        long long at = 12;
        while (at + 8 <= size) {
            unsigned char ch[8];
            std::fseek(fp_, static_cast<long>(at), SEEK_SET);
            if (std::fread(ch, 1, 8, fp_) != 8) break;
            const long long len = Le32(ch + 4);
            const long long body = at + 8;
            if (std::memcmp(ch, "fmt ", 4) == 0 && len >= 16) {
                unsigned char f[40] = {};
                if (std::fread(f, 1, static_cast<size_t>(std::min<long long>(len, 40)), fp_) < 16) break;
                type = Le16(f);
                channels = Le16(f + 2);
                rate = Le32(f + 4);
                bits = Le16(f + 14);
                if (type == 0xFFFE && len >= 26) type = Le16(f + 24);  // extensible: the sub-format
                haveFmt = true;
            } else if (std::memcmp(ch, "auxi", 4) == 0 && len >= 36) {
                unsigned char a[36];
                if (std::fread(a, 1, 36, fp_) == 36) centre = Le32(a + 32);
            } else if (std::memcmp(ch, "data", 4) == 0) {
                if (!haveFmt) break;
                start_ = body;
                dataBytes = std::min(len, size - body);  // a recording cut short, or a size left at 0xFFFFFFFF
                if (channels != 2) return Fail(kBadInput, "'%s' has %d channel(s); IQ needs two (I and Q)", path_.c_str(), channels), false;
                if (type == 1 && bits == 8) format_ = Format::kU8, bytes_ = 2;
                else if (type == 1 && bits == 16) format_ = Format::kS16, bytes_ = 4;
                else if (type == 3 && bits == 32) format_ = Format::kF32, bytes_ = 8;
                else return Fail(kBadInput, "'%s': %d-bit samples of type %d are not read (8, 16-bit or float)", path_.c_str(), bits, type), false;
                return true;
            }
            at = body + len + (len & 1);
        }
        return Fail(kBadInput, "'%s' has no fmt and data chunks", path_.c_str()), false;
    }

    std::string path_;
    std::FILE *fp_ = nullptr;
    bool pipe_ = false;
    Format format_ = Format::kU8;
    int bytes_ = 2;
    long long start_ = 0;
    double rate_ = 0, centre_ = 0;
    int64_t frames_ = 0, read_ = 0;
    std::vector<unsigned char> raw_;
};

// ---- channels --------------------------------------------------------------------

struct Channel {
    double frequency = 0;  // Hz (an offset from the middle when the centre is not known)
    int decoder = 0;
    DemodPtr demod;
    double audioRate = 0;
    Resampler resampler;
    std::vector<int16_t> pcm;
    std::vector<float> audio, out;
    size_t fed = 0;
    long messages = 0, bytes = 0;
    double demodSeconds = 0, decodeSeconds = 0;
};

volatile std::sig_atomic_t gStop = 0;

// Makes `ch` the session's current channel, and puts back what the session counted.
struct OnChannel {
    Channel &ch;
    explicit OnChannel(Channel &c) : ch(c) {
        Session &s = Current();
        s.decoderNumber = ch.decoder;
        s.frequency = ch.frequency;
        s.messages = ch.messages;
        s.bytes = ch.bytes;
        s.offset = static_cast<double>(ch.fed) / s.decoder->rate;
    }
    ~OnChannel() {
        ch.messages = Current().messages;
        ch.bytes = Current().bytes;
    }
};

// Hands the channel's whole blocks (all of it when `last`) to the decoder.
int FeedChannel(const Decoder &d, Channel &ch, size_t block, bool last) {
    OnChannel on(ch);
    const auto t0 = Clock::now();
    size_t at = 0;
    int code = kOk;
    while (code == kOk && (ch.out.size() - at >= block || (last && at < ch.out.size()))) {
        const size_t n = std::min(block, ch.out.size() - at);
        code = d.feed ? d.feed(ch.out.data() + at, n) : kOk;
        at += n;
        ch.fed += n;
        Current().offset = static_cast<double>(ch.fed) / d.rate;
        Drain(ch.decoder);
    }
    ch.out.erase(ch.out.begin(), ch.out.begin() + static_cast<long>(at));
    ch.decodeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return code;
}

// Demodulates `n` complex samples into the channel's audio at the decoder's rate.
void Demodulate(Channel &ch, const double *iq, size_t n) {
    const auto t0 = Clock::now();
    ch.pcm.resize(n + DEMOD_AUDIO_OUT_SLACK);
    const uint32_t m = DemodulatorUnit_ProcessData(ch.demod.get(), iq, static_cast<int32_t>(n), ch.pcm.data());
    ch.audio.resize(m);
    for (uint32_t i = 0; i < m; ++i) ch.audio[i] = static_cast<float>(ch.pcm[i] / 32768.0);
    ch.resampler.Push(ch.audio.data(), m, ch.out);
    ch.demodSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sets up one channel's units. False after one line on stderr.
bool TuneChannel(Channel &ch, const Mode &mode, double filter, double offset, double rate, double decoderRate) {
    ch.demod.reset(DemodulatorUnit_Init());
    if (ch.demod == nullptr) return Fail(kBadInput, "out of memory"), false;
    DemodulatorUnit_SetInputSampleRate(ch.demod.get(), rate, filter);
    DemodulatorUnit_SetNCO(ch.demod.get(), offset);
    ch.audioRate = DemodulatorUnit_SetDemodMode(ch.demod.get(), mode.code, filter, 0, filter);
    if (!(ch.audioRate > 0)) return Fail(kBadInput, "the library cannot demodulate %s at %.0f S/s", mode.name, rate), false;
    return ch.resampler.Open(ch.audioRate, decoderRate);
}

struct Plan {
    const Mode *mode = nullptr;
    double filter = 0;
    std::vector<double> frequencies;
};

// --freq, --mode and --bandwidth against the stream's band.
bool MakePlan(const Decoder &d, const Args &args, const IqStream &in, Plan &plan) {
    const FamilyChannel &family = FamilyOf(d);
    const bool ownMode = OwnOption(d, "mode");
    const std::string modeName = ownMode ? family.mode : args.Get("mode", family.mode);
    for (const Mode &m : kModes)
        if (modeName == m.name) plan.mode = &m;
    if (plan.mode == nullptr) return Fail(kUsage, "bad --mode '%s' (am, usb, lsb or fm)", modeName.c_str()), false;
    const double fallback = args.Has("mode") && !ownMode ? plan.mode->filter : family.filter;
    if (!args.Number("bandwidth", 100, 200000, fallback, plan.filter, false, "Hz")) return false;
    const std::string list = args.Get("freq");
    if (list.empty()) return Fail(kUsage, "--iq and --sdr need --freq F1[,F2,...] (the channels to decode)"), false;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const std::string one = list.substr(at, comma - at);
        double f;
        if (!ParseFrequency(one, f)) return Fail(kUsage, "bad --freq '%s' (Hz, or with k, M or G)", one.c_str()), false;
        plan.frequencies.push_back(f);
        at = comma + 1;
    }
    if (plan.frequencies.size() > static_cast<size_t>(TARVIK_DECODER_COUNT))
        return Fail(kUsage, "more than %d channels asked for", TARVIK_DECODER_COUNT), false;
    // The channel must lie inside the band the stream carries, filter included.
    const double half = in.Rate() / 2;
    for (double f : plan.frequencies) {
        const double offset = f - in.Centre();
        const bool sideband = plan.mode->code == DEMOD_USB || plan.mode->code == DEMOD_LSB;
        const double low = sideband ? (plan.mode->code == DEMOD_USB ? offset : offset - plan.filter) : offset - plan.filter;
        const double high = sideband ? (plan.mode->code == DEMOD_USB ? offset + plan.filter : offset) : offset + plan.filter;
        if (low <= -half || high >= half) {
            if (in.Centre() > 0)
                return Fail(kUsage, "--freq %s lies outside the band of %s (%s to %s)", FrequencyText(f).c_str(),
                            in.Name().c_str(), FrequencyText(in.Centre() - half).c_str(),
                            FrequencyText(in.Centre() + half).c_str()),
                       false;
            return Fail(kUsage, "--freq %s lies outside the band of %s (offsets -%s to +%s; give --iq-centre for absolute frequencies)",
                        FrequencyText(f).c_str(), in.Name().c_str(), FrequencyText(half).c_str(),
                        FrequencyText(half).c_str()),
                   false;
        }
    }
    return true;
}

// Several channels close together share a first downconverter: one NCO to their
// middle and decimation to the narrower band they span, so that each channel's own
// demodulator runs at the lower rate.
struct Shared {
    DownPtr unit;
    double rate = 0;    // output rate; the stream's rate when not shared
    double offset = 0;  // Hz from the stream's centre to the middle of the channels
    std::vector<double> work;
    double seconds = 0;

    void Setup(const IqStream &in, const Plan &plan, const std::vector<Channel> &channels) {
        rate = in.Rate();
        if (channels.size() < 2) return;
        double low = 1e300, high = -1e300;
        for (const Channel &ch : channels) low = std::min(low, ch.frequency), high = std::max(high, ch.frequency);
        const double mid = (low + high) / 2, reach = (high - low) / 2 + plan.filter + 1000;
        unit.reset(DownconverterUnit_Init());
        if (unit == nullptr) return;
        const double out = DownconverterUnit_SetDataRate(unit.get(), in.Rate(), reach);
        if (!(out > 0) || out >= in.Rate()) {
            unit.reset();  // nothing to gain
            return;
        }
        rate = out;
        offset = mid - in.Centre();
        DownconverterUnit_SetFrequency(unit.get(), offset);
        work.resize(2 * kReadFrames);
    }
    // The stream's block at the channels' rate (the block itself when not shared).
    const double *Run(const double *iq, size_t &n) {
        if (unit == nullptr) return iq;
        const auto t0 = Clock::now();
        std::copy(iq, iq + 2 * n, work.begin());
        n = DownconverterUnit_ProcessDataLength(unit.get(), static_cast<int>(n), work.data(), work.data());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        return work.data();
    }
};

// A channel's audio kept in a temporary file while the stream is read, for
// decoders that keep one state for all decoder numbers: they decode the channels
// one after the other once the single pass over the stream is done.
class Spool {
public:
    ~Spool() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    bool Open() { return (fp_ = std::tmpfile()) != nullptr; }
    bool Put(std::vector<float> &audio) {
        if (audio.empty()) return true;
        const bool ok = std::fwrite(audio.data(), sizeof(float), audio.size(), fp_) == audio.size();
        audio.clear();
        return ok;
    }
    bool Rewind() { return std::fseek(fp_, 0, SEEK_SET) == 0; }
    // Appends up to n samples to `to`; 0 at the end.
    size_t Get(std::vector<float> &to, size_t n) {
        const size_t at = to.size();
        to.resize(at + n);
        const size_t got = std::fread(to.data() + at, sizeof(float), n, fp_);
        to.resize(at + got);
        return got;
    }

private:
    std::FILE *fp_ = nullptr;
};

// The decoder made ready for `ch`: what an earlier run left on its number is
// dropped, and the family's own settings applied.
void StartChannel(const Decoder &d, Channel &ch) {
    OnChannel on(ch);
    Discard(ch.decoder);
    if (d.tune) d.tune();
}

// The end of a channel: the decoder's last audio, its finish and report.
int EndChannel(const Decoder &d, Channel &ch, size_t block) {
    Session &s = Current();
    if (int code = FeedChannel(d, ch, block, true); code != kOk) return code;
    OnChannel on(ch);
    if (d.finish) d.finish();
    Drain(ch.decoder);
    FlushPending();
    if (d.report && !s.quiet) {
        std::fprintf(stderr, "%s: ", FrequencyText(ch.frequency).c_str());
        d.report(s);
    }
    return kOk;
}

// Runs `channels` over one pass of the stream. Decoders with a state per decoder
// number take every channel's audio as it comes; for the others each channel's
// audio waits in a spool and is decoded after the pass.
int RunPass(const Decoder &d, IqStream &in, const Plan &plan, std::vector<Channel> &channels, double &readSeconds,
            double &streamSeconds, double &sharedSeconds, double limitSeconds) {
    Session &s = Current();
    double centre = 0;
    for (const auto &text : s.args->All("centre")) ParseNumber(text, centre);
    const bool spool = !FamilyOf(d).perDecoder && channels.size() > 1;
    std::vector<Spool> spools(spool ? channels.size() : 0);
    for (Spool &sp : spools)
        if (!sp.Open()) return Fail(kBadInput, "no temporary file for the channels' audio: %s", std::strerror(errno));
    Shared shared;
    shared.Setup(in, plan, channels);
    for (Channel &ch : channels) {
        if (!TuneChannel(ch, *plan.mode, plan.filter, ch.frequency - in.Centre() - shared.offset, shared.rate, d.rate))
            return LastFailure();
        s.centre = centre;
        if (!s.quiet)
            std::fprintf(stderr, "tarvik: %s on decoder %d, %s (%s, %.0f Hz channel, audio %.0f Hz)\n", d.name, ch.decoder,
                         FrequencyText(ch.frequency).c_str(), plan.mode->name, plan.filter, ch.audioRate);
        if (!spool) StartChannel(d, ch);
    }
    const size_t block = d.block ? d.block : static_cast<size_t>(d.rate);
    // Hands what the channel has to its decoder, or to its spool.
    auto deliver = [&](size_t i, bool last) {
        if (!spool) return FeedChannel(d, channels[i], block, last);
        return spools[i].Put(channels[i].out) ? kOk : Fail(kBadInput, "cannot keep the channels' audio: %s", std::strerror(errno));
    };
    std::vector<double> iq(2 * kReadFrames);
    const double total = static_cast<double>(in.Frames());
    Progress progress(d.name, total, !s.quiet && !in.Live() && total > 30 * in.Rate());
    int64_t frames = 0;
    const int64_t limit = limitSeconds > 0 ? static_cast<int64_t>(limitSeconds * in.Rate()) : -1;
    while (!gStop) {
        const auto t0 = Clock::now();
        size_t want = kReadFrames;
        if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit - frames));
        const size_t got = want ? in.Read(iq.data(), want) : 0;
        readSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (got == 0) break;
        frames += static_cast<int64_t>(got);
        size_t n = got;
        const double *band = shared.Run(iq.data(), n);
        for (size_t i = 0; i < channels.size(); ++i) {
            Demodulate(channels[i], band, n);
            if (int code = deliver(i, false); code != kOk) return code;
        }
        progress.Update(static_cast<double>(frames));
    }
    streamSeconds += static_cast<double>(frames) / in.Rate();
    // What the downconverter and the demodulators still hold, then the tail of silence.
    std::fill(iq.begin(), iq.end(), 0.0);
    if (shared.unit != nullptr) {
        size_t n = kReadFrames;
        const double *band = shared.Run(iq.data(), n);
        for (Channel &ch : channels) Demodulate(ch, band, n);
        std::fill(iq.begin(), iq.end(), 0.0);
    }
    sharedSeconds += shared.seconds;
    const size_t tail = static_cast<size_t>(std::lround(d.tailSeconds * d.rate));
    for (size_t i = 0; i < channels.size(); ++i) {
        Channel &ch = channels[i];
        Demodulate(ch, iq.data(), 32768);
        ch.resampler.Finish(ch.out);
        ch.out.insert(ch.out.end(), tail, 0.0f);
        if (spool) {
            if (int code = deliver(i, true); code != kOk) return code;
            continue;
        }
        if (int code = EndChannel(d, ch, block); code != kOk) return code;
    }
    // The spooled channels, one after the other.
    for (size_t i = 0; i < spools.size(); ++i) {
        Channel &ch = channels[i];
        if (!spools[i].Rewind()) return Fail(kBadInput, "cannot read the channels' audio back");
        StartChannel(d, ch);
        while (spools[i].Get(ch.out, std::max<size_t>(block, 65536)) > 0)
            if (int code = FeedChannel(d, ch, block, false); code != kOk) return code;
        if (int code = EndChannel(d, ch, block); code != kOk) return code;
    }
    return kOk;
}

}  // namespace

bool ParseFrequency(const std::string &text, double &hz) {
    if (text.empty()) return false;
    std::string number = text;
    double scale = 1;
    switch (number.back()) {
        case 'k': case 'K': scale = 1e3; break;
        case 'M': scale = 1e6; break;
        case 'G': case 'g': scale = 1e9; break;
        default: break;
    }
    if (scale != 1) number.pop_back();
    double v;
    if (!ParseNumber(number, v)) return false;
    if (!(std::fabs(v * scale) < 1e11)) return false;
    hz = std::round(v * scale * 1000) / 1000;  // 131.55M is 131550000 Hz, not a hair above
    return true;
}

std::string FrequencyText(double hz) {
    char buf[48];
    const bool mega = std::fabs(hz) >= 1e6;
    std::snprintf(buf, sizeof buf, "%.6f", mega ? hz / 1e6 : hz / 1e3);
    std::string s = buf;
    const size_t dot = s.find('.');
    const size_t keep = dot + (mega ? 4 : 2);  // at least three (MHz) or one (kHz) decimals
    while (s.size() > keep && s.back() == '0') s.pop_back();
    return s + (mega ? " MHz" : " kHz");
}

std::unique_ptr<IqStream> OpenIqFile(const std::string &path, const std::string &format, double rate, double centre) {
    auto f = std::make_unique<IqFileStream>();
    if (!f->Open(path, format, rate, centre)) return nullptr;
    return f;
}

const std::vector<Option> &IqInputOptions() {
    static const std::vector<Option> options = {
        {"iq", "FILE", "decode channels of an IQ recording (u8 as rtl_sdr writes, s8, s16, f32, two-channel WAV; - reads a pipe)"},
        {"iq-format", "F", "with --iq: u8, s8, s16, f32 or wav (default by extension; u8 when unknown)"},
        {"iq-rate", "HZ", "sample rate of the IQ recording or receiver (e.g. 2.4M)"},
        {"iq-centre", "HZ", "centre frequency of the IQ recording (else from the file; receiver: default the channels' middle)"},
        {"freq", "F1,F2", "channel frequencies (Hz, k, M), each decoded on its own decoder number"},
        {"mode", "M", "demodulation of the channels: am, usb, lsb or fm (default by family)"},
        {"bandwidth", "HZ", "channel filter (AM/FM half-width, USB/LSB width; default by family)"},
        {"sdr", "ARGS", "decode from a SoapySDR receiver (e.g. driver=rtlsdr; see tarvik devices)"},
        {"gain", "DB", "with --sdr: receiver gain (default automatic)"},
        {"ppm", "N", "with --sdr: frequency correction of the receiver (parts per million)"},
    };
    return options;
}

bool WantsIq(const Decoder &d, const Args &args) { return (args.Has("iq") && !OwnOption(d, "iq")) || args.Has("sdr"); }

bool IqOptionsFit(const Decoder &d, const Args &args) {
    if (args.Has("sdr") || !OwnOption(d, "iq")) return true;
    for (const char *name : {"freq", "iq-rate", "iq-centre", "iq-format", "mode", "bandwidth"})
        if (args.Has(name))
            return Fail(kUsage, "%s takes an I/Q file as `tarvik decode %s IQFILE --iq CENTRE_HZ` (every channel inside); --%s is for --sdr",
                        d.name, d.name, name),
                   false;
    return true;
}

int DecodeIq(const Decoder &d, const Args &args, int firstDecoder) {
    const bool file = args.Has("iq") && !OwnOption(d, "iq");
    if (file && args.Has("sdr")) return Fail(kUsage, "--iq or --sdr, not both");
    if (!args.words.empty()) return Fail(kUsage, "with --iq or --sdr no FILE is given ('%s')", args.words[0].c_str());
    double rate = 0, centre = 0, seconds = 0;
    if (args.Has("iq-rate") && (!ParseFrequency(args.Get("iq-rate"), rate) || rate < 1000 || rate > 1e9))
        return Fail(kUsage, "bad --iq-rate '%s' (1k..1G samples per second)", args.Get("iq-rate").c_str());
    if (args.Has("iq-centre") && (!ParseFrequency(args.Get("iq-centre"), centre) || centre <= 0))
        return Fail(kUsage, "bad --iq-centre '%s' (Hz, or with k, M or G)", args.Get("iq-centre").c_str());
    if (!args.Number("seconds", 0, 1e8, 0, seconds)) return kUsage;
    std::unique_ptr<IqStream> in;
    if (file) {
        in = OpenIqFile(args.Get("iq"), args.Get("iq-format"), rate, centre);
    } else {
        // A receiver is tuned to the middle of the channels unless told otherwise.
        if (centre == 0) {
            double low = 1e300, high = -1e300, f;
            const std::string list = args.Get("freq");
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                if (ParseFrequency(list.substr(at, comma - at), f)) low = std::min(low, f), high = std::max(high, f);
                at = comma + 1;
            }
            if (low <= high) centre = (low + high) / 2;
        }
        if (centre == 0) return Fail(kUsage, "--sdr needs --freq F1[,F2,...] (the channels to decode)");
        in = OpenSdr(args, centre, rate > 0 ? rate : 2.4e6);
    }
    if (!in) return LastFailure();
    Plan plan;
    if (!MakePlan(d, args, *in, plan)) return kUsage;

    // One pass over the stream feeds every channel. A receiver cannot wait for the
    // spooled channels of a decoder with one state for all decoder numbers.
    if (!FamilyOf(d).perDecoder && plan.frequencies.size() > 1 && in->Live())
        return Fail(kUsage, "%s decodes one channel at a time from a receiver (give one --freq)", d.name);
    if (firstDecoder + static_cast<int>(plan.frequencies.size()) > TARVIK_DECODER_COUNT)
        return Fail(kUsage, "more than %d decoders asked for", TARVIK_DECODER_COUNT);
    std::vector<Channel> channels(plan.frequencies.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i].frequency = plan.frequencies[i];
        channels[i].decoder = firstDecoder + static_cast<int>(i);
    }
    if (in->Live()) {
        std::signal(SIGINT, [](int) { gStop = 1; });
        std::signal(SIGTERM, [](int) { gStop = 1; });
    }
    double readSeconds = 0, streamSeconds = 0, sharedSeconds = 0;
    const auto t0 = Clock::now();
    if (int code = RunPass(d, *in, plan, channels, readSeconds, streamSeconds, sharedSeconds, seconds); code != kOk) return code;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!Current().quiet && streamSeconds > 0) {
        const double length = streamSeconds;
        std::fprintf(stderr,
                     "tarvik: %zu channel(s) from %.1f s of %.3f MS/s IQ in %.2f s (%.1fx real time; reading %.2f s, "
                     "shared downconversion %.2f s)\n",
                     channels.size(), length, in->Rate() / 1e6, wall, length / std::max(wall, 1e-9), readSeconds,
                     sharedSeconds);
        for (const Channel &ch : channels)
            std::fprintf(stderr, "tarvik:   %s decoder %d: demodulation %.2f s, decoding %.2f s (%.1f%% of real time)\n",
                         FrequencyText(ch.frequency).c_str(), ch.decoder, ch.demodSeconds, ch.decodeSeconds,
                         100 * (ch.demodSeconds + ch.decodeSeconds) / std::max(length, 1e-9));
    }
    return Outcome(d);
}

}  // namespace tool
