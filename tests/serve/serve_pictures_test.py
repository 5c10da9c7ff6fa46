"""`tarvik serve` with the picture families and the others, over HTTP: SSTV and fax
pictures are announced as they are drawn and served from memory as PNG (the same
bytes `tarvik decode -o` writes, and no file on the server), Morse and ALE messages
equal `tarvik decode --json`, the inverted option is validated and applied, and idle
connections cannot hold the server's threads."""
import os
import shutil
import socket
import tempfile
import time

from serve_common import DECODERS, Server, Stream, check, decode_json, run_tests, signal_file, until


def decoded_png(family, path):
    """The PNG `tarvik decode FAMILY FILE -o` writes, and its --json objects."""
    folder = tempfile.mkdtemp(prefix="serve_png_")
    try:
        out = os.path.join(folder, "picture.png")
        objects = decode_json(family, path, extra=["-o", out])
        with open(out, "rb") as f:
            return f.read(), objects
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def without_file(m):
    """A picture's record less what names its file, and less its place: the server
    hands a fax in two lines at a time, `tarvik decode` thirty, so the server sees a
    stop tone up to 15 s sooner."""
    m = dict(m)
    for key in ["file", "text"] + (["offset_s"] if m["family"] == "fax" else []):
        m.pop(key, None)
    return m


