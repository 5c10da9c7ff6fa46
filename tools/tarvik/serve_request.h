// `tarvik serve`: the checks of what a request brings (its query parameters, the
// decoder in its path, a decoder change's JSON body, its Host, Origin and token),
// as functions of the request's parts and of what the server runs. The server's
// handlers call them; the tests and the fuzz target drive them without a server.
//
// A refusal is an HTTP status and one line of printable ASCII: whatever of the
// request it quotes is cut short and its other bytes are shown as %XX.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tool::serve {

// A query as the HTTP server decodes it (the same type as httplib::Params).
using Params = std::multimap<std::string, std::string>;

// A decoder's state as the page sees it; written by the decode thread.
struct DecoderView {
    std::string family;
    int number = 0;
    double centre = 0;  // 0: the family's default (unknown)
    double shift = 0;
    bool tunable = false;
    bool running = true;
    long messages = 0;
    bool invertible = false;  // has the option "inverted" and can be retuned
    bool inverted = false;
};

struct Refusal {
    int status = 0;
    std::string reason;  // one line, without its newline
};

// At most `limit` bytes of text, printable ASCII as it is and every other byte as %XX.
std::string Shown(const std::string &text, size_t limit);

// "localhost", "::1" and the addresses 127.x.x.x.
bool IsLoopback(const std::string &address);

// Who may ask: a loopback server answers only to a loopback Host name (a page of
// another site that rebinds its name to 127.0.0.1 is refused), and with a token
// set the request must bring it (Authorization: Bearer T, or ?token=T).
struct Access {
    std::string bind = "127.0.0.1";
    std::string token;
};
bool Admit(const Access &access, const std::string &host, const std::string &authorization, const Params &params,
           Refusal &why);

// Requests that change state: a browser's Origin (when there is one) must be this
// server itself.
bool SameOrigin(bool hasOrigin, const std::string &origin, const std::string &host, Refusal &why);

// Query parameters: only the named ones (and "token"), each at most 64 bytes and
// given once.
bool OnlyParams(const Params &params, std::initializer_list<const char *> known, Refusal &why);

// A whole number low..high, `fallback` when absent.
bool WholeParam(const Params &params, const char *name, long long low, long long high, long long fallback,
                long long &out, Refusal &why);

// GET /api/messages?family=F&since=N&limit=K
struct MessagesQuery {
    std::string family;  // empty: every family
    long long since = 0, limit = 1000;
};
bool ParseMessages(const Params &params, const std::vector<DecoderView> &decoders, MessagesQuery &out, Refusal &why);

// GET /api/state (no parameters).
bool ParseState(const Params &params, Refusal &why);

// GET /api/events?since=N; a reconnecting EventSource's Last-Event-ID (null when
// absent) takes the place of since when it is a whole number.
bool ParseEvents(const Params &params, const std::string *lastEventId, long long &since, Refusal &why);

// GET /api/picture?decoder=N[&id=K][&rows=R]: decoder N must run; id 0 is the latest.
struct PictureQuery {
    long long decoder = -1, id = 0;
};
bool ParsePicture(const Params &params, const std::vector<DecoderView> &decoders, int maxDecoders, PictureQuery &out,
                  Refusal &why);

// POST /api/decoders/N {"centre_hz": 1234.5, "running": true, "inverted": false}:
// what to change in decoder N (index into `decoders`), for an input at `rate` Hz.
struct DecoderChange {
    int index = -1;
    double centre = -1;  // below 0: unchanged
    int running = -1;    // -1 unchanged, 0 stop, 1 start
    int inverted = -1;   // -1 unchanged, 0 off, 1 on
};
bool ParseChange(const Params &params, const std::string &contentType, const std::string &decoder,
                 const std::string &body, const std::vector<DecoderView> &decoders, double rate, DecoderChange &out,
                 Refusal &why);

}  // namespace tool::serve
