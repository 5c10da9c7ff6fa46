// `tarvik serve`: a monitoring page in the browser. The input (files played in real
// time, or a sound input) goes through every running decoder's hooks, the same ones
// `tarvik decode` drives, and through the library's FFT unit for a spectrum and a
// waterfall; an embedded HTTP server (cpp-httplib) serves one page, the decoded
// messages as the objects `tarvik decode --json` prints (/api/messages), a push
// stream (Server-Sent Events, /api/events) and the tuning of decoders.
//
// Threads: one decode thread owns the decoders and the frame's Current() (each
// decoder's Session is swapped in around its hooks); the server's threads touch only
// the Hub (messages, clients, decoder requests) under its lock. A client's queue is
// bounded: one that falls behind is dropped with a notice, and decoding never waits
// for a client.
#include <httplib.h>
#include <png.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "serve.h"
#include "serve_request.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;
using serve::DecoderView;
using serve::IsLoopback;

constexpr int kWidth = 512;             // spectrum points sent per row
constexpr int kFftSize = 8192;
constexpr double kRowsPerSecond = 10;   // waterfall rows per second of wall time
constexpr size_t kStoredMessages = 5000;
constexpr size_t kBacklog = 500;        // stored messages a new push client gets first
constexpr int kMaxClients = 64;         // push clients at once
constexpr double kSearchSeconds = 10;   // where an FSK centre is looked for in a file
constexpr size_t kKeptPictures = 8;     // finished pictures kept per decoder
constexpr int kOtherWorkers = 32;       // server threads besides the push streams'
constexpr size_t kWaiting = 64;         // accepted connections waiting for a thread
constexpr int kPictureMs = 500;         // a picture being drawn is sent at most this often

const std::vector<Option> &ServeOptions() {
    static const std::vector<Option> options = [] {
        std::vector<Option> o = {
            {"port", "N", "TCP port (default 8073)"},
            {"bind", "ADDRESS", "address to listen on (default 127.0.0.1; beyond loopback needs --token)"},
            {"live", nullptr, "decode a sound input (see tarvik devices) instead of files"},
            {"device", "N", "with --live: the input (default 0)"},
            {"decoder", "FAMILY[@CENTRE]", "a decoder to run, centre in Hz; repeat (default: dsc, navtex, acars)"},
            {"speed", "X", "play files X times faster than real time (0.1..100, default 1)"},
            {"span", "HZ", "the spectrum and waterfall show 0..HZ (500..96000, default 4000, at most half the rate)"},
            {"token", "T", "clients must send 'Authorization: Bearer T' (or ?token=T on the page's address)"},
            {"queue", "KIB", "bytes a push client may fall behind before it is dropped (16..65536 KiB, default 256)"},
            {"quiet", nullptr, "nothing on standard error but errors"},
        };
        for (const Option &i : InputOptions()) o.push_back(i);
        return o;
    }();
    return options;
}

// ---- the hub: what the decode thread publishes and the server reads -------------

struct Client {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;  // whole SSE events
    size_t bytes = 0;
    bool dropped = false;
    bool closed = false;
    std::string peer;
};

// A picture of a decoder (SSTV, fax) in memory: 1 (grey) or 3 (RGB) bytes a pixel.
struct Picture {
    long long id = 0;
    int decoder = 0;  // decoder number
    int width = 0, rows = 0, channels = 3;
    bool done = false;
    std::vector<unsigned char> pixels;  // while it is drawn
    std::string png;                    // once it is finished: the pixels as PNG
    json View() const { return {{"id", id}, {"decoder", decoder}, {"width", width}, {"height", rows}, {"done", done}}; }
};

// PNG bytes in memory (libpng's simplified writer).
bool EncodePng(const Picture &p, std::string &out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.rows);
    image.format = p.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, p.pixels.data(), 0, nullptr)) return false;
    out.resize(size);
    const bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, p.pixels.data(), 0, nullptr);
    png_image_free(&image);
    out.resize(ok ? size : 0);
    return ok;
}


// A tuning or start/stop request from the page, applied by the decode thread.
using Request = serve::DecoderChange;

struct Stored {
    long long seq;
    std::string family, object;
};

struct Hub {
    std::mutex lock;
    std::deque<Stored> messages;  // the last kStoredMessages, oldest first
    long long next = 1;
    std::vector<std::shared_ptr<Client>> clients;
    std::vector<DecoderView> decoders;
    std::vector<Request> requests;
    std::deque<std::shared_ptr<Picture>> pictures;  // finished and being drawn, oldest first
    long long nextPicture = 1;
    double inputRate = 0;
    double span = 4000;   // the spectrum shows 0..span Hz
    double position = 0;  // seconds of input played
    bool finished = false;
    bool live = false;
    double speed = 1;
    std::string input;    // what is played (a file's name, or "live")
    size_t queueLimit = 256 * 1024;
    long dropped = 0;
    bool quiet = false;

