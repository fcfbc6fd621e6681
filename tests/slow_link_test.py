"""A session through quillet-relay on a slow link: the controller in a network
namespace of its own (tests/paced_link.py) reaches the relay and the host, in
another, over a link of 0.8, 2.4 or 8 Mbit/s each way with a 64 KiB drop-tail
queue, and only the relay's datagrams reach it, so no direct path forms. The host's two changing
1920 x 1080 monitors (quillet-xpattern), quillet-connect showing the first
and decoding it while it copies a folder of four 600,000-byte files copied on
the host's display (--list --fetch).

Checks, at each rate: all four files arrive equal to the host's and no
`fileError` is told; frames keep coming while the copy runs and after it,
and the session is still up `--after` seconds later. The frames per second
during and after the copy are printed.

    slow_link_test.py QUILLET RELAY CONNECT XPATTERN PEER [--rates 800,2400,8000] [--after S] [--direct]

--direct lets the host's punches in, so that the session moves to a direct
path over the same slow link (the benchmark's comparison). Needs root; the
test is reported as skipped without it.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import processes
from paced_link import PacedNamespace, ServerSide, why_not
from processes import (Controller, Failed, controller_args, host_code, host_folder, report_failure, same_tree,
                       start_agent, start_relay, start_xpattern, stop, wait_for)

PAIRING = "161803"
SKIPPED = 77
FILES, FILE_SIZE = 4, 600_000
# The host ends a session whose video goes unacknowledged for about 20 s.
AFTER = 30.0


def copy_files(peer, display, procs, folder):
    """x_clipboard_peer owning the display's clipboard with `folder`."""
    env = {**os.environ, "DISPLAY": display}
    p = subprocess.Popen([peer, "--own-files", folder], stdout=subprocess.PIPE, env=env, text=True)
    procs.append(p)
    if processes.json.loads(p.stdout.readline() or "{}").get("owned") is not True:
        raise Failed("x_clipboard_peer didn't take the clipboard")
    return p


def frames(c, since=0.0):
    """(time seen, frames decoded) of stream 0's lines seen from `since`."""
    with c.cond:
        return [(t, v["frames"]) for t, (k, v) in zip(c.times, c.lines) if k == "stream" and v["stream"] == 0
                and t >= since]


class TimedController(Controller):
    """quillet-connect whose lines are noted with when they were read."""

    def __init__(self, *args, **kw):
        self.times = []
        super().__init__(*args, **kw)

    def _read(self):
        for line in self.proc.stdout:
            kind, _, value = line.strip().partition(" ")
            with self.cond:
                self.times.append(time.monotonic())
                self.lines.append((kind, processes.json.loads(value) if value else None))
                self.cond.notify_all()


def longest_still(points, start, end):
    """The longest time within [start, end] over which no frame came."""
    longest, last_t, last_f = 0.0, start, None
    for t, f in points:
        if t < start or t > end:
            continue
        if last_f is not None and f > last_f:
            last_t = t
        longest = max(longest, t - last_t)
        last_f = f
    return longest


def one_rate(args, server, n, kbit, display, port, fingerprint, code, work, procs, direct):
    folder = os.path.join(work, f"copied-{kbit}", "folder")
    os.makedirs(folder)
    for i in range(FILES):
        with open(os.path.join(folder, f"file{i}.bin"), "wb") as out:
            out.write(os.urandom(FILE_SIZE))
    dest = os.path.join(work, f"fetched-{kbit}")
    ns = PacedNamespace(server, n, kbit, relay_only=None if direct else port)
    log = open(os.path.join(work, f"connect-{kbit}.log"), "w")
    try:
        server = f"{ns.outside}:{port}"
        connect = ns.command(args.connect, *controller_args(work, server, fingerprint, code)[:-1],
                             os.path.join(work, f"controller-{kbit}.key"), "--pairing", PAIRING, "--view", "0",
                             "--decode", "--list", "--fetch", dest)
        c = TimedController(connect[0], connect[1:], log)
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        if direct:
            wait_for(log.name, r"direct path established", limit=40.0)
        c.wait(lambda k, v: k == "stream" and v["frames"] > 5, "frames before the copy")
        peer = copy_files(args.peer, display, procs, folder)
        offer = c.event("clipboardFiles")
        began = time.monotonic()
        fetched = c.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "fetched", 300.0)
        ended = time.monotonic()
        time.sleep(args.after)
        with c.cond:
            errors = [v for k, v in c.lines if k == "event" and v["type"] == "fileError"]
            gone = [v for k, v in c.lines if k in ("disconnected", "closed") or
                    (k == "event" and v["type"] == "closed")]
        during = [p for p in frames(c, began) if p[0] <= ended]
        after = frames(c, ended)
        print(f"{kbit / 1000:.1f} Mbit/s{' direct' if direct else ''}: {FILES} files in {ended - began:.1f} s, "
              f"{rate(during):.1f} fps during the copy, {rate(after):.1f} fps in the {args.after:.0f} s after; "
              f"longest still {longest_still(frames(c), began, ended):.1f} s during, "
              f"{longest_still(frames(c), ended, time.monotonic()):.1f} s after", flush=True)
        if errors:
            raise Failed(f"at {kbit} kbit/s: fileError {errors}")
        if fetched["files"] != FILES or not same_tree(folder, os.path.join(dest, "folder")):
            raise Failed(f"at {kbit} kbit/s: fetched {fetched}, the copy differs from the host's folder")
        if gone:
            raise Failed(f"at {kbit} kbit/s: the session ended {gone}")
        # Frames keep coming: never still for half the time of the copy or
        # of the wait after it (the fault froze the picture for good).
        for what, start, end in (("during", began, ended), ("after", ended, time.monotonic())):
            still = longest_still(frames(c), start, end)
            if still > max(10.0, (end - start) / 2):
                raise Failed(f"at {kbit} kbit/s: no frame for {still:.1f} s {what} the copy")
        stop(peer)
        c.interrupt()
    finally:
        ns.close()


def rate(points):
    if len(points) < 2:
        return 0.0
    (t0, f0), (t1, f1) = points[0], points[-1]
    return (f1 - f0) / (t1 - t0) if t1 > t0 else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("relay")
    parser.add_argument("connect")
    parser.add_argument("xpattern")
    parser.add_argument("peer")
    parser.add_argument("--rates", default="800,2400,8000")
    parser.add_argument("--after", type=float, default=AFTER)
    parser.add_argument("--direct", action="store_true")
    args = parser.parse_args()
    reason = why_not()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="quillet-slow-")
    procs = []
    server = None
    try:
        display = start_xpattern(args.xpattern, procs, "--monitors", "2", "--size", "1920x1080", "--fps", "30")
        # The relay and the host in a namespace of their own, beside which
        # each link's client side is made.
        server = ServerSide()
        _, address, fingerprint = start_relay(server.command(args.relay), work, "0.0.0.0:0", procs)
        port = int(address.rsplit(":", 1)[1])
        program, _ = host_folder(args.program, work, f"127.0.0.1:{port}", fingerprint,
                                 f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display, launcher=server.command())
        code = host_code(agent_log)
        for n, kbit in enumerate(int(r) for r in args.rates.split(",")):
            one_rate(args, server, 71 + n, kbit, display, port, fingerprint, code, work, procs, args.direct)
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        names = ["agent.log", "relay.log"] + sorted(f for f in os.listdir(work) if f.startswith("connect-"))
        return report_failure(e, work, names)
    finally:
        for p in reversed(procs):
            stop(p)
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
