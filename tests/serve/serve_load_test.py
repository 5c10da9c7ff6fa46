"""50 push clients on one `tarvik serve` for SECONDS (argument; 10 in make test, 60
under the label "long"), on loopback: every client gets every message in order, none
is dropped, and the server's resident memory stays flat."""
import math
import sys
import time

from serve_common import DECODERS, Server, Stream, check, run_tests, signal_file, until

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10
CLIENTS = 50
SPEED = 4
FILE_SECONDS = 26.6  # the test recording


def test_fifty_clients_keep_up():
    repeats = math.ceil(SECONDS * SPEED / FILE_SECONDS) + 1
    with Server([signal_file()] * repeats + ["--speed", str(SPEED), "--quiet"] + DECODERS) as s:
        clients = [Stream(s) for _ in range(CLIENTS)]
        s.wait(lambda st: st["clients"] == CLIENTS, 120, "%d clients" % CLIENTS)
        start = time.time()
        rows = [c.rows for c in clients]
        rss = []
        while time.time() - start < SECONDS:
            rss.append((time.time() - start, s.rss_kib()))
            time.sleep(0.5)
        # Rows while all were connected: at least ten to each (a slow machine takes longer
        # to draw them), and what was sent to one arrives at every other.
        start_rows = rows
        until(lambda: min(c.rows - r for c, r in zip(clients, start_rows)) >= 10, 120, "ten rows to every client")
        st = s.state()
        most = max(c.rows - r for c, r in zip(clients, start_rows))
        until(lambda: min(c.rows - r for c, r in zip(clients, start_rows)) >= 0.9 * most - 2, 120,
              "every client to get the rows the others got")
        served = s.get_json("/api/messages?limit=5000")["messages"]
        last = st["last_id"]
        until(lambda: all(len(c.ids) >= last for c in clients), 120, "every message to every client")
        check(last >= 1, "messages were decoded meanwhile: %d" % last)
        for i, c in enumerate(clients):
            check(c.error is None and not c.ended, "client %d: %s" % (i, c.error))
            check(c.notices == [], "client %d was dropped: %s" % (i, c.notices))
            got = c.ids[:last]
            check(got == list(range(1, last + 1)), "client %d lost messages: %s of 1..%d" % (i, c.ids, last))
            check(c.messages[:last] == served[:last], "client %d: the objects served" % i)
        check(st["dropped_clients"] == 0, "no client dropped")
        # Flat: after the first quarter (clients connected, buffers grown) the resident
        # size grows by less than 8 MiB.
        settled = [k for t, k in rss if t >= SECONDS / 4]
        growth = max(settled) - settled[0]
        print("rss KiB: start %d, after a quarter %d, max %d, end %d; %d messages to each of %d clients" %
              (rss[0][1], settled[0], max(settled), settled[-1], last, CLIENTS))
        if s.sanitized():
            print("a sanitizer build: resident memory not judged")
        else:
            check(growth < 8 * 1024, "resident memory grew by %d KiB" % growth)
        for c in clients:
            c.stopping = True


if __name__ == "__main__":
    run_tests([test_fifty_clients_keep_up])
