// Audio files in and out (libsndfile), pictures out (libpng).
#include <png.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstring>
#include <map>

#include "tool.h"

namespace tool {

// rate and format each switch Input::Open to raw reading, where channels also applies. channel is
// read by ReadAudio instead, since Input itself delivers all channels.
const std::vector<Option> &InputOptions() {
    static const std::vector<Option> options = {
        {"rate", "HZ", "raw input: samples per second"},
        {"format", "F", "raw input: s8 u8 s16le s24le s32le f32le f64le (default s16le)"},
        {"channels", "N", "raw input: interleaved channels (default 1)"},
        {"channel", "N", "channel of a multi-channel input (default 0)"},
    };
    return options;
}

// Has two modes: samples come directly from file, or, when spooled is set, from the spool that
// Open filled. Read, Rewind and Frames each choose by that flag.
struct Input::Impl {
    // Owned here and closed by the destructor, so Open can return early on an error without
    // closing it.
    SNDFILE *file = nullptr;
    SF_INFO info{};
    // A pipe is read once, into memory; Read then replays it.
    bool spooled = false;
    // Interleaved samples of all channels, already cleared of NaN and infinities.
    std::vector<float> spool;
    size_t at = 0;  // next frame of the spool
    // Scratch space for Read. It only grows, so repeated reads of one size allocate once.
    std::vector<int16_t> shorts;  // 16-bit files are read as they are stored

