// The registries, errors, progress and the one place decoded text reaches the user:
// the ring drain and Emit (text or --json).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "tarvik_frame.h"
#include "iq_input.h"
#include "tool.h"

namespace tool {

// Carries decoded text from the library's ring to the user and holds state the whole tool shares.
// Drain reads a decoder's ring, applies its filter and hands each piece to Take, which prints it
// at once when streaming, passes it to the decoder's frame function, or collects it until an end
// byte completes a message. Complete messages go through EndMessage to Emit, which writes text,
// JSON or UDP, or calls the session's sink. These steps read the one Session from Current, so it
// must be set up before Drain; FlushPending follows the last Drain, or an unfinished message is
// not shown.
std::vector<Decoder> &Decoders() {
    static std::vector<Decoder> list;
    return list;
}
// A static inside the function is built on the first call, so registering objects in other source
// files can use the list before main, whatever order they are initialised in.
std::vector<Command> &Commands() {
    static std::vector<Command> list;
    return list;
}
std::vector<DemoStep> &DemoSteps() {
    static std::vector<DemoStep> list;
    return list;
}

static int gLastFailure = kBadInput;
// For callers that only see false: mains returns this after ReadAudio fails, so the code given to
// the last Fail becomes the exit status.
int LastFailure() { return gLastFailure; }

// Hands the code back so that an error path can be written as return Fail(...).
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

// A total of zero or less switches the bar off, which also keeps Update from dividing by zero; so
// does a stderr that is not a terminal.
Progress::Progress(const char *label, double total, bool enabled)
    : label_(label), total_(total), on_(enabled && total > 0 && isatty(STDERR_FILENO)) {}

void Progress::Update(double done) {
    if (!on_) return;
    int pct = static_cast<int>(std::clamp(done / total_, 0.0, 1.0) * 100.0);
    if (pct == last_) return;
    last_ = pct;
    // 45 percent gives 13 marks and 17 blanks, so the bar stays 30 wide.
    int filled = pct * 30 / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "##############################",
                 30 - filled, "", pct);
    std::fflush(stderr);
}

Progress::~Progress() {
    // Clears the bar's line so that the next message does not land on its remains.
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
    // Frequency 0 marks input that is no IQ channel and gets no heading.
    if (s.frequency == 0 || s.decoderNumber == gLabelled) return;
    gLabelled = s.decoderNumber;
    std::fprintf(s.out, "== decoder %d, %s\n", s.decoderNumber, FrequencyText(s.frequency).c_str());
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
            // Gives the shortest text that reads back as the same double, with a decimal point
            // whatever the locale.
            const auto r = std::to_chars(buf, buf + sizeof buf, number);
            return std::string(buf, r.ptr);
        }
    }
    return "null";
}

void Warn(const char *fmt, ...) {
    if (Current().quiet) return;
    std::fputs("tarvik: warning: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

std::string IsoTime(double utc) {
    // Rounded to tenths before splitting, so that 59.96 carries into the next minute as 00:01:00.0
    // instead of leaving ten tenths.
    const long long tenths = std::llround(utc * 10.0);
    // Integer division rounds toward zero, so times before 1970 are shifted to round down: -0.5 is
    // -5 tenths, whole becomes -1 and 5 tenths remain.
    const std::time_t whole = static_cast<std::time_t>(tenths >= 0 ? tenths / 10 : (tenths - 9) / 10);
    std::tm tm{};
    if (gmtime_r(&whole, &tm) == nullptr) return "";
    char stamp[48];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%dZ", static_cast<int>(tenths - static_cast<long long>(whole) * 10));
    return stamp;
}

// Live input takes the clock at the time of the call and ignores offset; a recording needs a known
// start. On false utc is not written.
bool AbsoluteTime(double offset, double &utc) {
    const Session &s = Current();
    if (s.live) {
        utc = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return true;
    }
    if (!s.hasStart) return false;
    utc = s.start + offset;
    return true;
}

std::string TimeText(double offset) {
    double utc;
    if (AbsoluteTime(offset, utc)) return IsoTime(utc);
    // Without a start time the position is shown instead: 3725.46 s is 37255 tenths and prints as
    // +01:02:05.5.
    const long long tenths = std::llround(std::max(0.0, offset) * 10.0);
    char text[48];
    std::snprintf(text, sizeof text, "+%02lld:%02lld:%02lld.%lld", tenths / 36000, tenths / 600 % 60, tenths / 10 % 60,
                  tenths % 10);
    return text;
}

bool ParseTime(const std::string &text, double &utc) {
    // YYYY-MM-DD[T ]HH:MM[:SS[.fff]][Z|+HH:MM|-HH:MM|+HHMM]
    int year, month, day, hour, minute, used = 0;
    // 16 characters is the full length up to the minutes, so a one-digit month, which comes out
    // shorter, is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d%n", &year, &month, &day, &hour, &minute, &used) != 5 ||
        used != 16)
        return false;
    const char *p = text.c_str() + used;
    double seconds = 0;
    if (*p == ':') {
        // p[1] is tested first, so a text ending after the colon is not read past its end.
        if (!std::isdigit(static_cast<unsigned char>(p[1])) || !std::isdigit(static_cast<unsigned char>(p[2])))
            return false;
        seconds = (p[1] - '0') * 10 + (p[2] - '0');
        p += 3;
        if (*p == '.' || *p == ',') {
            double scale = 0.1;
            if (!std::isdigit(static_cast<unsigned char>(*++p))) return false;
            // ".25" adds 2 * 0.1 and 5 * 0.01.
            for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, scale /= 10) seconds += (*p - '0') * scale;
        }
    }
    int zone = 0;  // minutes east of UTC
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        int zh, zm = 0, n = 0;
        if (std::sscanf(p + 1, "%2d%n", &zh, &n) != 1 || n != 2) return false;
        p += 3;
        // The colon is optional and so are the minutes: +05:30, +0530 and +05 all pass.
        if (*p == ':') ++p;
        if (*p) {
            if (std::sscanf(p, "%2d%n", &zm, &n) != 1 || n != 2) return false;
            p += 2;
        }
        if (zh > 14 || zm > 59) return false;
        zone = sign * (zh * 60 + zm);
    }
    // Seconds are allowed up to, but not including, 61 to let a leap second through.
    if (*p != 0 || year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || seconds >= 61)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    const std::time_t t = timegm(&tm);
    if (tm.tm_mday != day) return false;  // 31 April and the like
    // Zones east of UTC are ahead of it, so 12:00+05:30 (zone 330) becomes 06:30 UTC.
    utc = static_cast<double>(t) + seconds - zone * 60.0;
    return true;
}

