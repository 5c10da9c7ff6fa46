"""`tarvik serve` over HTTP without a browser: the messages equal what `tarvik decode
--json` prints, bad parameters get a 400 with one line, a client that stops reading
is dropped while decoding goes on, and listening beyond loopback needs a token."""
import json
import socket
import subprocess

from serve_common import (DECODERS, TARVIK, Server, Stream, check, decode_json, run_tests, signal_file, until)


def test_messages_equal_decode_json():
    path = signal_file()
    with Server([path, "--speed", "10"] + DECODERS) as s:
        stream = Stream(s)
        s.wait(lambda st: st["finished"], 120, "the file to end")
        until(lambda: len(stream.messages) >= 3, 120, "three messages pushed")
        everything = s.get_json("/api/messages")["messages"]
        check(len(everything) == 3, "three messages, not %s" % everything)
        for number, (family, centre) in enumerate([("dsc", 1700), ("navtex", 1000), ("acars", None)]):
            want = decode_json(family, path, centre, decoder=number)
            got = s.get_json("/api/messages?family=" + family)["messages"]
            check(len(want) == 1, "decode %s gives one message: %s" % (family, want))
            check(got == want, "%s: served %s, decode --json %s" % (family, got, want))
            pushed = [m for m in stream.messages if m["family"] == family]
            check(pushed == want, "%s pushed %s" % (family, pushed))
        check(stream.ids == sorted(stream.ids) and len(set(stream.ids)) == 3, "ids %s" % stream.ids)
        # since and limit: nothing after the last, one at a time from the start.
        last = s.get_json("/api/messages")["next"]
        check(s.get_json("/api/messages?since=%d" % last)["messages"] == [], "nothing after next")
        first = s.get_json("/api/messages?limit=1")
        check(len(first["messages"]) == 1 and first["messages"][0] == everything[0], "limit=1: %s" % first)
        rest = s.get_json("/api/messages?since=%d" % first["next"])["messages"]
        check(rest == everything[1:], "since=next gives the rest")
        # A reconnecting client gets what came after its last id.
        late = Stream(s, "/api/events?since=%d" % first["next"])
        until(lambda: len(late.messages) >= 2, 120, "the backlog pushed")
        check(late.messages == everything[1:], "backlog after since: %s" % late.messages)
        stream.stopping = late.stopping = True


