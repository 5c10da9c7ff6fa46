// The registries, errors, progress and the one place decoded text reaches the user:
// the ring drain and Emit (text or --json).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>

#include "tarvik_frame.h"
#include "iq_input.h"
#include "tool.h"

namespace tool {

std::vector<Decoder> &Decoders() {
    static std::vector<Decoder> list;
    return list;
}
std::vector<Command> &Commands() {
    static std::vector<Command> list;
    return list;
}
std::vector<DemoStep> &DemoSteps() {
    static std::vector<DemoStep> list;
    return list;
}

static int gLastFailure = kBadInput;
int LastFailure() { return gLastFailure; }

int Fail(int code, const char *fmt, ...) {
    gLastFailure = code;
    std::fputs("tarvik: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return code;
}

Progress::Progress(const char *label, double total, bool enabled)
    : label_(label), total_(total), on_(enabled && total > 0 && isatty(STDERR_FILENO)) {}

void Progress::Update(double done) {
    if (!on_) return;
    int pct = static_cast<int>(std::clamp(done / total_, 0.0, 1.0) * 100.0);
    if (pct == last_) return;
    last_ = pct;
    int filled = pct * 30 / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "##############################",
                 30 - filled, "", pct);
    std::fflush(stderr);
}

Progress::~Progress() {
    if (on_) std::fputs("\r\033[K", stderr);
}

Session &Current() {
    static Session session;
    return session;
}

namespace {
// Text from IQ channels: a line naming the channel whenever the output moves to another.
int gLabelled = -1;
void LabelChannel() {
    const Session &s = Current();
    if (s.frequency == 0 || s.decoderNumber == gLabelled) return;
    gLabelled = s.decoderNumber;
    std::fflush(stdout);
    std::printf("== decoder %d, %s\n", s.decoderNumber, FrequencyText(s.frequency).c_str());
}
}  // namespace

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string Value::Json() const {
    switch (kind) {
        case kText: return JsonString(text);
        case kInteger: return std::to_string(integer);
        case kFlag: return flag ? "true" : "false";
        case kNumber: {
            if (!std::isfinite(number)) return "null";
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, number);
            return std::string(buf, r.ptr);
        }
    }
    return "null";
}

void Emit(const Message &m) {
    Session &s = Current();
    if (s.capture) *s.capture += m.text + "\n";
    if (!s.json) {
        LabelChannel();
        const std::string &shown = m.display.empty() ? m.text : m.display;
        std::fputs(shown.c_str(), stdout);
        std::fputc('\n', stdout);
    } else {
        if (m.text.find_first_not_of(" \t") == std::string::npos && m.fields.empty()) return;
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::string line = std::string("{\"time\":\"") + stamp + "\",\"decoder\":" + std::to_string(s.decoderNumber);
        if (s.decoder) line += ",\"family\":" + JsonString(s.decoder->name);
        if (s.centre > 0) {
            char c[32];
            std::snprintf(c, sizeof c, "%.1f", s.centre);
            line += std::string(",\"centre\":") + c;
        }
        if (s.frequency != 0) {
            char f[32];
            std::snprintf(f, sizeof f, "%.0f", s.frequency);
            line += std::string(",\"frequency\":") + f;
        }
        line += ",\"text\":" + JsonString(m.text);
        for (const auto &f : m.fields) line += "," + JsonString(f.first) + ":" + f.second.Json();
        line += "}\n";
        std::fputs(line.c_str(), stdout);
    }
    ++s.messages;
    ++s.total;
}

namespace {

std::map<int, std::string> gPending;  // per decoder number: text of a message not yet ended
int gLastStreamed = -1;                 // last byte printed as a stream, -1 none

const RingOutput *Ring() {
    const Session &s = Current();
    return s.decoder && s.decoder->ring.ends ? &s.decoder->ring : nullptr;
}

bool Streams(const RingOutput *r) { return !Current().json && (r == nullptr || r->stream); }

void EndMessage(const std::string &text, const RingOutput *r) {
    Message m;
    m.text = text;
    if (r && r->parse && !r->parse(text, m)) return;
    Emit(m);
}

void Take(const std::string &piece, int decoder) {
    Session &s = Current();
    const RingOutput *r = Ring();
    s.bytes += static_cast<long>(piece.size());
    if (Streams(r)) {
        if (piece.empty()) return;
        LabelChannel();
        if (s.capture) *s.capture += piece;
        if (r && r->render)
            r->render(piece.data(), piece.size(), stdout);
        else
            for (char c : piece) std::fputc(c == '\r' ? '\n' : c, stdout);
        s.total += static_cast<long>(piece.size());
        gLastStreamed = static_cast<unsigned char>(piece.back());
        return;
    }
    const char *ends = r ? r->ends : "\r\n\x01";
    std::string &pending = gPending[decoder];
    for (char c : piece) {
        if (c != 0 && std::strchr(ends, c) != nullptr) {
            const std::string message = std::move(pending);
            pending.clear();
            EndMessage(message, r);
        } else {
            pending.push_back(c);
        }
    }
}

}  // namespace

namespace {
// Reads everything waiting on the decoder's text ring, piece by piece.
template <class Take>
int ReadRing(int decoder, Take take) {
    static char buf[65537];
    int total = 0, n;
    while ((n = ReadAcarsDecodeText(buf, 65536, decoder)) > 0) {
        total += n;
        take(std::string(buf, static_cast<size_t>(n)));
    }
    return total;
}
}  // namespace

int Drain(int decoder) {
    const RingOutput *r = Ring();
    const int total = ReadRing(decoder, [&](std::string piece) {
        if (r && r->filter) r->filter(piece);
        Take(piece, decoder);
    });
    std::fflush(stdout);
    return total;
}

void Discard(int decoder) {
    ReadRing(decoder, [](const std::string &) {});
    gPending.erase(decoder);
}

void FlushPending() {
    const RingOutput *r = Ring();
    for (auto &[decoder, text] : gPending) {
        if (text.empty()) continue;
        const std::string message = std::move(text);
        text.clear();
        Session &s = Current();
        const int number = s.decoderNumber;
        s.decoderNumber = decoder;
        EndMessage(message, r);
        s.decoderNumber = number;
    }
    // Text streamed as it came ends with a line end.
    const char *ends = r ? r->ends : "\r\n\x01";
    if (gLastStreamed >= 0 && gLastStreamed != '\r' && gLastStreamed != '\n' &&
        (gLastStreamed == 0 || std::strchr(ends, gLastStreamed) == nullptr))
        std::fputc('\n', stdout);
    gLastStreamed = -1;
    std::fflush(stdout);
}

}  // namespace tool
