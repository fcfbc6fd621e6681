"""quillet-connect copying the host's files without --decode keeps its
session on a changing screen: quillet-xpattern draws on the host's display,
the host copies a folder there, and `quillet-connect --list --fetch DIR`
(asking for no view and decoding nothing) lists and copies it through
quillet-relay. The host ends a session whose video goes unacknowledged for
20 s; this one is still up, its video still coming, well past that, and
Ctrl-C ends it.
"""
import json
import os
import subprocess
import sys
import time

from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, same_tree, start_agent,
                       start_relay, start_xpattern, wait_for)

PROGRAM, RELAY, CONNECT, XPATTERN, PEER = sys.argv[1:6]
PAIRING = "161803"
# Past the host's bound on unacknowledged video (20 s, checked every 5 s).
HELD = 35.0


def make_folder(work):
    folder = os.path.join(work, "copied", "photos")
    os.makedirs(os.path.join(folder, "sub"))
    for name, size in (("a.bin", 1000), ("b.bin", 300_000), (os.path.join("sub", "c.bin"), 70_000)):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(os.urandom(size))
    return folder


def main():
    def body(work, procs):
        display = start_xpattern(XPATTERN, procs, "--monitors", "1", "--size", "640x480", "--fps", "30")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display)
        code = host_code(agent_log)

        fetched_dir = os.path.join(work, "fetched")
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--list", "--fetch", fetched_dir],
                       open(os.path.join(work, "connect.log"), "w"))
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        started = time.monotonic()
        offset = os.path.getsize(agent_log)

        folder = make_folder(work)
        env = {**os.environ, "DISPLAY": display}
        owner = subprocess.Popen([PEER, "--own-files", folder], stdout=subprocess.PIPE, env=env, text=True)
        procs.append(owner)
        if json.loads(owner.stdout.readline() or "{}").get("owned") is not True:
            raise Failed("x_clipboard_peer didn't take the host's clipboard")
        offer = c.event("clipboardFiles")
        c.wait(lambda k, v: k == "listing" and v["clip"] == offer["clip"], "listing")
        fetched = c.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "fetched", 60.0)
        if fetched["files"] != 3 or not same_tree(folder, os.path.join(fetched_dir, "photos")):
            raise Failed(f"fetched {fetched}: the copy differs from the host's folder")

        # Held past the host's bound, the video still coming at its end.
        time.sleep(max(0.0, HELD - (time.monotonic() - started)))

        def stats():
            return [v for k, v in c.lines if k == "event" and v["type"] == "stats"]
        with c.cond:
            closed = [v for k, v in c.lines if k == "event" and v["type"] == "closed"]
            before = stats()
        if closed or c.proc.poll() is not None:
            raise Failed(f"the session ended: {closed}")
        if not before or before[-1]["frames"] == 0:
            raise Failed(f"no video came: {before[-1:]}")
        with c.cond:
            if not c.cond.wait_for(lambda: len(stats()) > len(before) and stats()[-1]["frames"] > before[-1]["frames"],
                                   15.0):
                raise Failed(f"the video stopped at {before[-1]['frames']} frames: {stats()[-1]}")
            frames = stats()[-1]["frames"]
        with open(agent_log, encoding="utf-8", errors="replace") as log:
            log.seek(offset)
            if "session ended" in log.read():
                raise Failed("the host ended the session")

        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)
        print(f"1 passed, 0 failed (held {time.monotonic() - started:.0f} s, {frames} frames)")
        return 0

    return run_test("quillet-connect-fetch-", body)


if __name__ == "__main__":
    sys.exit(main())