    ~Impl() {
        if (file) sf_close(file);
    }
};

Input::Input() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Input::~Input() = default;

double Input::Rate() const { return impl_->info.samplerate; }
int Input::Channels() const { return impl_->info.channels; }
// For a pipe the count comes from what was actually read: 6,000 spooled values in stereo are 3,000
// frames. Otherwise it is the length libsndfile found on opening.
long long Input::Frames() const {
    return impl_->spooled ? static_cast<long long>(impl_->spool.size() / static_cast<size_t>(Channels()))
                          : static_cast<long long>(impl_->info.frames);
}

// On false the reason has already been reported through Fail or the option parser. On true there
// is at least one frame, and the rate and the channel count are both at least 1.
bool Input::Open(const std::string &path, const Args &args) {
    Impl &m = *impl_;
    // libsndfile expects a zero format when it is to detect the type from the header; only the raw
    // branch fills the structure in beforehand.
    m.info = SF_INFO{};
    if (args.Has("rate") || args.Has("format")) {
        static const std::map<std::string, int> formats = {
            {"s8", SF_FORMAT_PCM_S8},       {"u8", SF_FORMAT_PCM_U8},    {"s16", SF_FORMAT_PCM_16},
            {"s16le", SF_FORMAT_PCM_16},    {"s24", SF_FORMAT_PCM_24},   {"s24le", SF_FORMAT_PCM_24},
            {"s32", SF_FORMAT_PCM_32},      {"s32le", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT},
            {"f32le", SF_FORMAT_FLOAT},     {"f64", SF_FORMAT_DOUBLE},   {"f64le", SF_FORMAT_DOUBLE}};
        double rate = 0, channels = 1;
        // A rate is required for raw input, so --format without --rate ends here: the empty string
        // does not parse.
        if (!ParseNumber(args.Get("rate"), rate) || rate < 1 || rate > 10e6) {
            Fail(kUsage, "raw input needs --rate HZ (1..10000000)");
            return false;
        }
        auto f = formats.find(args.Get("format", "s16"));
        if (f == formats.end()) {
            Fail(kUsage, "unknown --format '%s' (s8 u8 s16le s24le s32le f32le f64le)", args.Get("format").c_str());
            return false;
        }
        if (!args.Number("channels", 1, 64, 1, channels, true)) return false;
        // A file with a header read as raw is almost never what was meant: say so.
        if (path != "-") {
            // The probe leaves the format zero, so it opens only if libsndfile recognizes a
            // header. This results in a warning, not an error, and reading goes on as raw.
            // Standard input is not probed, since that would consume its first bytes.
            SF_INFO header{};
            if (SNDFILE *probe = sf_open(path.c_str(), SFM_READ, &header)) {
                sf_close(probe);
                SF_FORMAT_INFO name{};
                name.format = header.format & SF_FORMAT_TYPEMASK;
                sf_command(nullptr, SFC_GET_FORMAT_INFO, &name, sizeof name);
                Warn("'%s' is a %s file at %d Hz: --rate reads it as raw samples (leave --rate out to use its header)",
                     path.c_str(), name.name ? name.name : "sound", header.samplerate);
            }
        }
        m.info.samplerate = static_cast<int>(rate);
        m.info.channels = static_cast<int>(channels);
        // Multi-byte raw samples are read low byte first on every machine, which is why s16 and
        // s16le mean the same.
        m.info.format = SF_FORMAT_RAW | f->second | SF_ENDIAN_LITTLE;
    }
    // Checked separately to give a plainer message than the one from a failed open.
    struct stat st{};
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Fail(kBadInput, "cannot read '%s': it is a directory", path.c_str());
        return false;
    }
    // The final 0 tells libsndfile not to close the descriptor, so standard input stays open after
    // sf_close.
    m.file = path == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &m.info, 0) : sf_open(path.c_str(), SFM_READ, &m.info);
    if (!m.file) {
        Fail(kBadInput, "cannot read '%s': %s", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // The lower limit protects the division in Frames. The upper one bounds the 4096-frame blocks:
    // 1024 channels need 4,194,304 floats, or 16 MiB.
    if (m.info.channels < 1 || m.info.channels > 1024 || m.info.samplerate < 1) {
        Fail(kBadInput, "'%s' has no usable audio", path.c_str());
        return false;
    }
    // A stream that cannot seek is read to its end here, so that Rewind works for it too. Memory
    // grows with the length: an hour of mono at 48,000 Hz is 172.8 million floats, about 691 MB.
    if (!m.info.seekable) {
        std::vector<float> block(static_cast<size_t>(m.info.channels) * 4096);
        sf_count_t got;
        while ((got = sf_readf_float(m.file, block.data(), 4096)) > 0)
            for (sf_count_t i = 0; i < got * m.info.channels; ++i)
                m.spool.push_back(std::isfinite(block[static_cast<size_t>(i)]) ? block[static_cast<size_t>(i)] : 0.0f);
        m.spooled = true;
    }
    // Has to follow the spooling, because Frames counts the spool for a pipe.
    if (Frames() <= 0) {
        Fail(kBadInput, "'%s' holds no samples", path.c_str());
        return false;
    }
    return true;
}

namespace {

// 16-bit samples as floats in -1..1 (times 2^-15).
void ShortsToFloats(const int16_t *s, size_t n, float *out) {
    // Shared by both loops: the vector loop takes groups of eight and the plain loop the rest, so
    // 10 samples split into 8 and 2.
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        // Unpacking v with itself puts each sample in both halves of a 32-bit lane, and the
        // arithmetic shift by 16 then leaves it sign-extended: 0xFFFE becomes 0xFFFEFFFE and then
        // -2.
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), scale));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
}

}  // namespace