    // Queues an event for every client; a client past its limit is dropped.
    void Broadcast(const std::string &event) {
        for (auto &c : clients) {
            std::lock_guard<std::mutex> g(c->lock);
            if (c->dropped || c->closed) continue;
            if (c->bytes + event.size() > queueLimit) {
                c->dropped = true;
                c->queue.clear();
                c->bytes = 0;
                c->queue.push_back("event: notice\ndata: " +
                                   json({{"text", "dropped: this client fell behind the server"}}).dump() + "\n\n");
                ++dropped;
                if (!quiet) std::fprintf(stderr, "tarvik: serve: client %s dropped (fell behind)\n", c->peer.c_str());
            } else {
                c->queue.push_back(event);
                c->bytes += event.size();
            }
            c->wake.notify_one();
        }
    }

    json PicturesLocked(int decoder) const {
        json list = json::array();
        for (const auto &p : pictures)
            if (p->decoder == decoder) list.push_back(p->View());
        return list;
    }

    json StateLocked() const {
        json d = json::array();
        for (size_t i = 0; i < decoders.size(); ++i) {
            const DecoderView &v = decoders[i];
            json tones = json::array();
            auto tenth = [](double hz) { return std::round(hz * 10) / 10; };
            if (v.centre > 0 && v.shift > 0) tones = {tenth(v.centre - v.shift / 2), tenth(v.centre + v.shift / 2)};
            d.push_back({{"id", static_cast<int>(i)},
                         {"family", v.family},
                         {"decoder", v.number},
                         {"centre_hz", v.centre > 0 ? json(tenth(v.centre)) : json(nullptr)},
                         {"shift_hz", v.shift},
                         {"tones_hz", tones},
                         {"tunable", v.tunable},
                         {"running", v.running},
                         {"messages", v.messages},
                         {"inverted", v.invertible ? json(v.inverted) : json(nullptr)},
                         {"pictures", PicturesLocked(v.number)}});
        }
        return {{"input", input},
                {"live", live},
                {"rate_hz", inputRate},
                {"span_hz", {0, span}},
                {"position_s", std::round(position * 10) / 10},
                {"speed", speed},
                {"finished", finished},
                {"clients", clients.size()},
                {"dropped_clients", dropped},
                {"last_id", next - 1},
                {"decoders", d}};
    }

    void PublishState() {
        std::lock_guard<std::mutex> g(lock);
        Broadcast("event: state\ndata: " + StateLocked().dump() + "\n\n");
    }
};

Hub gHub;

// ---- the decode side --------------------------------------------------------------

// One running decoder: its hooks, its own Session (swapped into Current() around
// every hook call), its resampler and the samples waiting for a whole block.
struct Slot {
    const Decoder *d = nullptr;
    Args args;
    Session session;
    Resampler resampler;
    std::vector<float> pending;
    size_t block = 0;
    size_t fed = 0;
    bool running = true;
    double requested = 0;  // --decoder FAMILY@CENTRE, 0 when not given
    std::shared_ptr<Picture> drawing;  // the picture being drawn
    std::chrono::steady_clock::time_point nextPicture{};
};

// Runs `body` with the slot's Session as Current().
template <class F>
auto InSlot(Slot &s, F body) {
    Current() = s.session;
    struct Back {
        Slot &s;
        ~Back() { s.session = Current(); }
    } back{s};
    return body();
}

// The level and spectrum of the input through the library's FFT unit.
class Spectrum {
public:
    ~Spectrum() {
        if (unit_) FftUnit_Destroy(unit_);
    }
    double top = 4000;  // the span shown: 0..top Hz
    bool Open(double rate) {
        rate_ = rate;
        if (!unit_) unit_ = FftUnit_Init();
        if (!unit_) return false;
        FftUnit_SetFFTParamsSize(unit_, kFftSize, 0, 0.0, rate);
        FftUnit_Set_Window(unit_, 4);  // Blackman-Harris: low leakage for a waterfall
        FftUnit_SetFFTAve(unit_, 1);
        recent_.assign(kFftSize, 0.0f);
        return true;
    }
    void Add(const float *x, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const float v = std::isfinite(x[i]) ? x[i] : 0.0f;
            recent_[at_] = v;
            at_ = (at_ + 1) % recent_.size();
            peak_ = std::max(peak_, std::fabs(v));
        }
    }
    // One row: heights 0 (strong) .. 255 (weak) over 0 .. rate / 2, and the input's
    // peak level since the last row in dBFS.
    std::string Row(double position) {
        std::vector<double> iq(2 * kFftSize);
        for (int k = 0; k < kFftSize; ++k) iq[2 * k] = 32767.0 * recent_[(at_ + static_cast<size_t>(k)) % recent_.size()];
        FftUnit_PutInDisplayFFT(unit_, kFftSize, iq.data());
        std::vector<int32_t> heights(kWidth + 1);
        std::vector<double> dB(kWidth + 1);
        FftUnit_GetScreenIntegerFFTDataMaxHeight(unit_, 255, kWidth, 0, static_cast<int32_t>(Top()), heights.data(),
                                                 dB.data(), 0.0, -90.0);
        heights.resize(kWidth);
        const double level = peak_ > 0 ? 20 * std::log10(peak_) : -120.0;
        peak_ = 0;
        return "event: spectrum\ndata: " +
               json({{"position_s", std::round(position * 10) / 10},
                     {"level_db", std::round(std::max(level, -120.0) * 10) / 10},
                     {"heights", heights}})
                   .dump() +
               "\n\n";
    }

    double Top() const { return std::min(top, rate_ / 2); }