def test_bad_parameters_get_400():
    with Server([signal_file(), "--speed", "2"] + DECODERS) as s:
        json_type = {"Content-Type": "application/json"}
        cases = [
            ("GET", "/api/messages?family=morse", None, {}, 400, "unknown family 'morse'"),
            ("GET", "/api/messages?family=", None, {}, 400, "unknown family"),
            ("GET", "/api/messages?since=-1", None, {}, 400, "bad since"),
            ("GET", "/api/messages?since=1.5", None, {}, 400, "bad since"),
            ("GET", "/api/messages?since=abc", None, {}, 400, "bad since"),
            ("GET", "/api/messages?limit=0", None, {}, 400, "bad limit"),
            ("GET", "/api/messages?limit=99999", None, {}, 400, "bad limit"),
            ("GET", "/api/messages?path=/etc/passwd", None, {}, 400, "unknown parameter 'path'"),
            ("GET", "/api/messages?family=" + "x" * 100, None, {}, 400, "too long"),
            ("GET", "/api/events?since=x", None, {}, 400, "bad since"),
            ("GET", "/api/messages?since=1&since=2", None, {}, 400, "given more than once"),
            ("GET", "/api/messages?since=5%00", None, {}, 400, "bad since '5%00'"),
            ("GET", "/api/messages?family=%0Adsc", None, {}, 400, "unknown family '%0Adsc'"),
            ("GET", "/api/picture?decoder=0&decoder=1", None, {}, 400, "given more than once"),
            ("GET", "/api/state", None, {"Host": "127.0.0.1.rebound.example.com:%d" % s.port}, 403, "loopback"),
            ("GET", "/api/state?file=a.wav", None, {}, 400, "unknown parameter 'file'"),
            ("POST", "/api/decoders/9", b'{"centre_hz":1500}', json_type, 400, "bad decoder '9'"),
            ("POST", "/api/decoders/-1", b'{"centre_hz":1500}', json_type, 400, "bad decoder"),
            ("POST", "/api/decoders/x", b'{"centre_hz":1500}', json_type, 400, "bad decoder"),
            ("POST", "/api/decoders/0", b'{"centre_hz":50}', json_type, 400, "bad centre_hz"),
            ("POST", "/api/decoders/0", b'{"centre_hz":30000}', json_type, 400, "bad centre_hz"),
            ("POST", "/api/decoders/0", b'{"centre_hz":"1500"}', json_type, 400, "bad centre_hz"),
            ("POST", "/api/decoders/0", b'{"centre_hz":null}', json_type, 400, "bad centre_hz"),
            ("POST", "/api/decoders/0", b'{"running":1}', json_type, 400, "bad running"),
            ("POST", "/api/decoders/0", b'{"file":"/dev/dsp"}', json_type, 400, "unknown field 'file'"),
            ("POST", "/api/decoders/0", b'{"device":3}', json_type, 400, "unknown field 'device'"),
            ("POST", "/api/decoders/0", b'[1500]', json_type, 400, "not a JSON object"),
            ("POST", "/api/decoders/0", b'{"centre_hz":15', json_type, 400, "not a JSON object"),
            ("POST", "/api/decoders/2", b'{"centre_hz":1500}', json_type, 400, "acars has no centre"),
            ("POST", "/api/decoders/0", b'{"centre_hz":1500}', {"Content-Type": "text/plain"}, 415, "application/json"),
            ("POST", "/api/decoders/0", b'{"centre_hz":1500}',
             {"Content-Type": "application/json", "Origin": "http://example.com"}, 403, "origin"),
            ("POST", "/api/decoders/0", b'{"centre_hz":1500}',
             {"Content-Type": "application/json", "Origin": "null"}, 403, "origin"),
            ("GET", "/api/state", None, {"Host": "rebound.example.com:%d" % s.port}, 403, "loopback"),
            ("GET", "/", None, {"Host": "rebound.example.com"}, 403, "loopback"),
            ("POST", "/api/decoders/0", b'{"centre_hz":1500,"pad":"' + b"x" * 2000 + b'"}', json_type, 400, "too long"),
        ]
        for method, path, body, headers, status, reason in cases:
            got, text = s.request(method, path, body=body, headers=headers)
            check(got == status, "%s %s: %d %r, wanted %d" % (method, path, got, text, status))
            check(reason in text, "%s %s: reason %r lacks %r" % (method, path, text, reason))
            check(text.count("\n") == 1 and text.endswith("\n"), "one line: %r" % text)
        # Nothing of these changed a decoder.
        st = s.state()
        check([d["centre_hz"] for d in st["decoders"]] == [1700.0, 1000.0, None], "centres %s" % st["decoders"])
        # The same origin and no origin (not a browser) may change state.
        own = {"Content-Type": "application/json", "Origin": s.url()}
        check(s.request("POST", "/api/decoders/0", {"centre_hz": 1650.5}, own)[0] == 202, "own origin")
        check(s.request("POST", "/api/decoders/1", {"running": False})[0] == 202, "no origin")
        st = s.wait(lambda st: st["decoders"][0]["centre_hz"] == 1650.5 and not st["decoders"][1]["running"], 60,
                    "the retune and the stop")
        check(st["decoders"][0]["tones_hz"] == [1565.5, 1735.5], "tones follow: %s" % st["decoders"][0])


def test_client_that_stops_reading_is_dropped():
    with Server([signal_file(), "--speed", "1", "--queue", "16"] + DECODERS) as s:
        good = Stream(s)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", s.port))
        stalled.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % s.port)
        st = s.wait(lambda st: st["dropped_clients"] >= 1, 120, "the stalled client to be dropped")
        before, rows = st["position_s"], good.rows
        after = s.wait(lambda st: st["position_s"] > before and good.rows > rows, 120, "decoding to go on")
        after = s.wait(lambda st: st["clients"] == 1, 120, "the dropped client to be gone")
        check(after["position_s"] > before, "decoding goes on: %s then %s" % (before, after["position_s"]))
        check(good.rows > rows and not good.ended, "the reading client still gets rows (%d -> %d)" % (rows, good.rows))
        check(good.notices == [], "no notice for the reading client")
        check(after["clients"] == 1, "the dropped client is gone: %d clients" % after["clients"])
        check("dropped" in s.stderr(), "the drop is said on stderr: %r" % s.stderr())
        s.wait(lambda st: st["finished"], 120, "the file to end")
        until(lambda: len(good.messages) >= 3, 120, "three messages pushed")
        check(len(good.messages) == 3, "the reading client got every message: %s" % good.messages)
        stalled.close()
        good.stopping = True


