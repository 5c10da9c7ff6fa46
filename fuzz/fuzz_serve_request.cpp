// Fuzz target: the monitoring server's request checks. Input: a selector byte, then
// lines: the raw query (decoded by cpp-httplib as the server decodes it), the Host
// header, one more header or path part (Last-Event-ID, the decoder in a change's
// path, the Origin, the Authorization), and the rest as the body. Whatever comes
// in, a request is either refused in one short line of printable ASCII, or taken
// with every value inside what the server handles.
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tarvik/serve_request.h"

using namespace tool::serve;

namespace {

// A trap ends the process in every build type, whereas assert would vanish under NDEBUG.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The reason must be 1 to 300 bytes within 0x20..0x7E. A byte of 0x80 or more fails whether char
// is signed (negative) or unsigned (above 0x7E), and so do CR and LF.
void CheckRefusal(const Refusal &why, std::initializer_list<int> statuses) {
    Check(std::find(statuses.begin(), statuses.end(), why.status) != statuses.end());
    Check(!why.reason.empty() && why.reason.size() <= 300);
    for (char c : why.reason) Check(c >= 0x20 && c < 0x7F);
}

// What every query that passed its checks holds: known keys, each once, short values.
void CheckTaken(const Params &params, std::initializer_list<const char *> known) {
    for (const auto &param : params) {
        const std::string &name = param.first, &value = param.second;
        // The token may accompany any request, so it is exempt from the key list, the length limit
        // and the once-only rule.
        if (name == "token") continue;
        Check(std::any_of(known.begin(), known.end(), [&](const char *k) { return name == k; }));
        Check(value.size() <= 64 && params.count(name) == 1);
    }
}

// Moves the caller's position past the newline. Without one it takes the rest and leaves at equal
// to end, so later calls give empty strings: "a\nb" yields "a", "b", then "".
std::string Line(const uint8_t *&at, const uint8_t *end) {
    const uint8_t *nl = std::find(at, end, '\n');
    std::string line(at, nl);
    at = nl == end ? end : nl + 1;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Bits 0..2 pick the check, bit 3 a variant of it, bits 4..5 the rate and bits 6..7 the
    // decoder list: 0x40 empties the list, 0xC0 keeps only the first entry.
    const uint8_t select = data[0];
    const uint8_t *at = data + 1, *end = data + size;
    // Declarators are initialised left to right, so the three calls take successive lines.
    const std::string query = Line(at, end), host = Line(at, end), extra = Line(at, end);
    const std::string body(at, end);
    Params params;
    httplib::detail::parse_query_text(query, params);

    std::vector<DecoderView> decoders(3);
    decoders[0] = {.family = "dsc", .number = 0, .centre = 1700, .shift = 170, .tunable = true};
    decoders[1] = {.family = "navtex", .number = 1, .centre = 1000, .shift = 170, .tunable = true, .invertible = true};
    decoders[2] = {.family = "acars", .number = 2};
    if (select & 0x40) decoders.resize(select & 0x80 ? 1 : 0);  // fewer decoders, none at all
    static const double kRates[] = {0, 8000, 12000, 48000};
    const double rate = kRates[(select >> 4) & 3];

    Refusal why;
    switch (select % 8) {
    case 0: {
        MessagesQuery q;
        // The comma discards CheckRefusal's void result, so a refusal is checked and the target
        // still returns 0.
        if (!ParseMessages(params, decoders, q, why)) return CheckRefusal(why, {400}), 0;
        CheckTaken(params, {"family", "since", "limit"});
        Check(q.family.empty() || std::any_of(decoders.begin(), decoders.end(),
                                              [&](const DecoderView &v) { return v.family == q.family; }));
        Check(q.since >= 0 && q.since <= (1LL << 53) && q.limit >= 1 && q.limit <= 5000);
        break;
    }
    case 1: {
        // Starts outside the accepted range, so a parser that succeeds without setting it traps
        // below.
        long long since = -1;
        const bool header = select & 8;
        if (!ParseEvents(params, header ? &extra : nullptr, since, why)) return CheckRefusal(why, {400}), 0;
        CheckTaken(params, {"since"});
        Check(since >= 0 && since < 9e15);
        break;
    }
    case 2: {
        PictureQuery q;
        if (!ParsePicture(params, decoders, 32, q, why)) return CheckRefusal(why, {400}), 0;
        CheckTaken(params, {"decoder", "id", "rows"});
        // any_of is false for an empty list, so with no decoders every picture request has to be
        // refused.
        Check(std::any_of(decoders.begin(), decoders.end(), [&](const DecoderView &v) { return v.number == q.decoder; }));
        Check(q.id >= 0 && q.id <= (1LL << 53));
        break;
    }
    case 3:
        if (!ParseState(params, why)) return CheckRefusal(why, {400}), 0;
        CheckTaken(params, {});
        break;
    case 4:
    case 5: {
        DecoderChange r;
        // The fixed type lets inputs get past the content type to the body; bit 3 tries arbitrary
        // types instead.
        const std::string type = select & 8 ? host : "application/json";
        if (!ParseChange(params, type, extra, body, decoders, rate, r, why)) return CheckRefusal(why, {400, 415}), 0;
        CheckTaken(params, {});
        // The index is proven in range here, before it is used to subscript the list.
        Check(body.size() <= 1024 && r.index >= 0 && static_cast<size_t>(r.index) < decoders.size());
        const DecoderView &v = decoders[static_cast<size_t>(r.index)];
        if (r.centre != -1) {
            Check(v.tunable && std::isfinite(r.centre) && r.centre >= 100 + v.shift / 2 && r.centre <= 20000);
            // With shift 170 and rate 8000 the centre must lie in 185..3815 (4000 - 85 - 100). At
            // 48000 the 20000 limit is the tighter one, and rate 0 sets no upper bound of its own.
            Check(rate <= 0 || r.centre <= rate / 2 - v.shift / 2 - 100);
        }
        Check(r.running >= -1 && r.running <= 1 && r.inverted >= -1 && r.inverted <= 1);
        Check(r.inverted == -1 || v.invertible);
        break;
    }
    case 6: {
        Access access;
        if (select & 8) access = {"0.0.0.0", "s3cret-token"};
        if (!Admit(access, host, extra, params, why)) return CheckRefusal(why, {401, 403}), 0;
        if (!access.token.empty()) {
            const auto t = params.find("token");
            // A Bearer header takes precedence: if it carries a wrong token, a correct one in the
            // query must not admit the request.
            Check(extra == "Bearer " + access.token || (extra.rfind("Bearer ", 0) != 0 && t != params.end() &&
                                                       t->second == access.token));
        }
        break;
    }
    default:
        if (!SameOrigin(select & 8, extra, host, why)) return CheckRefusal(why, {403}), 0;
        break;
    }
    return 0;
}
