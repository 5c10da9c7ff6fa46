// `tarvik serve`: what a request brings, checked (see serve_request.h).
#include "serve_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tool {
bool ParseNumber(const std::string &text, double &value);
}

namespace tool::serve {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can be.
std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Equal strings without an early exit (the token).
bool SameText(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR over the full length, so the loop takes the same number of
    // steps wherever the first mismatch lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The host part of a Host header ("127.0.0.1:8073", "[::1]:8073", "localhost").
std::string HostName(const std::string &host) {
    // The brackets must be handled first, because an IPv6 address has colons of its own. For
    // "[::1]:8073" the ']' is at 4, so substr(1, 3) gives "::1".
    if (!host.empty() && host[0] == '[') return Lower(host.substr(1, host.find(']') - 1));
    return Lower(host.substr(0, host.find(':')));
}

// Always returns false, so a check can fill in the status and reason and fail in one return
// statement.
bool Refuse(Refusal &why, int status, std::string reason) {
    why.status = status;
    why.reason = std::move(reason);
    return false;
}

// The first value of a parameter (OnlyParams has made it the only one).
const std::string *Value(const Params &params, const char *name) {
    const auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
}

}  // namespace

// Makes request text fit to quote in a reason: bytes outside printable ASCII become %XX, so a
// newline comes out as %0A. The limit counts input bytes, so the result can be up to three times
// as long.
std::string Shown(const std::string &text, size_t limit) {
    std::string out;
    const size_t n = std::min(text.size(), limit);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool IsLoopback(const std::string &address) {
    // 127.x.x.x as an address: a name such as 127.0.0.1.example.com is anyone's.
    in_addr a{};
    return address == "localhost" || address == "::1" ||
           (inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127);
}

bool Admit(const Access &access, const std::string &host, const std::string &authorization, const Params &params,
           Refusal &why) {
    if (IsLoopback(access.bind) && !IsLoopback(HostName(host)))
        return Refuse(why, 403, "this server answers only to a loopback address");
    // An empty configured token turns this check off. A Bearer header takes precedence over
    // ?token=, so a wrong header fails even beside a right parameter.
    if (!access.token.empty()) {
        const std::string *param = Value(params, "token");
        const std::string given = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7)
                                  : param                                 ? *param
                                                                          : std::string();
        if (!SameText(given, access.token))
            return Refuse(why, 401, "a bearer token is required (Authorization: Bearer T, or ?token=T)");
    }
    return true;
}

bool SameOrigin(bool hasOrigin, const std::string &origin, const std::string &host, Refusal &why) {
    if (!hasOrigin) return true;  // not a browser page: nothing to forge
    if (Lower(origin) != "http://" + Lower(host))
        return Refuse(why, 403, "origin '" + Shown(origin, 64) + "' may not change this server's state");
    return true;
}

bool OnlyParams(const Params &params, std::initializer_list<const char *> known, Refusal &why) {
    for (const auto &param : params) {
        const std::string &name = param.first, &value = param.second;
        // The token belongs to Admit, so each request may carry it without listing it as known.
        if (name == "token") continue;
        // The name is checked first, so the later reasons can quote it whole: by then it equals
        // one of the known names.
        if (std::none_of(known.begin(), known.end(), [&](const char *k) { return name == k; }))
            return Refuse(why, 400, "unknown parameter '" + Shown(name, 32) + "'");
        if (value.size() > 64) return Refuse(why, 400, "parameter '" + name + "' is too long (at most 64 bytes)");
        // A second value would be ignored unchecked: say so instead.
        if (params.count(name) > 1) return Refuse(why, 400, "parameter '" + name + "' is given more than once");
    }
    return true;
}

bool WholeParam(const Params &params, const char *name, long long low, long long high, long long fallback,
                long long &out, Refusal &why) {
    // An absent parameter leaves the fallback, which is not held to low..high. ParsePicture relies
    // on this to tell a missing decoder by -1.
    out = fallback;
    const std::string *text = Value(params, name);
    if (text == nullptr) return true;
    double v;
    // The range is tested while the value is still a double, so the cast below cannot overflow.
    // NaN is refused too, as it never equals its own floor.
    if (!ParseNumber(*text, v) || v != std::floor(v) || v < static_cast<double>(low) || v > static_cast<double>(high))
        return Refuse(why, 400,
                      "bad " + std::string(name) + " '" + Shown(*text, 64) + "' (a whole number " + std::to_string(low) +
                          ".." + std::to_string(high) + ")");
    out = static_cast<long long>(v);
    return true;
}

bool ParseMessages(const Params &params, const std::vector<DecoderView> &decoders, MessagesQuery &out, Refusal &why) {
    if (!OnlyParams(params, {"family", "since", "limit"}, why)) return false;
    // An empty family in the result means that the request named none.
    out.family.clear();
    if (const std::string *family = Value(params, "family")) {
        if (std::none_of(decoders.begin(), decoders.end(), [&](const DecoderView &v) { return v.family == *family; })) {
            std::string names;
            for (const DecoderView &v : decoders) names += (names.empty() ? "" : ", ") + v.family;
            return Refuse(why, 400, "unknown family '" + Shown(*family, 32) + "' (running: " + names + ")");
        }
        out.family = *family;
    }
    // 1 << 53 is the limit up to which a double holds every whole number exactly, so no accepted
    // value was rounded to its neighbour by the double.
    return WholeParam(params, "since", 0, 1LL << 53, 0, out.since, why) &&
           WholeParam(params, "limit", 1, 5000, 1000, out.limit, why);
}

bool ParseState(const Params &params, Refusal &why) { return OnlyParams(params, {}, why); }

bool ParseEvents(const Params &params, const std::string *lastEventId, long long &since, Refusal &why) {
    if (!OnlyParams(params, {"since"}, why) || !WholeParam(params, "since", 0, 1LL << 53, 0, since, why)) return false;
    double v;
    // A browser's EventSource reconnects with the same URL but sends the last id it saw, so the
    // header overrides since. An unusable header is ignored rather than refused. 9e15 lies just
    // below 2^53.
    if (lastEventId != nullptr && ParseNumber(*lastEventId, v) && v >= 0 && v == std::floor(v) && v < 9e15)
        since = static_cast<long long>(v);
    return true;
}

bool ParsePicture(const Params &params, const std::vector<DecoderView> &decoders, int maxDecoders, PictureQuery &out,
                  Refusal &why) {
    long long rows;  // ignored: lets a page ask again as a picture grows
    // rows is still range-checked although its value is dropped. An id left out becomes 0, below
    // the smallest one accepted.
    if (!OnlyParams(params, {"decoder", "id", "rows"}, why) ||
        !WholeParam(params, "decoder", 0, maxDecoders - 1, -1, out.decoder, why) ||
        !WholeParam(params, "id", 1, 1LL << 53, 0, out.id, why) || !WholeParam(params, "rows", 0, 1 << 20, 0, rows, why))
        return false;
    if (out.decoder < 0) return Refuse(why, 400, "decoder is required (a decoder number)");
    // Matches the decoder's own number, not its position in the list as ParseChange does.
    if (std::none_of(decoders.begin(), decoders.end(), [&](const DecoderView &v) { return v.number == out.decoder; }))
        return Refuse(why, 400, "bad decoder '" + std::to_string(out.decoder) + "' (no such decoder)");
    return true;
}

// Fills out field by field, so after a refusal it may hold part of the change: use it only when
// this returns true. An empty object is accepted and changes nothing beyond setting the index.
bool ParseChange(const Params &params, const std::string &contentType, const std::string &decoder,
                 const std::string &body, const std::vector<DecoderView> &decoders, double rate, DecoderChange &out,
                 Refusal &why) {
    using json = nlohmann::ordered_json;  // the body's fields in their order
    if (!OnlyParams(params, {}, why)) return false;
    // A prefix match, so "application/json; charset=utf-8" passes too.
    if (contentType.rfind("application/json", 0) != 0) return Refuse(why, 415, "the body must be application/json");
    if (body.size() > 1024) return Refuse(why, 400, "the body is too long (at most 1024 bytes)");
    out = DecoderChange{};
    double v;
    // With no decoders running, v >= 0 already reaches the size, so every number is refused and
    // the index below stays in range.
    if (!ParseNumber(decoder, v) || v != std::floor(v) || v < 0 || v >= static_cast<double>(decoders.size()))
        return Refuse(why, 400, "bad decoder '" + Shown(decoder, 16) + "' (" +
                                    (decoders.empty() ? "none runs" : "0.." + std::to_string(decoders.size() - 1)) + ")");
    out.index = static_cast<int>(v);
    const DecoderView &view = decoders[static_cast<size_t>(out.index)];
    // The false turns exceptions off: malformed JSON comes back as a discarded value, tested next.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Refuse(why, 400, "the body is not a JSON object");
    for (const auto &[key, value] : parsed.items()) {
        if (key == "centre_hz") {
            // Both tones, half the shift either side of the centre, must stay 100 Hz inside the
            // band. With shift 170 and rate 8000 the range is 185..3815. The upper end never
            // exceeds 20000, and a rate of 0 counts as a 20000 Hz band.
            const double low = 100 + view.shift / 2;
            const double high = std::min(20000.0, (rate > 0 ? rate / 2 : 20000.0) - view.shift / 2 - 100);
            if (!view.tunable) return Refuse(why, 400, view.family + " has no centre to tune");
            // The type test must come first, as get<double>() throws on a string or an object.
            if (!value.is_number() || !(value.get<double>() >= low && value.get<double>() <= high)) {
                char reason[128];
                std::snprintf(reason, sizeof reason, "bad centre_hz (a number %.0f..%.0f)", low, high);
                return Refuse(why, 400, reason);
            }
            out.centre = value.get<double>();
        } else if (key == "running") {
            if (!value.is_boolean()) return Refuse(why, 400, "bad running (true or false)");
            // Stored as 1 or 0; a field missing from the body keeps the default from
            // DecoderChange.
            out.running = value.get<bool>() ? 1 : 0;
        } else if (key == "inverted") {
            if (!view.invertible) return Refuse(why, 400, view.family + " has no inverted tones");
            if (!value.is_boolean()) return Refuse(why, 400, "bad inverted (true or false)");
            out.inverted = value.get<bool>() ? 1 : 0;
        } else {
            return Refuse(why, 400, "unknown field '" + Shown(key, 32) + "' (centre_hz, running, inverted)");
        }
    }
    return true;
}

}  // namespace tool::serve