// Counts in frames, both asked and returned, so out needs room for frames * Channels() floats.
// Fewer frames than asked may come back; 0 means the end or a read error.
size_t Input::Read(float *out, size_t frames) {
    Impl &m = *impl_;
    if (m.spooled) {
        const size_t channels = static_cast<size_t>(m.info.channels);
        // at never passes the end of the spool, so the subtraction cannot wrap; once everything is
        // replayed n is 0.
        const size_t n = std::min(frames, m.spool.size() / channels - m.at);
        std::copy_n(m.spool.begin() + static_cast<long>(m.at * channels), n * channels, out);
        m.at += n;
        return n;
    }
    // The mask drops container and byte order, so any 16-bit PCM input takes this path, raw s16
    // included.
    if ((m.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        // The same floats as sf_readf_float gives (each sample times 2^-15, exact),
        // without its per-sample conversion; they are all finite.
        const size_t values = frames * static_cast<size_t>(m.info.channels);
        if (m.shorts.size() < values) m.shorts.resize(values);
        const sf_count_t got = sf_readf_short(m.file, m.shorts.data(), static_cast<sf_count_t>(frames));
        if (got <= 0) return 0;
        ShortsToFloats(m.shorts.data(), static_cast<size_t>(got) * static_cast<size_t>(m.info.channels), out);
        return static_cast<size_t>(got);
    }
    const sf_count_t got = sf_readf_float(m.file, out, static_cast<sf_count_t>(frames));
    if (got <= 0) return 0;
    // A float file's NaN or infinite sample reads as silence, as in the library's WAV
    // reader: one would spread through the resampler's filter and silence the decoder.
    const size_t values = static_cast<size_t>(got) * static_cast<size_t>(m.info.channels);
    size_t i = 0;
#if defined(__SSE2__)
    // A float is NaN or infinite when its exponent bits are all ones.
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    for (; i + 4 <= values; i += 4) {
        const __m128 v = _mm_loadu_ps(out + i);
        // Gives all ones in each bad lane. The and-not below then clears those lanes to 0 and
        // passes the others unchanged.
        const __m128i bad = _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(v), exponent), exponent);
        _mm_storeu_ps(out + i, _mm_andnot_ps(_mm_castsi128_ps(bad), v));
    }
#endif
    // Handles the last one to three values, or all of them where SSE2 is not available.
    for (; i < values; ++i)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
    return static_cast<size_t>(got);
}

bool Input::Rewind() {
    Impl &m = *impl_;
    if (m.spooled) {
        m.at = 0;
        return true;
    }
    // sf_seek returns the new position, so 0 is success and -1 is failure.
    return sf_seek(m.file, 0, SEEK_SET) == 0;
}

// Reads the whole input but keeps a single channel, so out.samples has one value per frame even
// though out.channels reports the count in the file.
bool ReadAudio(const std::string &path, const Args &args, Audio &out) {
    Input in;
    if (!in.Open(path, args)) return false;
    double channel = 0;
    // Needs the opened input for its channel count. With two channels 0 and 1 pass, while 2 and
    // 0.5 are refused.
    if (args.Has("channel") && (!ParseNumber(args.Get("channel"), channel) || channel < 0 ||
                                channel >= in.Channels() || channel != std::floor(channel))) {
        Fail(kBadInput, "'%s' has %d channel(s); --channel %s is not one of them", path.c_str(), in.Channels(),
             args.Get("channel").c_str());
        return false;
    }
    out.rate = in.Rate();
    out.channels = in.Channels();
    out.samples.clear();
    const size_t channels = static_cast<size_t>(in.Channels());
    std::vector<float> block(channels * 4096);
    size_t got;
    // In stereo with channel 1, frame 3 is taken from index 3 * 2 + 1 = 7.
    while ((got = in.Read(block.data(), 4096)) > 0)
        for (size_t i = 0; i < got; ++i) out.samples.push_back(block[i * channels + static_cast<size_t>(channel)]);
    return true;
}