private:
    FFT_UNIT *unit_ = nullptr;
    double rate_ = 0;
    std::vector<float> recent_;
    size_t at_ = 0;
    float peak_ = 0;
};

std::atomic<bool> gStop{false};

class Engine {
public:
    std::vector<std::unique_ptr<Slot>> slots;
    Spectrum spectrum;
    double speed = 1;
    bool live = false;
    long device = 0;
    std::vector<std::string> files;
    const Args *args = nullptr;

    // Every message of every slot goes to the hub as its --json object.
    void Sink(size_t index, const std::string &object) {
        std::lock_guard<std::mutex> g(gHub.lock);
        const long long seq = gHub.next++;
        gHub.messages.push_back({seq, slots[index]->d->name, object});
        while (gHub.messages.size() > kStoredMessages) gHub.messages.pop_front();
        ++gHub.decoders[index].messages;
        gHub.Broadcast("event: message\nid: " + std::to_string(seq) + "\ndata: " + object + "\n\n");
    }

    // A picture of a slot as it is drawn or finished: copied out of the decoder's
    // store (at most every kPictureMs while drawn), kept, and announced.
    void PictureSink(size_t index, const PictureView &v) {
        Slot &s = *slots[index];
        const auto now = std::chrono::steady_clock::now();
        if (!v.done && s.drawing && now < s.nextPicture) return;
        s.nextPicture = now + std::chrono::milliseconds(kPictureMs);
        if (v.width < 1 || v.width > 4096 || v.rows < 0 || v.rows > 16384 || !v.pixels ||
            (v.channels != 1 && v.channels != 3 && v.channels != 4) || !(v.stride >= 0) || !(v.step > 0) ||
            !(v.offset >= 0))
            return;
        const int out = v.channels == 1 ? 1 : 3;
        std::vector<unsigned char> px(static_cast<size_t>(v.width) * static_cast<size_t>(v.rows) * out, 0);
        for (int r = 0; r < v.rows; ++r)
            for (int x = 0; x < v.width; ++x) {
                const double at = std::floor(v.offset + r * v.stride + x * v.step);
                if (!(at >= 0)) continue;
                const size_t i = static_cast<size_t>(at) * static_cast<size_t>(v.channels);
                if (i + static_cast<size_t>(out) > v.size) continue;
                std::memcpy(&px[(static_cast<size_t>(r) * v.width + x) * out], v.pixels + i, static_cast<size_t>(out));
            }
        std::string png;  // a finished picture is kept as PNG (a fax chart shrinks tenfold)
        if (v.done) {
            Picture p;
            p.width = v.width;
            p.rows = v.rows;
            p.channels = out;
            p.pixels.swap(px);
            if (v.rows < 1 || !EncodePng(p, png)) return;
        }
        std::lock_guard<std::mutex> g(gHub.lock);
        if (!s.drawing) {
            s.drawing = std::make_shared<Picture>();
            s.drawing->id = gHub.nextPicture++;
            s.drawing->decoder = s.session.decoderNumber;
            gHub.pictures.push_back(s.drawing);
        }
        Picture &p = *s.drawing;
        p.width = v.width;
        p.rows = v.rows;
        p.channels = out;
        p.pixels.swap(px);
        p.png.swap(png);
        p.done = v.done;
        const json view = p.View();
        if (v.done) {
            s.drawing.reset();
            // Only the last kKeptPictures finished ones of this decoder stay.
            size_t kept = 0;
            for (auto i = gHub.pictures.rbegin(); i != gHub.pictures.rend(); ++i)
                if ((*i)->decoder == p.decoder && (*i)->done) ++kept;
            for (auto i = gHub.pictures.begin(); kept > kKeptPictures && i != gHub.pictures.end();) {
                if ((*i)->decoder == p.decoder && (*i)->done) {
                    i = gHub.pictures.erase(i);
                    --kept;
                } else {
                    ++i;
                }
            }
        }
        gHub.Broadcast("event: picture\ndata: " + view.dump() + "\n\n");
    }

