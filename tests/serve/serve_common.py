"""What the tests of `tarvik serve` share: the tool and the test recording (from the
environment CTest sets), a server on a free loopback port, HTTP requests and a
reader of the push stream."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

TARVIK = os.environ.get("TARVIK", "tarvik")
SERVE_SIGNAL = os.environ.get("SERVE_SIGNAL", "serve_signal")
ARTEFACTS = os.environ.get("SERVE_ARTEFACTS", tempfile.gettempdir())
DECODERS = ["--decoder", "dsc@1700", "--decoder", "navtex@1000", "--decoder", "acars"]


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def until(condition, seconds, what):
    """Waits for condition() to give a true value and returns it; the deadline is a
    hang check only."""
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        try:
            last = condition()
            if last:
                return last
        except Exception as e:  # (a browser's element not there yet)
            last = e
        time.sleep(0.2)
    raise AssertionError("waited %g s for %s (last: %r)" % (seconds, what, last))


_signals = {}


def signal_file(kind="all"):
    """The test recording (DSC call, NAVTEX message, ACARS block; "acars": the ACARS
    block alone), written once per run."""
    if kind not in _signals:
        folder = tempfile.mkdtemp(prefix="serve_test_")
        _signals[kind] = os.path.join(folder, "serve_signal_%s.wav" % kind)
        subprocess.run([SERVE_SIGNAL, _signals[kind]] + ([] if kind == "all" else [kind]), check=True,
                       stdout=subprocess.DEVNULL)
    return _signals[kind]


def _listens(pid, port):
    """Whether process pid holds a listening TCP socket on port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            pass
    if not inodes:
        return False
    try:
        links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        return False
    return any(link == "socket:[%s]" % inode for link in links for inode in inodes)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`tarvik serve` on a free loopback port; stopped with SIGTERM."""

    def __init__(self, args, port=None, host="127.0.0.1", env=None, cwd=None):
        self.host = host
        self.default_headers = {}  # sent with every request (a token)
        # A free port can be taken by another test before the server binds it: then
        # the server says so at once and another port is tried.
        for attempt in range(5):
            self.port = port or free_port()
            self.err = tempfile.TemporaryFile(mode="w+")
            self.proc = subprocess.Popen([TARVIK, "serve", "--port", str(self.port)] + args,
                                         stdout=subprocess.DEVNULL, stderr=self.err, cwd=cwd,
                                         env=dict(os.environ, **(env or {})))
            deadline = time.time() + 20
            while time.time() < deadline and self.proc.poll() is None:
                # Another test's server may hold the port: only our own listening
                # socket counts.
                if _listens(self.proc.pid, self.port):
                    return
                time.sleep(0.05)
            if self.proc.poll() is None:
                raise AssertionError("tarvik serve did not listen")
            if "cannot listen" not in self.stderr() or port:
                raise AssertionError("tarvik serve ended at once: " + self.stderr())
        raise AssertionError("no free port: " + self.stderr())

    def url(self, path=""):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def raw(self, path):
        """GET path: status, Content-Type and the body as bytes."""
        return self.exchange("GET", path)

    def threads(self):
        return self.status_field("Threads:")

    def exchange(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        h = dict(self.default_headers)
        h.update(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.getheader("Content-Type"), data

    def request(self, method, path, body=None, headers=None):
        status, _, data = self.exchange(method, path, body, headers)
        return status, data.decode("utf-8", "replace")

    def get_json(self, path, headers=None):
        status, data = self.request("GET", path, headers=headers)
        check(status == 200, "GET %s: %d %s" % (path, status, data))
        return json.loads(data)

    def state(self):
        return self.get_json("/api/state")

    def wait(self, condition, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            s = self.state()
            if condition(s):
                return s
            time.sleep(0.2)
        raise AssertionError("waited %g s for %s; state %s" % (seconds, what, json.dumps(self.state())))

    def status_field(self, name):
        """A number of the server's /proc status ("VmRSS:" in KiB, "Threads:")."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
        return 0

    def rss_kib(self):
        return self.status_field("VmRSS:")

    def sanitized(self):
        """A sanitizer build (its allocator holds freed memory back, so the resident
        size is no measure there)."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return any("libasan" in line or "libtsan" in line for line in f)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("tarvik serve did not stop on SIGTERM")
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, kind, *exc):
        code = self.stop()
        err = self.stderr()
        if kind is None:  # the test passed so far: the server must have ended cleanly too
            check("Sanitizer" not in err and "runtime error:" not in err, "sanitizer report:\n" + err[-4000:])
            check(code == 0, "tarvik serve ended with status %d:\n%s" % (code, err[-2000:]))


class Stream(threading.Thread):
    """Reads /api/events on its own thread: message objects with their ids, spectrum
    rows, notices, and whether the server ended the stream."""

    def __init__(self, server, path="/api/events"):
        super().__init__(daemon=True)
        self.server, self.path = server, path
        self.messages, self.ids, self.notices, self.pictures = [], [], [], []
        self.rows = 0
        self.states = 0
        self.ended = False
        self.error = None
        self.lock = threading.Lock()
        self.stopping = False
        self.start()

    def run(self):
        try:
            c = http.client.HTTPConnection(self.server.host, self.server.port, timeout=30)
            c.request("GET", self.path)
            r = c.getresponse()
            if r.status != 200:
                self.error = "status %d" % r.status
                return
            event, data, ident = "message", [], None
            while not self.stopping:
                line = r.readline()
                if not line:
                    break
                line = line.decode("utf-8").rstrip("\n")
                if line == "":
                    if data:
                        self.take(event, "\n".join(data), ident)
                    event, data, ident = "message", [], None
                elif line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line.startswith("id: "):
                    ident = int(line[4:])
            c.close()
        except Exception as e:  # the test reads what happened
            self.error = repr(e)
        finally:
            self.ended = True

    def take(self, event, data, ident):
        with self.lock:
            if event == "message":
                self.messages.append(json.loads(data))
                self.ids.append(ident)
            elif event == "spectrum":
                self.rows += 1
            elif event == "state":
                self.states += 1
            elif event == "picture":
                self.pictures.append(json.loads(data))
            elif event == "notice":
                self.notices.append(json.loads(data))


def decode_json(family, path, centre=None, decoder=0, extra=()):
    """What `tarvik decode FAMILY FILE --json` prints, as objects."""
    args = [TARVIK, "decode", family, path, "--json", "--quiet", "--decoder", str(decoder)] + list(extra)
    if centre:
        args += ["--centre", str(centre)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run_tests(tests):
    failed = 0
    for t in tests:
        try:
            t()
            print("PASS " + t.__name__)
        except Exception as e:
            failed += 1
            print("FAIL %s: %s" % (t.__name__, e))
    print("%d passed, %d failed" % (len(tests) - failed, failed))
    sys.exit(1 if failed else 0)