bool WriteAudio(const std::string &path, const std::vector<int16_t> &samples, double rate) {
    SF_INFO info{};
    // A WAV header stores a whole rate, so 11025.4 is written as 11025.
    info.samplerate = static_cast<int>(std::lround(rate));
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        Fail(kBadInput, "cannot write '%s': %s", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // A short count, as on a full disk, is reported only after the file has been closed.
    const sf_count_t wrote = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    if (wrote != static_cast<sf_count_t>(samples.size())) {
        Fail(kBadInput, "cannot write all of '%s'", path.c_str());
        return false;
    }
    return true;
}

// A sample times 32767, limited to -32768..32767 and rounded half away from zero (as
// lround), NaN as 0. Adding ±0.5 and truncating is exact here: a float times 32767 has
// at most 39 significant bits, so the sum is exact whenever it could cross an integer.
inline int16_t Pcm16(float sample) {
    double v = sample * 32767.0;
    // NaN is the one value that differs from itself.
    v = v == v ? v : 0.0;
    // Limiting has to come before the casts, since converting an out-of-range double to an integer
    // is undefined. A sample of 1.2 ends at 32767.
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    // The added half takes the sign of v: 0.5 gives 16383.5 and then 16384, and -0.5 gives -16384.
    return static_cast<int16_t>(static_cast<int32_t>(v + std::copysign(0.5, v)));
}

#if defined(__SSE2__)
// Pcm16 of two samples (as doubles), as two 32-bit integers in the low half.
inline __m128i Pcm16Pair(__m128d v) {
    v = _mm_mul_pd(v, _mm_set1_pd(32767.0));
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));  // NaN gives 0
    v = _mm_min_pd(_mm_max_pd(v, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0));
    // Copies the sign bit of each value onto 0.5, the vector form of copysign.
    const __m128d half = _mm_or_pd(_mm_and_pd(v, _mm_set1_pd(-0.0)), _mm_set1_pd(0.5));
    return _mm_cvttpd_epi32(_mm_add_pd(v, half));
}
#endif

// Both loops round and limit alike, so a sample's result does not depend on its position in the
// buffer.
std::vector<int16_t> ToPcm16(const float *samples, size_t n) {
    std::vector<int16_t> pcm(n);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 f = _mm_loadu_ps(samples + i);
        // movehl brings the upper two floats down, because the conversion to double reads only the
        // low two.
        const __m128i lo = Pcm16Pair(_mm_cvtps_pd(f)), hi = Pcm16Pair(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
        const __m128i four = _mm_unpacklo_epi64(lo, hi);
        // The pack saturates, but the values are already within 16 bits and pass unchanged.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pcm.data() + i), _mm_packs_epi32(four, four));
    }
#endif
    for (; i < n; ++i) pcm[i] = Pcm16(samples[i]);
    return pcm;
}

std::vector<int16_t> ToPcm16(const std::vector<float> &samples) { return ToPcm16(samples.data(), samples.size()); }

bool WriteAudio(const std::string &path, const std::vector<float> &samples, double rate) {
    return WriteAudio(path, ToPcm16(samples), rate);
}

// rgb must hold exactly three bytes per pixel with no row padding: a 2 by 2 picture needs 12.
bool WritePng(const std::string &path, int width, int height, const std::vector<unsigned char> &rgb) {
    if (width < 1 || height < 1 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        Fail(kBadInput, "no picture to write to '%s'", path.c_str());
        return false;
    }
    if (Current().picture) {  // tarvik serve keeps it in memory
        // pixels points into the caller's vector, so the receiver may rely on it only during this
        // call.
        Current().picture({.width = width, .height = height, .rows = height, .pixels = rgb.data(), .size = rgb.size(),
                           .channels = 3, .stride = static_cast<double>(width), .done = true});
        return true;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // The zero row stride tells libpng that the rows are packed without gaps.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) {
        Fail(kBadInput, "cannot write '%s': %s", path.c_str(), image.message);
        png_image_free(&image);
        return false;
    }
    return true;
}

// Names the nth picture of a run, counting from 0. The first keeps the plain path and later ones
// get a number before the extension: out.png, out-1.png, out-2.png.
std::string OutputPath(const Args &args, int n, const std::string &fallback) {
    if (Current().picture) return "picture " + std::to_string(n + 1);  // no file: tarvik serve
    std::string path = args.Get("output", fallback);
    if (n <= 0) return path;
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot inside a directory name is not an extension: run.1/out becomes run.1/out-1. Setting
    // dot to the length puts the number at the end.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0) dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

}  // namespace tool