    // Applies the page's requests (decode thread).
    void ApplyRequests() {
        std::vector<Request> todo;
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            todo.swap(gHub.requests);
        }
        if (todo.empty()) return;
        for (const Request &r : todo) {
            Slot &s = *slots[static_cast<size_t>(r.index)];
            if (r.centre > 0 && s.d->retune) {
                s.session.centre = r.centre;
                InSlot(s, [&] { s.d->retune(); });
            }
            if (r.running >= 0) s.running = r.running == 1;
            if (r.inverted >= 0 && s.d->retune) {
                std::erase_if(s.args.options, [](const auto &o) { return o.first == "inverted"; });
                if (r.inverted == 1) s.args.options.push_back({"inverted", ""});
                InSlot(s, [&] { s.d->retune(); });
            }
        }
        UpdateViews();
        gHub.PublishState();
    }

    void UpdateViews() {
        std::lock_guard<std::mutex> g(gHub.lock);
        for (size_t i = 0; i < slots.size(); ++i) {
            gHub.decoders[i].centre = slots[i]->session.centre;
            gHub.decoders[i].running = slots[i]->running;
            gHub.decoders[i].inverted = slots[i]->args.Has("inverted");
        }
    }

    // Before a file (or live input): each slot starts a pass at the input's rate.
    bool StartPass(double rate) {
        for (auto &p : slots) {
            Slot &s = *p;
            if (!s.resampler.Open(rate, s.d->rate)) return false;
            s.pending.clear();
            s.fed = 0;
            s.session.offset = 0;
            s.session.messages = 0;
            InSlot(s, [&] {
                Discard(s.session.decoderNumber);
                if (s.d->tune) s.d->tune();
            });
        }
        return spectrum.Open(rate);
    }

    // Feeds whole blocks to a slot and drains its ring after each.
    int FeedSlot(Slot &s, const std::vector<float> &in, bool all) {
        size_t at = 0;
        int code = kOk;
        InSlot(s, [&] {
            while (code == kOk && (in.size() - at >= s.block || (all && at < in.size()))) {
                const size_t n = std::min(s.block, in.size() - at);
                code = s.d->feed ? s.d->feed(in.data() + at, n) : kOk;
                at += n;
                s.fed += n;
                Current().offset = static_cast<double>(s.fed) / s.d->rate;
                Drain(Current().decoderNumber);
            }
        });
        return code;
    }

    // A piece of input at the input's rate to every running slot.
    int Push(const float *x, size_t n) {
        spectrum.Add(x, n);
        for (auto &p : slots) {
            Slot &s = *p;
            std::vector<float> out;
            s.resampler.Push(x, n, out);
            if (!s.running) {  // a stopped decoder hears silence, so its time goes on
                std::fill(out.begin(), out.end(), 0.0f);
            }
            s.pending.insert(s.pending.end(), out.begin(), out.end());
            if (s.pending.size() >= s.block) {
                const size_t whole = s.pending.size() / s.block * s.block;
                std::vector<float> blocks(s.pending.begin(), s.pending.begin() + static_cast<long>(whole));
                s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(whole));
                if (int code = FeedSlot(s, blocks, false); code != kOk) return code;
            }
        }
        return kOk;
    }

    // After a file: the rest, the decoder's tail of silence, and its finish.
    void EndPass() {
        for (auto &p : slots) {
            Slot &s = *p;
            std::vector<float> rest;
            s.resampler.Finish(rest);
            rest.insert(rest.begin(), s.pending.begin(), s.pending.end());
            s.pending.clear();
            rest.insert(rest.end(), static_cast<size_t>(std::lround(s.d->tailSeconds * s.d->rate)), 0.0f);
            FeedSlot(s, rest, true);
            InSlot(s, [&] {
                if (s.d->finish) s.d->finish();
                Drain(Current().decoderNumber);
                FlushPending();
            });
        }
    }

    // Sends a waterfall row when one is due and applies requests.
    void Tick(double position, std::chrono::steady_clock::time_point &nextRow) {
        ApplyRequests();
        const auto now = std::chrono::steady_clock::now();
        if (now < nextRow) return;
        nextRow = now + std::chrono::microseconds(static_cast<long>(1e6 / kRowsPerSecond));
        const std::string row = spectrum.Row(position);
        std::lock_guard<std::mutex> g(gHub.lock);
        gHub.position = position;
        gHub.Broadcast(row);
    }

    int PlayFile(const std::string &path) {
        Input input;
        if (!input.Open(path, *args)) return LastFailure();
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            gHub.inputRate = input.Rate();
            gHub.input = path.substr(path.rfind('/') + 1);
        }
        FindCentres(input);
        if (!StartPass(input.Rate())) return Fail(kBadInput, "cannot play '%s'", path.c_str());
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            gHub.span = spectrum.Top();
        }
        UpdateViews();
        gHub.PublishState();
        const size_t channels = static_cast<size_t>(input.Channels());
        const size_t frames = std::max<size_t>(1, static_cast<size_t>(input.Rate() / 50));  // 20 ms of input
        std::vector<float> interleaved(frames * channels), one(frames);
        const auto start = std::chrono::steady_clock::now();
        auto nextRow = start;
        double played = 0;
        size_t got;
        while (!gStop && (got = input.Read(interleaved.data(), frames)) > 0) {
            for (size_t i = 0; i < got; ++i) one[i] = interleaved[i * channels];
            if (int code = Push(one.data(), got); code != kOk) return code;
            played += static_cast<double>(got) / input.Rate();
            // Real time (times --speed): wait until the wall clock has caught up.
            const auto due = start + std::chrono::microseconds(static_cast<long long>(played / speed * 1e6));
            for (;;) {
                Tick(played, nextRow);
                const auto now = std::chrono::steady_clock::now();
                if (now >= due || gStop) break;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
            }
        }
        EndPass();
        return kOk;
    }

    // A decoder with tones and no centre given: its centre found in the first
    // seconds of the input, as `tarvik decode` finds it.
    void FindCentres(Input &input) {
        for (auto &p : slots) {
            Slot &s = *p;
            if (s.requested > 0) {
                s.session.centre = s.requested;
                continue;
            }
            s.session.centre = 0;
            if (s.d->shift <= 0 || !input.Rewind()) continue;
            Resampler r;
            if (!r.Open(input.Rate(), s.d->rate)) continue;
            const size_t limit = static_cast<size_t>(kSearchSeconds * s.d->rate);
            CentreFinder finder(s.d->rate, s.d->shift, 300, 3300, limit);
            std::vector<float> interleaved(16384 * static_cast<size_t>(input.Channels())), one(16384), out;
            size_t got, sent = 0;
            while (sent < limit && (got = input.Read(interleaved.data(), 16384)) > 0) {
                for (size_t i = 0; i < got; ++i) one[i] = interleaved[i * static_cast<size_t>(input.Channels())];
                r.Push(one.data(), got, out);
                finder.Add(out.data(), out.size());
                sent += out.size();
                out.clear();
            }
            double c;
            if (finder.Result(c)) s.session.centre = c;
        }
        input.Rewind();
    }

    int PlayLive() {
        QuietDeviceList();
        constexpr double kRate = 48000;
        std::vector<int16_t> drain(1 << 16);
        while (ReadSamplesFromInputBuffer(static_cast<int>(drain.size()), drain.data()) > 0) {
        }
        if (StartSoundInput48000(static_cast<uint32_t>(device)) != 0)
            return Fail(kBadInput, "cannot start capture on input %ld", device);
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            gHub.inputRate = kRate;
            gHub.input = "input " + std::to_string(device);
        }
        for (auto &p : slots) p->session.centre = p->requested;
        if (!StartPass(kRate)) return Fail(kBadInput, "cannot start the decoders");
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            gHub.span = spectrum.Top();
        }
        UpdateViews();
        gHub.PublishState();
        std::vector<int16_t> pcm(4800);
        std::vector<float> x;
        double played = 0;
        auto nextRow = std::chrono::steady_clock::now();
        int code = kOk;
        while (!gStop && code == kOk) {
            const int n = ReadSamplesFromInputBuffer(static_cast<int>(pcm.size()), pcm.data());
            if (n > 0) {
                x.resize(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = pcm[static_cast<size_t>(i)] / 32768.0f;
                code = Push(x.data(), x.size());
                played += n / kRate;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            Tick(played, nextRow);
        }
        StopSoundInput();
        return code;
    }

    int Run() {
        int code = kOk;
        if (live) {
            code = PlayLive();
        } else {
            for (const std::string &f : files) {
                if (gStop) break;
                if ((code = PlayFile(f)) != kOk) break;
            }
        }
        {
            std::lock_guard<std::mutex> g(gHub.lock);
            gHub.finished = true;
        }
        UpdateViews();
        gHub.PublishState();
        if (code != kOk) {
            gStop = true;
            return code;
        }
        // The page stays: decoders can still be tuned and stopped (they hear nothing).
        while (!gStop) {
            ApplyRequests();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return code;
    }
};

// ---- the server side ----------------------------------------------------------------

struct Settings : serve::Access {  // the address listened on, the token
    long port = 8073;
};
Settings gSettings;

void Refuse(httplib::Response &res, int status, const std::string &reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void Refuse(httplib::Response &res, const serve::Refusal &why) {
    if (why.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    Refuse(res, why.status, why.reason);
}

// Every request: from a loopback name when the server is on loopback, and with
// the token when there is one. Returns false after setting the refusal.
bool Admit(const httplib::Request &req, httplib::Response &res) {
    serve::Refusal why;
    if (serve::Admit(gSettings, req.get_header_value("Host"), req.get_header_value("Authorization"), req.params,
                     why))
        return true;
    Refuse(res, why);
    return false;
}

// The running decoders as the request checks see them.
std::vector<DecoderView> DecoderViews(double *rate = nullptr) {
    std::lock_guard<std::mutex> g(gHub.lock);
    if (rate != nullptr) *rate = gHub.inputRate;
    return gHub.decoders;
}

void Messages(const httplib::Request &req, httplib::Response &res) {
    if (!Admit(req, res)) return;
    serve::MessagesQuery q;
    serve::Refusal why;
    if (!serve::ParseMessages(req.params, DecoderViews(), q, why)) return Refuse(res, why);
    std::string body = "{\"messages\":[";
    long long next = q.since;
    {
        std::lock_guard<std::mutex> g(gHub.lock);
        long long n = 0;
        for (size_t i = 0; i < gHub.messages.size() && n < q.limit; ++i) {
            const Stored &m = gHub.messages[i];
            if (m.seq <= q.since || (!q.family.empty() && m.family != q.family)) continue;
            body += (n++ ? "," : "") + m.object;
            next = m.seq;
        }
        if (n < q.limit) next = std::max(next, gHub.next - 1);
    }
    body += "],\"next\":" + std::to_string(next) + "}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

void State(const httplib::Request &req, httplib::Response &res) {
    serve::Refusal why;
    if (!Admit(req, res)) return;
    if (!serve::ParseState(req.params, why)) return Refuse(res, why);
    std::lock_guard<std::mutex> g(gHub.lock);
    res.set_header("Cache-Control", "no-store");
    res.set_content(gHub.StateLocked().dump(), "application/json");
}

// POST /api/decoders/N {"centre_hz": 1234.5, "running": true}
void Change(const httplib::Request &req, httplib::Response &res) {
    if (!Admit(req, res)) return;
    serve::Refusal why;
    if (!serve::SameOrigin(req.has_header("Origin"), req.get_header_value("Origin"), req.get_header_value("Host"), why))
        return Refuse(res, why);
    double rate = 0;
    const std::vector<DecoderView> views = DecoderViews(&rate);
    Request r;
    if (!serve::ParseChange(req.params, req.get_header_value("Content-Type"), req.matches[1], req.body, views, rate, r,
                            why))
        return Refuse(res, why);
    {
        std::lock_guard<std::mutex> g(gHub.lock);
        if (gHub.requests.size() >= 64) return Refuse(res, 503, "too many requests waiting; try again");
        gHub.requests.push_back(r);
    }
    res.status = 202;
    res.set_content("{\"accepted\":true}", "application/json");
}

// GET /api/picture?decoder=N[&id=K]: a picture of decoder N as PNG (the latest
// when no id), as far as it is drawn.
void PictureBytes(const httplib::Request &req, httplib::Response &res) {
    if (!Admit(req, res)) return;
    serve::PictureQuery q;
    serve::Refusal why;
    if (!serve::ParsePicture(req.params, DecoderViews(), TARVIK_DECODER_COUNT, q, why)) return Refuse(res, why);
    Picture copy;
    {
        std::lock_guard<std::mutex> g(gHub.lock);
        for (auto i = gHub.pictures.rbegin(); i != gHub.pictures.rend(); ++i)
            if ((*i)->decoder == q.decoder && (q.id == 0 || (*i)->id == q.id)) {
                copy = **i;
                break;
            }
    }
    if (copy.id == 0) return Refuse(res, 404, "no such picture");
    std::string png = std::move(copy.png);
    if (copy.rows < 1) return Refuse(res, 404, "nothing drawn yet");
    if (png.empty() && !EncodePng(copy, png)) return Refuse(res, 500, "the picture could not be encoded");
    res.set_header("Cache-Control", copy.done ? "max-age=3600" : "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(png), "image/png");
}

// The server's workers: a fixed number of threads and a bounded wait. Past it the
// accept loop itself waits, so that further connections stay in the kernel's
// backlog, not in memory or threads. With the short keep-alive an idle client holds
// a thread for seconds only.
class Workers : public httplib::TaskQueue {
public:
    Workers(size_t threads, size_t waiting) : waiting_(waiting) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> g(lock_);
        room_.wait(g, [&] { return jobs_.size() < waiting_; });
        jobs_.push_back(std::move(fn));
        work_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        work_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g(lock_);
                work_.wait(g, [&] { return done_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // done, and nothing left to close
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }
    std::mutex lock_;
    std::condition_variable work_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t waiting_;
    bool done_ = false;
};

// GET /api/events?since=N: Server-Sent Events. The state first, then the stored
// messages after N (at most the last 500), then whatever happens.
void Events(const httplib::Request &req, httplib::Response &res) {
    if (!Admit(req, res)) return;
    long long since;
    serve::Refusal why;
    const std::string lastId = req.get_header_value("Last-Event-ID");  // a reconnecting EventSource
    if (!serve::ParseEvents(req.params, req.has_header("Last-Event-ID") ? &lastId : nullptr, since, why))
        return Refuse(res, why);
    auto client = std::make_shared<Client>();
    client->peer = req.remote_addr + ":" + std::to_string(req.remote_port);
    {
        std::lock_guard<std::mutex> g(gHub.lock);
        if (gHub.clients.size() >= kMaxClients)
            return Refuse(res, 503, "too many clients (at most " + std::to_string(kMaxClients) + ")");
        client->queue.push_back("retry: 2000\nevent: state\ndata: " + gHub.StateLocked().dump() + "\n\n");
        size_t first = gHub.messages.size() > kBacklog ? gHub.messages.size() - kBacklog : 0;
        for (size_t i = first; i < gHub.messages.size(); ++i)
            if (gHub.messages[i].seq > since)
                client->queue.push_back("event: message\nid: " + std::to_string(gHub.messages[i].seq) +
                                        "\ndata: " + gHub.messages[i].object + "\n\n");
        gHub.clients.push_back(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](size_t, httplib::DataSink &sink) {
            std::unique_lock<std::mutex> g(client->lock);
            if (client->queue.empty() && !gStop)
                client->wake.wait_for(g, std::chrono::seconds(10), [&] { return !client->queue.empty() || gStop; });
            if (gStop) return false;
            std::deque<std::string> out;
            out.swap(client->queue);
            client->bytes = 0;
            const bool dropped = client->dropped;
            g.unlock();
            if (out.empty()) out.push_back(": keep-alive\n\n");
            for (const std::string &e : out)
                if (!sink.write(e.data(), e.size())) return false;
            if (dropped) {
                sink.done();
                return false;
            }
            return true;
        },
        [client](bool) {
            std::lock_guard<std::mutex> g(gHub.lock);
            client->closed = true;
            std::erase(gHub.clients, client);
        });
}

extern "C" void OnSignal(int) { gStop = true; }

int Serve(const Args &args) {
    Engine engine;
    engine.args = &args;
    Settings &set = gSettings;
    set.bind = args.Get("bind", "127.0.0.1");
    set.token = args.Get("token");
    long queue;
    double speed;
    if (!args.Whole("port", 1, 65535, 8073, set.port) || !args.Whole("device", 0, 63, 0, engine.device) ||
        !args.Number("speed", 0.1, 100, 1, speed) || !args.Whole("queue", 16, 65536, 256, queue) ||
        !args.Number("span", 500, 96000, 4000, engine.spectrum.top, false, "Hz"))
        return kUsage;
    engine.speed = speed;
    engine.live = args.Has("live");
    if (args.Has("token") && (set.token.size() < 8 || set.token.size() > 256))
        return Fail(kUsage, "bad --token (8..256 characters)");
    if (!IsLoopback(set.bind) && set.token.empty())
        return Fail(kUsage, "--bind %s listens beyond loopback: give --token T too (clients then send it)",
                    set.bind.c_str());
    if (engine.live == !args.words.empty())
        return Fail(kUsage, "usage: tarvik serve FILE ... | tarvik serve --live [--device N] (see --help)");
    if (args.Has("device") && !engine.live) return Fail(kUsage, "--device is for --live");
    engine.files = args.words;
    for (const std::string &f : engine.files) {  // every file readable before the server starts
        Input input;
        if (!input.Open(f, args)) return LastFailure();
        if (gHub.inputRate == 0) gHub.inputRate = input.Rate();
    }
    if (engine.live) gHub.inputRate = 48000;
    gHub.span = std::min(engine.spectrum.top, gHub.inputRate / 2);

    // The decoders: FAMILY or FAMILY@CENTRE, one of each family.
    std::vector<std::string> wanted = args.All("decoder");
    if (wanted.empty()) wanted = {"dsc", "navtex", "acars"};
    if (static_cast<int>(wanted.size()) > TARVIK_DECODER_COUNT) return Fail(kUsage, "too many decoders");
    for (const std::string &w : wanted) {
        const std::string name = w.substr(0, w.find('@'));
        const Decoder *d = nullptr;
        for (const Decoder &c : Decoders())
            if (name == c.name) d = &c;
        if (d == nullptr || !d->feed) {
            std::string names;
            for (const Decoder &c : Decoders())
                if (c.feed) names += std::string(names.empty() ? "" : ", ") + c.name;
            return Fail(kUsage, "unknown decoder '%s' for serve (%s)", name.c_str(), names.c_str());
        }
        auto slot = std::make_unique<Slot>();
        slot->d = d;
        if (w.find('@') != std::string::npos) {
            const std::string centre = w.substr(w.find('@') + 1);
            double c;
            if (d->shift <= 0 || !d->retune) return Fail(kUsage, "%s takes no centre", name.c_str());
            if (!ParseNumber(centre, c) || c < 100 || c > 20000)
                return Fail(kUsage, "bad centre in --decoder '%s' (100..20000 Hz)", w.c_str());
            slot->requested = c;
        }
        for (const auto &other : engine.slots) {
            // Two decoders on the same hooks share the family's state (sitorb, navtex).
            const auto *a = other->d->feed.target<int (*)(const float *, size_t)>();
            const auto *b = d->feed.target<int (*)(const float *, size_t)>();
            if (other->d == d || (a && b && *a == *b))
                return Fail(kUsage, "--decoder %s: one decoder of the %s family at a time", name.c_str(),
                            other->d->name);
        }
        engine.slots.push_back(std::move(slot));
    }
    gHub.quiet = args.Has("quiet");
    gHub.queueLimit = static_cast<size_t>(queue) * 1024;
    gHub.live = engine.live;
    gHub.speed = speed;

    // Each slot: its own Session, set up as `tarvik decode` sets one up.
    for (size_t i = 0; i < engine.slots.size(); ++i) {
        Slot &s = *engine.slots[i];
        Session &ses = s.session;
        ses.decoder = s.d;
        ses.args = &s.args;
        ses.decoderNumber = static_cast<int>(i);
        ses.json = true;
        ses.quiet = true;
        ses.live = engine.live;
        ses.sink = [&engine, i](const std::string &object) { engine.Sink(i, object); };
        ses.picture = [&engine, i](const PictureView &v) { engine.PictureSink(i, v); };
        ses.centre = s.requested;
        s.block = s.d->block ? s.d->block : static_cast<size_t>(s.d->rate);
        if (int code = InSlot(s, [&] { return s.d->init ? s.d->init(s.args) : kOk; }); code != kOk) return code;
        DecoderView v;
        v.family = s.d->name;
        v.number = ses.decoderNumber;
        v.shift = s.d->shift;
        v.centre = s.requested;
        v.tunable = s.d->shift > 0 && s.d->retune != nullptr;
        v.invertible = s.d->retune && std::any_of(s.d->options.begin(), s.d->options.end(),
                                                  [](const Option &o) { return std::strcmp(o.name, "inverted") == 0; });
        gHub.decoders.push_back(v);
    }

    httplib::Server server;
    server.new_task_queue = [] { return new Workers(kMaxClients + kOtherWorkers, kWaiting); };
    server.set_write_timeout(2, 0);
    server.set_read_timeout(3, 0);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);
    server.set_payload_max_length(4096);
    server.set_socket_options([](socket_t sock) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A small send buffer: a client that stops reading is noticed in seconds.
        int buffer = 64 * 1024;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    });
    server.Get("/", [](const httplib::Request &req, httplib::Response &res) {
        if (!Admit(req, res)) return;
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' data:");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_content(ServePage(), "text/html; charset=utf-8");
    });
    server.Get("/api/state", State);
    server.Get("/api/messages", Messages);
    server.Get("/api/events", Events);
    server.Get("/api/picture", PictureBytes);
    server.Post(R"(/api/decoders/([^/]{1,16}))", Change);
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });

    if (!server.bind_to_port(set.bind, static_cast<int>(set.port)))
        return Fail(kBadInput, "cannot listen on %s port %ld", set.bind.c_str(), set.port);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (!args.Has("quiet")) {
        const bool v6 = set.bind.find(':') != std::string::npos;
        std::fprintf(stderr, "tarvik: serving on http://%s%s%s:%ld/%s\n", v6 ? "[" : "", set.bind.c_str(), v6 ? "]" : "",
                     set.port, set.token.empty() ? "" : "?token=...");
    }
    std::thread listener([&] { server.listen_after_bind(); });
    int code = kOk;
    std::thread decoding([&] { code = engine.Run(); });
    while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    decoding.join();
    {
        std::lock_guard<std::mutex> g(gHub.lock);
        for (auto &c : gHub.clients) c->wake.notify_all();
    }
    server.stop();
    listener.join();
    return code;
}

RegisterCommand reg({"serve",
                     "serve FILE ... | serve --live [--device N]  a monitoring page: spectrum, waterfall, decoded messages",
                     Serve, ServeOptions()});

}  // namespace

}  // namespace tool