namespace {

int gUdp = -1;  // the --udp socket, connected
bool gUdpFailed = false;

// Keys the frame writes in every object.
constexpr const char *kFrameKeys[] = {"time",    "offset_s",  "station_id",   "family", "decoder",
                                      "channel", "centre_hz", "frequency_hz", "text"};

nlohmann::ordered_json JsonValue(const Value &v) {
    switch (v.kind) {
        case Value::kText: return v.text;
        case Value::kInteger: return v.integer;
        case Value::kFlag: return v.flag;
        case Value::kNumber: return std::isfinite(v.number) ? nlohmann::ordered_json(v.number) : nullptr;
    }
    return nullptr;
}

// One message as a JSON line (no line end).
std::string JsonLine(const Message &m) {
    const Session &s = Current();
    // A negative offset means the message has none of its own, and the session's position is used.
    const double offset = m.offset >= 0 ? m.offset : s.offset;
    // The ordered variant keeps the keys in the order they are assigned.
    nlohmann::ordered_json o;
    double utc;
    o["time"] = AbsoluteTime(offset, utc) ? nlohmann::ordered_json(IsoTime(utc)) : nullptr;
    if (!s.live) o["offset_s"] = std::round(offset * 10.0) / 10.0;
    if (!s.stationId.empty()) o["station_id"] = s.stationId;
    o["family"] = s.decoder ? s.decoder->name : "";
    o["decoder"] = s.decoderNumber;
    o["channel"] = s.channel;
    o["centre_hz"] = s.centre > 0 ? nlohmann::ordered_json(std::round(s.centre * 10.0) / 10.0) : nullptr;
    if (s.frequency != 0)  // the channel of an IQ stream, whole hertz written as such
        o["frequency_hz"] = s.frequency == std::floor(s.frequency) && std::fabs(s.frequency) < 1e15
                                ? nlohmann::ordered_json(static_cast<long long>(s.frequency))
                                : nlohmann::ordered_json(s.frequency);
    o["text"] = m.text;
    // A field that shares a name with a frame key gets the decoder's name in front, since
    // assigning it would overwrite the frame's value: channel under a decoder named dgps would
    // become dgps_channel.
    for (const auto &[name, value] : m.fields) {
        std::string key = name;
        if (std::find_if(std::begin(kFrameKeys), std::end(kFrameKeys), [&](const char *k) { return key == k; }) !=
            std::end(kFrameKeys))
            key = std::string(s.decoder ? s.decoder->name : "decoder") + "_" + key;
        o[key] = JsonValue(value);
    }
    // Text from the air is not always UTF-8: bad bytes become U+FFFD instead of failing.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool OpenUdp(const std::string &target) {
    // The last colon splits, because an IPv6 host contains colons itself; its brackets are removed
    // below, as getaddrinfo takes the bare address.
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size())
        return Fail(kUsage, "bad --udp '%s' (HOST:PORT)", target.c_str()), false;
    std::string host = target.substr(0, colon);
    const std::string port = target.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    double number;
    if (!ParseNumber(port, number) || number < 1 || number > 65535 || number != std::floor(number))
        return Fail(kUsage, "bad --udp '%s' (port 1..65535)", target.c_str()), false;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    if (const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
        return Fail(kUsage, "bad --udp '%s': %s", target.c_str(), gai_strerror(e)), false;
    // Tries each address until one connects. Connecting a datagram socket sends nothing; it fixes
    // the destination, so Emit can use send without an address and can learn of a refusal on a
    // later send.
    for (addrinfo *a = found; a != nullptr && gUdp < 0; a = a->ai_next) {
        gUdp = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (gUdp >= 0 && connect(gUdp, a->ai_addr, a->ai_addrlen) != 0) {
            close(gUdp);
            gUdp = -1;
        }
    }
    freeaddrinfo(found);
    if (gUdp < 0) return Fail(kBadInput, "cannot send to --udp '%s': %s", target.c_str(), std::strerror(errno)), false;
    gUdpFailed = false;
    Current().udp = true;
    return true;
}

// JSON and UDP need whole messages, so either one turns streaming off. A decoder without end bytes
// streams; one with them does so only if its ring settings ask for it.
bool Session::Streaming() const {
    const RingOutput *r = decoder && decoder->ring.ends ? &decoder->ring : nullptr;
    return !json && !udp && (r == nullptr || r->stream);
}

void Emit(const Message &m) {
    Session &s = Current();
    if (s.capture) *s.capture += m.text + "\n";
    const bool empty = m.text.find_first_not_of(" \t") == std::string::npos && m.fields.empty();
    // A sink takes the place of the output file and UDP: it gets the JSON line, and nothing else
    // is written.
    if (s.sink) {
        if (empty) return;
        s.sink(JsonLine(m));
        ++s.messages;
        ++s.total;
        return;
    }
    // Plain text keeps blank messages as blank lines; JSON and UDP drop them.
    if (!s.json) {
        LabelChannel();
        const std::string &shown = m.display.empty() ? m.text : m.display;
        std::fputs(shown.c_str(), s.out);
        std::fputc('\n', s.out);
    }
    if ((s.json || s.udp) && !empty) {
        const std::string line = JsonLine(m);
        if (s.json) {
            std::fputs(line.c_str(), s.out);
            std::fputc('\n', s.out);
        }
        if (s.udp && gUdp >= 0 && send(gUdp, line.data(), line.size(), 0) < 0 && !gUdpFailed) {
            gUdpFailed = true;  // said once: a listener that is not there yet is no reason to stop
            Warn("--udp: %s", std::strerror(errno));
        }
    }
    if (s.json && empty) return;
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


void EndMessage(const std::string &text, const RingOutput *r) {
    Message m;
    m.text = text;
    // A parse function can fill in fields and display text, or return false to drop the message.
    if (r && r->parse && !r->parse(text, m)) return;
    Emit(m);
}

void Take(const std::string &piece, int decoder) {
    Session &s = Current();
    const RingOutput *r = Ring();
    s.bytes += static_cast<long>(piece.size());
    // Streamed text goes out as it arrives; only its last byte is remembered, which FlushPending
    // needs to decide on a final line end.
    if (s.Streaming()) {
        if (piece.empty()) return;
        LabelChannel();
        if (s.capture) *s.capture += piece;
        if (r && r->render)
            r->render(piece.data(), piece.size(), s.out);
        else
            for (char c : piece) std::fputc(c == '\r' ? '\n' : c, s.out);
        s.total += static_cast<long>(piece.size());
        gLastStreamed = static_cast<unsigned char>(piece.back());
        return;
    }
    if (r && r->frame) {
        r->frame(piece);
        return;
    }
    const char *ends = r ? r->ends : "\r\n\x01";
    // One buffer per decoder number, so that pieces from channels drained in turn do not mix.
    std::string &pending = gPending[decoder];
    for (char c : piece) {
        // strchr also matches the terminating zero of ends, so a zero byte in the text is ruled
        // out first and stays part of the message.
        if (c != 0 && std::strchr(ends, c) != nullptr) {
            const std::string message = std::move(pending);
            // A moved-from string has an unspecified value; clearing it makes the next message
            // start empty.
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
        // The piece is copied out of buf, so a filter can alter it freely.
        take(std::string(buf, static_cast<size_t>(n)));
    }
    return total;
}
}  // namespace

int Drain(int decoder) {
    const RingOutput *r = Ring();
    const int total = ReadRing(decoder, [&](std::string piece) {
        // Filtering comes before Take: the returned total counts the bytes as read, while the
        // session's bytes count what the filter left.
        if (r && r->filter) r->filter(piece);
        Take(piece, decoder);
    });
    std::fflush(Current().out);
    return total;
}

void Discard(int decoder) {
    ReadRing(decoder, [](const std::string &) {});
    // The unfinished message goes too, or it would be joined to the front of the next text.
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
        // The text may belong to another decoder than the current one, so the number is switched
        // for the label and the JSON, then put back.
        s.decoderNumber = decoder;
        EndMessage(message, r);
        s.decoderNumber = number;
    }
    // Text streamed as it came ends with a line end.
    const char *ends = r ? r->ends : "\r\n\x01";
    // A line end is added only when the stream did not close with an end byte; byte 0 is handled
    // before strchr, which would match it.
    if (gLastStreamed >= 0 && gLastStreamed != '\r' && gLastStreamed != '\n' &&
        (gLastStreamed == 0 || std::strchr(ends, gLastStreamed) == nullptr))
        std::fputc('\n', Current().out);
    // Reset so that a second call adds nothing.
    gLastStreamed = -1;
    std::fflush(Current().out);
}

}  // namespace tool