def test_beyond_loopback_needs_a_token():
    path = signal_file()
    r = subprocess.run([TARVIK, "serve", path, "--bind", "0.0.0.0"], capture_output=True, text=True, timeout=20)
    check(r.returncode == 2, "refused with status 2, not %d" % r.returncode)
    check("--token" in r.stderr and r.stderr.count("\n") == 1, "one line naming --token: %r" % r.stderr)
    r = subprocess.run([TARVIK, "serve", path, "--token", "short"], capture_output=True, text=True, timeout=20)
    check(r.returncode == 2 and "bad --token" in r.stderr, "a short token is refused: %r" % r.stderr)
    token = "s3cret-token"
    with Server([path, "--bind", "0.0.0.0", "--token", token, "--speed", "4"] + DECODERS) as s:
        for path_ in ["/", "/api/state", "/api/messages", "/api/events"]:
            status, text = s.request("GET", path_)
            check(status == 401 and "token" in text, "%s without the token: %d" % (path_, status))
            status, _ = s.request("GET", path_, headers={"Authorization": "Bearer wrong-token!"})
            check(status == 401, "%s with a wrong token: %d" % (path_, status))
        check(s.request("GET", "/", headers={"Authorization": "Bearer " + token})[0] == 200, "bearer token")
        check(s.request("GET", "/api/state?token=" + token)[0] == 200, "token in the query")
        check(s.request("POST", "/api/decoders/0", {"centre_hz": 1500})[0] == 401, "a change without the token")
        check(s.request("POST", "/api/decoders/0", {"centre_hz": 1500},
                        {"Authorization": "Bearer " + token})[0] == 202, "a change with it")
        stream = Stream(s, "/api/events?token=" + token)
        s.default_headers = {"Authorization": "Bearer " + token}
        s.wait(lambda st: st["finished"], 120, "the file to end")
        until(lambda: len(stream.messages) >= 2, 120, "messages pushed")
        check(len(stream.messages) >= 2, "the stream with the token: %s" % stream.messages)
        stream.stopping = True


def test_live_input_is_decoded():
    # The library's virtual input plays the file as a sound device would.
    path = signal_file("acars")
    want = decode_json("acars", path)
    check(len(want) == 1, "decode gives one message: %s" % want)
    with Server(["--live", "--device", "0", "--decoder", "acars", "--decoder", "dsc@1700"],
                env={"TARVIK_VIRTUAL_INPUT_WAV": path}) as s:
        st = s.wait(lambda st: st["last_id"] >= 1, 120, "a message from the live input")
        check(st["live"] and st["rate_hz"] == 48000, "live at 48,000 Hz: %s" % st)
        got = s.get_json("/api/messages?family=acars")["messages"]
        check(len(got) >= 1, "acars message: %s" % got)
        m = dict(got[0])
        check(m.pop("time", None) is not None, "live messages carry the time of day")
        w = dict(want[0])
        w.pop("time")
        w.pop("offset_s")
        check(m == w, "live %s, decode --json %s" % (m, w))
        check(s.get_json("/api/messages?family=dsc")["messages"] == [], "no DSC call in ACARS audio")


def test_command_line_is_checked():
    path = signal_file()
    cases = [
        ([], "usage: tarvik serve"),
        ([path, "--live"], "usage: tarvik serve"),
        ([path, "--device", "1"], "--device is for --live"),
        ([path, "--port", "0"], "bad --port"),
        ([path, "--port", "70000"], "bad --port"),
        ([path, "--speed", "0"], "bad --speed"),
        ([path, "--queue", "1"], "bad --queue"),
        ([path, "--span", "10"], "bad --span"),
        ([path, "--decoder", "nothing"], "unknown decoder 'nothing'"),
        ([path, "--decoder", "acars@1000"], "acars takes no centre"),
        ([path, "--decoder", "dsc@5"], "bad centre"),
        ([path, "--decoder", "dsc", "--decoder", "dsc@1000"], "one decoder of the dsc family"),
        ([path, "--decoder", "sitorb", "--decoder", "navtex"], "one decoder of the sitorb family"),
        (["no-such-file.wav"], "no-such-file.wav"),
    ]
    for args, first in cases:
        r = subprocess.run([TARVIK, "serve"] + args, capture_output=True, text=True, timeout=20)
        check(r.returncode in (1, 2), "%s: status %d" % (args, r.returncode))
        check(first in r.stderr and r.stderr.count("\n") == 1, "%s: %r lacks %r" % (args, r.stderr, first))


def test_page_is_served_whole():
    with Server([signal_file(), "--speed", "4"] + DECODERS) as s:
        status, page = s.request("GET", "/")
        check(status == 200, "page: %d" % status)
        for part in ['id="waterfall"', 'id="spectrum"', 'id="panels"', "EventSource"]:
            check(part in page, "the page has " + part)
        check("http://" not in page.replace("http://www.w3.org", "") and "https://" not in page,
              "the page fetches nothing from elsewhere")
        check(s.request("GET", "/nothing")[0] == 404, "unknown path")


if __name__ == "__main__":
    run_tests([test_messages_equal_decode_json, test_bad_parameters_get_400, test_client_that_stops_reading_is_dropped,
               test_beyond_loopback_needs_a_token, test_live_input_is_decoded, test_command_line_is_checked,
               test_page_is_served_whole])
