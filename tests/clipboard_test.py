"""Clipboard text crosses between a host and quillet-connect through
quillet-relay, each side on an Xvfb of its own, with other programs (the
tests' x_clipboard_peer) copying there and watching each owner change.

Text copied on the host's display is on the controller display's clipboard,
and the other way; nothing comes back to the side it came from; texts at the
size limit cross; Ctrl-C ends both sides.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from processes import (Controller, Failed, controller_args, host_code, host_folder, report_failure, start_agent,
                       start_relay, start_xvfb, stop, wait_for)

PROGRAM, RELAY, CONNECT, PEER = sys.argv[1:5]
PAIRING = "271828"
LIMIT = 1048576


class Watcher:
    """x_clipboard_peer --watch on a display: each owner change and its text."""

    def __init__(self, display, procs):
        env = {**os.environ, "DISPLAY": display}
        self.proc = subprocess.Popen([PEER, "--watch"], stdout=subprocess.PIPE, env=env, text=True)
        procs.append(self.proc)
        self.changes = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.changes.append(json.loads(line))
                self.cond.notify_all()

    def wait_text(self, text, what, limit=30.0):
        """The index of the first change whose text is `text`."""
        def found():
            return next((i for i, c in enumerate(self.changes) if c["text"] == text), None)
        with self.cond:
            if not self.cond.wait_for(lambda: found() is not None, limit):
                shown = [(c["owner"], (c["text"] or "")[:40]) for c in self.changes]
                raise Failed(f"{what} within {limit} s; changes seen: {shown}")
            return found()

    def count(self):
        with self.cond:
            return len(self.changes)


def copy(display, procs, *args):
    """x_clipboard_peer owning the display's clipboard with `args`, once it owns it."""
    env = {**os.environ, "DISPLAY": display}
    p = subprocess.Popen([PEER, *args], stdout=subprocess.PIPE, env=env, text=True)
    procs.append(p)
    if json.loads(p.stdout.readline() or "{}").get("owned") is not True:
        raise Failed(f"x_clipboard_peer {args[0]} didn't take the clipboard")
    return p


def main():
    work = tempfile.mkdtemp(prefix="quillet-clipboard-")
    procs = []
    try:
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        host_watch = Watcher(host_display, procs)
        controller_watch = Watcher(controller_display, procs)
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display=host_display)
        code = host_code(agent_log)

        os.environ["DISPLAY"] = controller_display
        connect_log = open(os.path.join(work, "connect.log"), "w")
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) + ["--pairing", PAIRING,
                                                                                  "--clipboard"], connect_log)
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        offset = os.path.getsize(agent_log)

        # 1. From the host's display to the controller's.
        text = "héllo 中文 😀"
        copy(host_display, procs, "--own-text", text)
        controller_watch.wait_text(text, "the host's text didn't reach the controller's display")

        # 2. From the controller's display to the host's, and nothing back.
        back = "from the controller"
        copy(controller_display, procs, "--own-text", back)
        host_watch.wait_text(back, "the controller's text didn't reach the host's display")
        seen = controller_watch.count()
        time.sleep(2)
        if controller_watch.count() != seen:
            raise Failed(f"the controller's display changed owner again: {controller_watch.changes[seen:]}")

        # 3. Texts at the size limit, both ways, the owners answering by INCR.
        for display, watch, mark in ((host_display, controller_watch, "h"), (controller_display, host_watch, "c")):
            big = (mark + "0123456789abcdef" * (LIMIT // 16))[:LIMIT]
            path = os.path.join(work, f"big-{mark}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(big)
            copy(display, procs, "--own-text-file", path, "--incr-chunk", "65536")
            watch.wait_text(big, f"a text of {LIMIT} bytes didn't cross from the {mark} side")

        # 4. Ctrl-C ends both sides.
        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work)
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