def check_picture_family(family, path, speed, width, height):
    want_png, want = decoded_png(family, path)
    check(len(want) == 1, "decode %s gives one picture: %s" % (family, want))
    folder = tempfile.mkdtemp(prefix="serve_cwd_")
    try:
        with Server([path, "--decoder", family, "--speed", str(speed)], cwd=folder) as s:
            stream = Stream(s)
            # Drawn: a picture being received is served as far as it goes.
            st = s.wait(lambda st: any(p["height"] > 0 for p in st["decoders"][0]["pictures"]), 120,
                        "a picture being drawn")
            drawing = st["decoders"][0]["pictures"][-1]
            status, kind, data = s.raw("/api/picture?decoder=0&id=%d" % drawing["id"])
            check(status == 200 and kind == "image/png" and data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG: %d %s" % (status, kind))
            s.wait(lambda st: st["finished"], 120, "the file to end")
            until(lambda: any(p["done"] for p in stream.pictures), 120, "the finished picture pushed")
            events = list(stream.pictures)
            growing = [p["height"] for p in events if not p["done"]]
            # (A fax is drawn from its first line until the phasing lines place it.)
            tail = growing[max([0] + [i for i in range(1, len(growing)) if growing[i] < growing[i - 1]]):]
            check(len(tail) >= 3 and tail == sorted(tail) and tail[-1] > tail[0],
                  "the picture grows as it is drawn: %s" % growing)
            done = [p for p in events if p["done"]]
            check(len(done) == 1 and done[0]["width"] == width and done[0]["height"] == height,
                  "one finished %dx%d picture: %s" % (width, height, done))
            check(len({p["id"] for p in events}) == 1, "one picture id: %s" % events)
            listed = s.state()["decoders"][0]["pictures"]
            check(listed == done, "kept and listed: %s" % listed)
            # The finished picture: the bytes `tarvik decode -o` writes, by id and as the latest.
            for query in ["decoder=0", "decoder=0&id=%d" % done[0]["id"]]:
                status, kind, data = s.raw("/api/picture?" + query)
                check(status == 200 and data == want_png, "%s: the decoded PNG (%d bytes, want %d)" %
                      (query, len(data), len(want_png)))
            got = s.get_json("/api/messages")["messages"]
            check([without_file(m) for m in got] == [without_file(m) for m in want],
                  "messages as decode --json: %s / %s" % (got, want))
            check(got[0].get("file") == "picture 1", "the message names the picture, no path: %s" % got[0])
            for query, status, reason in [
                    ("", 400, "decoder is required"), ("decoder=1", 400, "bad decoder"), ("decoder=x", 400, "bad decoder"),
                    ("decoder=0&id=0", 400, "bad id"), ("decoder=0&id=999", 404, "no such picture"),
                    ("decoder=0&path=/etc/passwd", 400, "unknown parameter 'path'")]:
                got_status, text = s.request("GET", "/api/picture?" + query)
                check(got_status == status and reason in text and text.count("\n") == 1,
                      "picture?%s: %d %r" % (query, got_status, text))
            stream.stopping = True
        check(os.listdir(folder) == [], "no file written by the server: %s" % os.listdir(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_sstv_picture_drawn_and_served():
    check_picture_family("sstv", signal_file("sstv"), 8, 320, 256)


def test_fax_picture_drawn_and_served():
    check_picture_family("fax", signal_file("fax"), 10, 1810, 60)


def test_morse_and_ale_messages_equal_decode_json():
    path = signal_file("families")
    with Server([path, "--decoder", "morse", "--decoder", "ale", "--speed", "10"]) as s:
        s.wait(lambda st: st["finished"], 120, "the file to end")
        until(lambda: len(s.get_json("/api/messages")["messages"]) >= 2, 120, "the two messages")
        for number, family in enumerate(["morse", "ale"]):
            want = decode_json(family, path, decoder=number)
            got = s.get_json("/api/messages?family=" + family)["messages"]
            check(len(want) == 1 and got == want, "%s: served %s, decode --json %s" % (family, got, want))
        ale = s.get_json("/api/messages?family=ale")["messages"][0]
        check((ale["kind"], ale["to"], ale["from"]) == ("call", "K1X", "ABCDEF"), "the ALE call: %s" % ale)
        check("CQ CQ DE TARVIK K" in s.get_json("/api/messages?family=morse")["messages"][0]["text"], "Morse text")


def test_inverted_option():
    with Server([signal_file(), "--speed", "4"] + DECODERS) as s:
        st = s.state()
        check([d["inverted"] for d in st["decoders"]] == [False, False, None], "who has the option: %s" % st)
        for number, body, reason in [(2, b'{"inverted":true}', "acars has no inverted tones"),
                                     (1, b'{"inverted":1}', "bad inverted"), (1, b'{"inverted":"yes"}', "bad inverted")]:
            status, text = s.request("POST", "/api/decoders/%d" % number, body,
                                     {"Content-Type": "application/json"})
            check(status == 400 and reason in text, "%s: %d %r" % (body, status, text))
        # NAVTEX with its tones the other way round hears nothing of the message;
        # DSC and ACARS go on.
        check(s.request("POST", "/api/decoders/1", {"inverted": True})[0] == 202, "inverted accepted")
        s.wait(lambda st: st["decoders"][1]["inverted"] is True, 60, "the option applied")
        st = s.wait(lambda st: st["finished"], 120, "the file to end")
        until(lambda: len(s.get_json("/api/messages")["messages"]) >= 2, 120, "the DSC and ACARS messages")
        families = [m["family"] for m in s.get_json("/api/messages")["messages"]]
        check(families == ["dsc", "acars"], "no NAVTEX message with inverted tones: %s" % families)
        check(s.request("POST", "/api/decoders/1", {"inverted": False})[0] == 202, "back")
        s.wait(lambda st: st["decoders"][1]["inverted"] is False, 60, "the option cleared")


def test_idle_connections_are_bounded():
    with Server([signal_file(), "--speed", "1"] + DECODERS) as s:
        stream = Stream(s)
        until(lambda: stream.rows > 0, 120, "the push stream")
        idle, opened = [], time.time()
        for _ in range(200):  # connections that never send a request
            c = socket.socket()
            c.settimeout(0.3)
            try:
                c.connect(("127.0.0.1", s.port))
            except OSError:
                pass  # past the server's waiting room the kernel's backlog is full too
            idle.append(c)
        rows = stream.rows
        print("200 idle connections in %.1f s" % (time.time() - opened))
        started = time.time()
        status, _ = s.request("GET", "/api/state")
        took = time.time() - started
        check(status == 200 and took < 12, "answered past 200 idle connections: %d in %.1f s" % (status, took))
        threads = s.threads()
        check(threads <= 64 + 32 + 16, "threads bounded: %d" % threads)
        # The first idle ones are closed by the server after its keep-alive timeout.
        closed = 0
        for c in idle[:50]:
            try:
                c.settimeout(10)
                closed += c.recv(1) == b""
            except OSError:
                pass
        check(closed >= 45, "idle connections closed by the server: %d of 50" % closed)
        for c in idle:
            c.close()
        # A keep-alive connection left idle after a request is closed in seconds.
        k = socket.create_connection(("127.0.0.1", s.port))
        k.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % s.port)
        k.settimeout(10)
        started, data = time.time(), b""
        while True:
            part = k.recv(65536)
            if not part:
                break
            data += part
        check(data.startswith(b"HTTP/1.1 200") and time.time() - started < 8,
              "the idle keep-alive connection closed after %.1f s" % (time.time() - started))
        k.close()
        check(stream.rows > rows and not stream.ended, "the push stream went on (%d -> %d rows)" % (rows, stream.rows))
        stream.stopping = True


if __name__ == "__main__":
    run_tests([test_sstv_picture_drawn_and_served, test_fax_picture_drawn_and_served,
               test_morse_and_ale_messages_equal_decode_json, test_inverted_option, test_idle_connections_are_bounded])
