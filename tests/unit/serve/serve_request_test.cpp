// The monitoring server's request checks: queries as the HTTP library decodes them
// (percent-encoding, '+', repeated and unknown keys, overlong values, bad numbers),
// the decoder in a path, a change's JSON body, Host, Origin and token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "tools/tarvik/serve_request.h"

namespace {

using namespace tool::serve;

// A raw query string ("since=5&limit=%31") decoded as the server decodes it.
Params Query(const std::string &raw) {
    // Decoding with the HTTP library's own parser, rather than building Params by hand, lets the
    // tables hold raw text: %31 reaches the checks as '1' and '+' as a space.
    Params p;
    httplib::detail::parse_query_text(raw, p);
    return p;
}

// Three decoders with different abilities, on which the expected refusals rest: 0 can be tuned but
// not inverted, 1 can do both, 2 neither. Each number equals its place in the vector, and the
// order is the one shown in the "running:" list of an unknown family's refusal.
std::vector<DecoderView> Running() {
    std::vector<DecoderView> d(3);
    d[0] = {.family = "dsc", .number = 0, .centre = 1700, .shift = 170, .tunable = true};
    d[1] = {.family = "navtex", .number = 1, .centre = 1000, .shift = 170, .tunable = true, .invertible = true};
    d[2] = {.family = "acars", .number = 2};
    return d;
}

// A refusal is one line of printable ASCII with the expected status and words.
void ExpectRefused(bool ok, const Refusal &why, int status, const std::string &words, const std::string &what) {
    // These are EXPECTs, not ASSERTs, so one wrong refusal reports its status, words and length
    // together and the table goes on to its next case.
    EXPECT_FALSE(ok) << what;
    EXPECT_EQ(why.status, status) << what << ": " << why.reason;
    EXPECT_NE(why.reason.find(words), std::string::npos) << what << ": '" << why.reason << "' lacks '" << words << "'";
    for (char c : why.reason)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << what << ": byte " << int(static_cast<unsigned char>(c)) << " in '"
                                           << why.reason << "'";
    // Holds even for a 100-byte key because the quoted part is cut first.
    EXPECT_LE(why.reason.size(), 200u) << what;
}

TEST(ServeRequest, MessagesQueriesTakenAsTheyMean) {
    // The empty query gives the defaults the other rows fall back on: no family, since 0 and limit
    // 1000.
    struct Case {
        const char *query;
        const char *family;
        long long since, limit;
    } cases[] = {
        {"", "", 0, 1000},
        {"family=dsc", "dsc", 0, 1000},
        {"since=12&limit=3", "", 12, 3},
        {"since=%31%32", "", 12, 1000},          // percent-encoded digits
        {"%73ince=7", "", 7, 1000},              // and an encoded key
        {"family=nav%74ex&limit=5000", "navtex", 0, 5000},
        {"since=9007199254740992", "", 1LL << 53, 1000},
        {"since=1e3", "", 1000, 1000},           // what the number parser takes
        {"since=5&since=5", "", 5, 1000},        // the same pair twice is one pair
        {"token=anything&since=2", "", 2, 1000},  // the token is Admit's
    };
    for (const Case &c : cases) {
        // A new query for each case, so a default cannot be a value left over from the row before.
        MessagesQuery q;
        Refusal why;
        ASSERT_TRUE(ParseMessages(Query(c.query), Running(), q, why)) << c.query << ": " << why.reason;
        EXPECT_EQ(q.family, c.family) << c.query;
        EXPECT_EQ(q.since, c.since) << c.query;
        EXPECT_EQ(q.limit, c.limit) << c.query;
    }
}

TEST(ServeRequest, BadMessagesQueriesAreRefusedInOneLine) {
    // The two sides of the length limit: 65 digits are refused for their length alone, while 64
    // are read as a number and refused for their value.
    const std::string long64(64, '1'), long65(65, '1');
    // The words are searched for within the reason, so a row may give just its beginning. The
    // upper limit of since is 2^53; the row above it uses 9007199254740994 because a double cannot
    // hold ...993, which would round to the limit itself and pass.
    struct Case {
        std::string query, words;
    } cases[] = {
        {"since=-1", "bad since '-1' (a whole number 0..9007199254740992)"},
        {"since=1.5", "bad since '1.5'"},
        {"since=abc", "bad since 'abc'"},
        {"since=", "bad since ''"},
        {"since=+5", "bad since ' 5'"},         // '+' is a space: no leading space
        {"since=5%20", "bad since '5 '"},       // nor a trailing one
        {"since=5%00", "bad since '5%00'"},     // a NUL after the number is not the end
        {"since=%0A5", "bad since '%0A5'"},     // a newline stays off the reply's one line
        {"since=inf", "bad since 'inf'"},
        {"since=nan", "bad since 'nan'"},
        {"since=1e400", "bad since '1e400'"},
        {"since=9007199254740994", "bad since"},
        {"limit=0", "bad limit '0' (a whole number 1..5000)"},
        {"limit=5001", "bad limit"},
        {"limit=99999", "bad limit"},
        {"since=" + long65, "parameter 'since' is too long (at most 64 bytes)"},
        {"since=" + long64, "bad since '" + long64 + "'"},  // 64 bytes are read (and too large)
        {"family=" + std::string(100, 'x'), "too long"},
        {"family=morse", "unknown family 'morse' (running: dsc, navtex, acars)"},
        {"family=", "unknown family ''"},
        {"family=DSC", "unknown family 'DSC'"},
        {"family=dsc%00", "unknown family 'dsc%00'"},
        {"family=%C3%A9" + std::string(40, 'y'), "unknown family '%C3%A9yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy'"},
        {"path=/etc/passwd", "unknown parameter 'path'"},
        {"Since=1", "unknown parameter 'Since'"},
        {"a%0Ab=1", "unknown parameter 'a%0Ab'"},
        {std::string(100, 'k') + "=1", "unknown parameter '" + std::string(32, 'k') + "'"},
        {"since=1&since=2", "parameter 'since' is given more than once"},
        {"limit=1&limit=1&limit=2", "parameter 'limit' is given more than once"},
        {"family=dsc&family=acars", "parameter 'family' is given more than once"},
    };
    for (const Case &c : cases) {
        MessagesQuery q;
        Refusal why;
        // ExpectRefused takes why by reference and reads it in its body, after the parser has run,
        // so the order in which the arguments are evaluated does not matter.
        ExpectRefused(ParseMessages(Query(c.query), Running(), q, why), why, 400, c.words, c.query);
    }
}

TEST(ServeRequest, StateEventsAndPictureQueries) {
    Refusal why;
    EXPECT_TRUE(ParseState(Query(""), why));
    // The token is let through here although a state query has no parameters of its own.
    EXPECT_TRUE(ParseState(Query("token=t"), why));
    ExpectRefused(ParseState(Query("file=a.wav"), why), why, 400, "unknown parameter 'file'", "state");

    // Events: since from the query, and a reconnecting client's Last-Event-ID over it
    // when that is a whole number.
    struct EventCase {
        const char *query;
        const char *lastId;  // null: no header
        long long since;
    } events[] = {{"", nullptr, 0},      {"since=4", nullptr, 4}, {"since=4", "9", 9},     {"", "12", 12},
                  {"since=4", "x", 4},   {"since=4", "-3", 4},    {"since=4", "2.5", 4},   {"since=4", "1e16", 4},
                  {"since=4", "", 4},    {"since=4", "7 ", 4}};
    for (const EventCase &c : events) {
        // Starts at a value no case expects, so the 0 of the first row must have been written by
        // the parser.
        long long since = -1;
        // A null pointer stands for a missing header and an empty string for an empty one; both
        // fall back to the query's since. An id that is unusable is passed over, not refused: 1e16
        // is above 2^53, so since=4 stays.
        const std::string id = c.lastId ? c.lastId : "";
        ASSERT_TRUE(ParseEvents(Query(c.query), c.lastId ? &id : nullptr, since, why)) << c.query << why.reason;
        EXPECT_EQ(since, c.since) << c.query << " / " << (c.lastId ? c.lastId : "none");
    }
    long long since;
    ExpectRefused(ParseEvents(Query("since=x"), nullptr, since, why), why, 400, "bad since 'x'", "events");
    ExpectRefused(ParseEvents(Query("limit=3"), nullptr, since, why), why, 400, "unknown parameter 'limit'", "events");

    // Without an id the result is 0, while an explicit id=0 is refused below, so 0 can stand for
    // "none given". The row with rows=640 checks that the parameter is accepted; its value is not
    // compared.
    struct PictureCase {
        const char *query;
        long long decoder, id;
    } pictures[] = {{"decoder=0", 0, 0}, {"decoder=2&id=17", 2, 17}, {"decoder=1&id=3&rows=640", 1, 3}};
    for (const PictureCase &c : pictures) {
        PictureQuery q;
        ASSERT_TRUE(ParsePicture(Query(c.query), Running(), 32, q, why)) << c.query << ": " << why.reason;
        EXPECT_EQ(q.decoder, c.decoder) << c.query;
        EXPECT_EQ(q.id, c.id) << c.query;
    }
    // A decoder number is checked twice. The 32 passed to ParsePicture bounds it to 0..31, so 32
    // fails on range; 3 is in range but fails because Running() has just 0 to 2.
    struct BadPicture {
        const char *query, *words;
    } bad[] = {{"", "decoder is required"},
               {"id=3", "decoder is required"},
               {"decoder=3", "bad decoder '3' (no such decoder)"},
               {"decoder=32", "bad decoder '32' (a whole number 0..31)"},
               {"decoder=-1", "bad decoder '-1'"},
               {"decoder=0&id=0", "bad id '0'"},
               {"decoder=0&rows=1048577", "bad rows"},
               {"decoder=0&decoder=1", "given more than once"},
               {"decoder=0&width=5", "unknown parameter 'width'"}};
    for (const BadPicture &c : bad) {
        PictureQuery q;
        ExpectRefused(ParsePicture(Query(c.query), Running(), 32, q, why), why, 400, c.words, c.query);
    }
}

TEST(ServeRequest, DecoderChanges) {
    const std::string json = "application/json";
    // Fields missing from the body come back as -1, which keeps "leave it alone" apart from false
    // (0) and true (1). An empty object is therefore a valid change that asks for nothing.
    struct Case {
        const char *decoder, *body;
        int index;
        double centre;
        int running, inverted;
    } cases[] = {
        {"0", R"({"centre_hz":1500})", 0, 1500, -1, -1},
        {"0", R"({"centre_hz":1650.5,"running":false})", 0, 1650.5, 0, -1},
        {"1", R"({"inverted":true,"running":true})", 1, -1, 1, 1},
        {"2", R"({"running":false})", 2, -1, 0, -1},
        {"1", R"({})", 1, -1, -1, -1},
        {"0", R"({"centre_hz":185})", 0, 185, -1, -1},    // 100 + shift / 2: the lowest
        {"0", R"({"centre_hz":5815})", 0, 5815, -1, -1},  // rate / 2 - shift / 2 - 100: the highest
    };
    for (const Case &c : cases) {
        DecoderChange r;
        Refusal why;
        // 12000 is the sample rate behind the centre limits. With a shift of 170 they are 100 + 85
        // = 185 and 6000 - 85 - 100 = 5815; the table below refuses 184 and 5816.
        ASSERT_TRUE(ParseChange({}, json, c.decoder, c.body, Running(), 12000, r, why)) << c.body << ": " << why.reason;
        EXPECT_EQ(r.index, c.index) << c.body;
        EXPECT_EQ(r.centre, c.centre) << c.body;
        EXPECT_EQ(r.running, c.running) << c.body;
        EXPECT_EQ(r.inverted, c.inverted) << c.body;
    }
    // The decoder is a std::string so that "1" followed by a NUL keeps both bytes; as a C string
    // it would end early and pass for decoder 1. The padded body is 8 + 1020 + 2 = 1030 bytes and
    // is refused for its length, not for its unknown field, so the size is checked first. The two
    // 415 rows carry a good body, which leaves the content type as the sole cause.
    struct Bad {
        std::string query, type, decoder, body;
        int status;
        const char *words;
    } bad[] = {
        {"", json, "9", R"({"centre_hz":1500})", 400, "bad decoder '9' (0..2)"},
        {"", json, "-1", R"({"centre_hz":1500})", 400, "bad decoder '-1'"},
        {"", json, "x", R"({"centre_hz":1500})", 400, "bad decoder 'x'"},
        {"", json, "0.5", R"({"centre_hz":1500})", 400, "bad decoder '0.5'"},
        {"", json, "0\n", R"({"centre_hz":1500})", 400, "bad decoder '0%0A'"},
        {"", json, std::string("1\0", 2), R"({"centre_hz":1500})", 400, "bad decoder '1%00'"},
        {"", json, "0", R"({"centre_hz":184})", 400, "bad centre_hz (a number 185..5815)"},
        {"", json, "0", R"({"centre_hz":5816})", 400, "bad centre_hz"},
        {"", json, "0", R"({"centre_hz":"1500"})", 400, "bad centre_hz"},
        {"", json, "0", R"({"centre_hz":null})", 400, "bad centre_hz"},
        {"", json, "0", R"({"centre_hz":1e999})", 400, "not a JSON object"},
        {"", json, "0", R"({"running":1})", 400, "bad running (true or false)"},
        {"", json, "0", R"({"inverted":true})", 400, "dsc has no inverted tones"},
        {"", json, "1", R"({"inverted":"yes"})", 400, "bad inverted"},
        {"", json, "2", R"({"centre_hz":1500})", 400, "acars has no centre to tune"},
        {"", json, "0", R"({"file":"/dev/dsp"})", 400, "unknown field 'file' (centre_hz, running, inverted)"},
        {"", json, "0", "{\"a\\nb\":1}", 400, "unknown field 'a%0Ab'"},
        {"", json, "0", R"({"centre_hz":1500,"device":3})", 400, "unknown field 'device'"},
        {"", json, "0", R"([1500])", 400, "not a JSON object"},
        {"", json, "0", R"({"centre_hz":15)", 400, "not a JSON object"},
        {"", json, "0", "", 400, "not a JSON object"},
        {"", json, "0", "{\"pad\":\"" + std::string(1020, 'x') + "\"}", 400, "too long (at most 1024 bytes)"},
        {"", "text/plain", "0", R"({"centre_hz":1500})", 415, "application/json"},
        {"", "", "0", R"({"centre_hz":1500})", 415, "application/json"},
        {"centre_hz=1500", json, "0", R"({})", 400, "unknown parameter 'centre_hz'"},
    };
    for (const Bad &c : bad) {
        DecoderChange r;
        Refusal why;
        ExpectRefused(ParseChange(Query(c.query), c.type, c.decoder, c.body, Running(), 12000, r, why), why, c.status,
                      c.words, c.body);
    }
}

TEST(ServeRequest, HostOriginAndToken) {
    // The two ways in. Without a token the Host header must name this machine, else 403. With one,
    // any Host will do but the token must match, else 401.
    const Access open{}, guarded{"0.0.0.0", "s3cret-token"};
    struct Case {
        // A reference, so open and guarded have to be declared before the table and outlive it.
        const Access &access;
        std::string host, authorization, query;
        int status;  // 0: admitted
    } cases[] = {
        {open, "127.0.0.1:8073", "", "", 0},
        {open, "localhost", "", "", 0},
        {open, "LOCALHOST:80", "", "", 0},
        {open, "[::1]:8073", "", "", 0},
        {open, "127.9.9.9", "", "", 0},
        {open, "rebound.example.com:8073", "", "", 403},
        {open, "", "", "", 403},
        {open, "[", "", "", 403},
        {open, "[::1", "", "", 0},
        {open, "127.0.0.1.example.com", "", "", 403},  // a name, anyone's, that only starts like one
        {open, "127.evil.example", "", "", 403},
        {open, "127.0.0.1:8073:1", "", "", 0},
        {guarded, "example.org", "Bearer s3cret-token", "", 0},
        {guarded, "example.org", "", "token=s3cret-token", 0},
        {guarded, "example.org", "", "token=s3cret%2Dtoken", 0},
        {guarded, "example.org", "", "", 401},
        {guarded, "example.org", "Bearer s3cret-tokeN", "", 401},
        {guarded, "example.org", "Bearer s3cret-token ", "", 401},
        {guarded, "example.org", "Basic s3cret-token", "", 401},
        {guarded, "example.org", "bearer s3cret-token", "", 401},
        {guarded, "example.org", "Bearer wrong", "token=s3cret-token", 401},  // the header is what counts
    };
    for (const Case &c : cases) {
        Refusal why;
        // Host is judged by its text alone: a foreign name can be made to resolve to a loopback
        // address, so names such as 127.evil.example must fail although they begin like one. A
        // token in the query counts when there is no Authorization header, and is compared after
        // percent-decoding, so %2D matches '-'.
        const bool ok = Admit(c.access, c.host, c.authorization, Query(c.query), why);
        const std::string what = c.host + " / " + c.authorization + " / " + c.query;
        if (c.status == 0) {
            EXPECT_TRUE(ok) << what << ": " << why.reason;
        } else {
            ExpectRefused(ok, why, c.status, c.status == 401 ? "bearer token" : "loopback", what);
        }
    }
    Refusal why;
    // The first argument says whether an Origin header came at all; without one the change is
    // allowed.
    EXPECT_TRUE(SameOrigin(false, "", "127.0.0.1:8073", why));
    EXPECT_TRUE(SameOrigin(true, "http://127.0.0.1:8073", "127.0.0.1:8073", why));
    // Scheme and host are compared without regard to case.
    EXPECT_TRUE(SameOrigin(true, "HTTP://LocalHost:8073", "localhost:8073", why));
    ExpectRefused(SameOrigin(true, "http://example.com", "127.0.0.1:8073", why), why, 403,
                  "origin 'http://example.com' may not change", "origin");
    // Browsers send the literal text "null" for an origin they will not name; it counts as a
    // foreign origin, not as a missing header.
    ExpectRefused(SameOrigin(true, "null", "127.0.0.1:8073", why), why, 403, "origin 'null'", "null origin");
    ExpectRefused(SameOrigin(true, "http://a\r\nb", "127.0.0.1:8073", why), why, 403, "origin 'http://a%0D%0Ab'",
                  "origin with a line break");
    // Same host, but port 8073 against 8074: the port is part of the origin.
    ExpectRefused(SameOrigin(true, "http://127.0.0.1:8073", "127.0.0.1:8074", why), why, 403, "origin", "other port");
}

TEST(ServeRequest, ShownKeepsPrintableAsciiAndCuts) {
    EXPECT_EQ(Shown("abc 'x'", 64), "abc 'x'");
    // The cut drops the rest without a mark or an ellipsis.
    EXPECT_EQ(Shown("abcdef", 3), "abc");
    // The explicit length 6 keeps the bytes after the NUL, where a plain literal would stop at
    // "a". Four of the six bytes become three characters each, so the result is 14 long: output
    // can be longer than input.
    EXPECT_EQ(Shown(std::string("a\0b\n\x7f\xff", 6), 64), "a%00b%0A%7F%FF");
    EXPECT_EQ(Shown("", 5), "");
}

}  // namespace
