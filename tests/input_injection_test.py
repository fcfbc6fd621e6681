"""The controller's keyboard and mouse drive the host's X server:
x_input_recorder runs an Xvfb with two 1920 x 1080 monitors and a window that
records its input, `quillet --agent` runs on that display, and
quillet-connect --demo-input, showing display 1 only, sends a move to a
quarter across and half down its stream, a left click, the key A and the
text "hello" through quillet-relay.

Checks: the recorder sees the pointer at (2400, 540), a left press and
release there, "a" pressed and released, then "hello" typed, every event
from the injector's XTest device; Ctrl-C ends both sides with no key or
button left down.
"""
import json
import os
import subprocess
import sys
import threading

from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent,
                       start_relay, wait_for)

PROGRAM, RELAY, CONNECT, RECORDER = sys.argv[1:5]
PAIRING = "271828"


class Recorder:
    """x_input_recorder and the events it printed."""

    def __init__(self):
        self.proc = subprocess.Popen([RECORDER, "--monitors", "2", "--size", "1920x1080"], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("display :"):
            raise Failed(f"x_input_recorder did not start: {line!r}")
        self.display = line.split(" ", 1)[1]
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                with self.cond:
                    self.events.append(json.loads(line))
                    self.cond.notify_all()

    def wait(self, test, what, limit=30.0):
        with self.cond:
            if not self.cond.wait_for(lambda: test(self.events), limit):
                raise Failed(f"the recorder saw no {what} within {limit} s: {self.events}")
            return list(self.events)


def typed(events):
    return "".join(e["text"] for e in events if e["type"] == "key" and e["down"])


def main():
    def body(work, procs):
        recorder = Recorder()
        procs.append(recorder.proc)
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, recorder.display)
        code = host_code(agent_log)

        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--demo-input", "--view", "1"],
                       open(os.path.join(work, "connect.log"), "w"))
        procs.append(c.proc)
        c.connected()
        c.wait(lambda k, v: k == "demo", "demo input")

        events = recorder.wait(lambda es: typed(es) == "ahello" and
                               sum(1 for e in es if e["type"] == "key" and not e["down"]) >= 6,
                               '"a" and "hello" typed')
        motions = [e for e in events if e["type"] == "motion"]
        if not motions or (motions[-1]["x"], motions[-1]["y"]) != (2400, 540):
            raise Failed(f"the pointer's moves: {motions}")
        buttons = [(e["button"], e["down"], e["x"], e["y"]) for e in events if e["type"] == "button"]
        if buttons != [(1, True, 2400, 540), (1, False, 2400, 540)]:
            raise Failed(f"the clicks: {buttons}")
        keys = [(e["keysym"], e["down"]) for e in events if e["type"] == "key"]
        if keys[:2] != [("a", True), ("a", False)]:
            raise Failed(f"the keys: {keys}")
        local = [e for e in events if not e["injected"]]
        if local:
            raise Failed(f"events not from the injector: {local}")

        offset = os.path.getsize(agent_log)
        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)
        with recorder.cond:
            held = {}
            for e in recorder.events:
                if e["type"] != "motion":
                    held[(e["type"], e.get("button"), e.get("keycode"))] = e["down"]
            down = [k for k, v in held.items() if v]
        if down:
            raise Failed(f"left down after the end: {down}")
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-input-", body)


if __name__ == "__main__":
    sys.exit(main())
