"""The end of remote control, with quillet --agent, quillet-relay,
quillet-connect and fake_logind (a logind of the test's own on a private
message bus, which the agent takes for the system bus) as processes.

While a controller is connected the agent holds logind's "sleep" and "idle"
inhibitors. When the controller leaves cleanly, the host ends the remote
control at once: it asks logind to lock its own session (lock_on_end is set),
sees the lock screen up, and lets both inhibitors go. Stopping the agent
during a second session locks the session again.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from processes import (Controller, Failed, controller_args, host_code, host_folder, report_failure, start_agent,
                       start_relay, stop, wait_for)

PROGRAM, RELAY, CONNECT, FAKE_LOGIND = sys.argv[1:5]
PAIRING = "314159"
WHY = "Quillet|Quillet: a remote session is active|block"


class Logind:
    """fake_logind and the lines it printed."""

    def __init__(self, log):
        self.proc = subprocess.Popen([FAKE_LOGIND], stdout=subprocess.PIPE, stderr=log, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("address "):
            raise Failed(f"fake_logind didn't start: {first!r}")
        self.address = first.split(" ", 1)[1].strip()
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def count(self, line):
        with self.cond:
            return self.lines.count(line)

    def wait(self, line, times=1, limit=15.0):
        with self.cond:
            if not self.cond.wait_for(lambda: self.lines.count(line) >= times, limit):
                raise Failed(f"fake_logind recorded {line!r} {self.lines.count(line)} times, not {times}: "
                             f"{self.lines}")


def main():
    work = tempfile.mkdtemp(prefix="quillet-ending-")
    procs = []
    try:
        logind = Logind(open(os.path.join(work, "logind.log"), "w"))
        procs.append(logind.proc)
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint,
                                 f'fixed_pairing_code = "{PAIRING}"\nlock_on_end = true\n')
        agent, agent_log = start_agent(program, work, procs, DBUS_SYSTEM_BUS_ADDRESS=logind.address)
        code = host_code(agent_log)
        connect_log = open(os.path.join(work, "connect.log"), "w")
        base = controller_args(work, address, fingerprint, code)

        def session(extra, times):
            offset = os.path.getsize(agent_log)
            c = Controller(CONNECT, base + extra, connect_log)
            procs.append(c.proc)
            outcome = c.connected()
            c.event("hello")
            wait_for(agent_log, r"the controller confirmed the handshake", offset)
            logind.wait(f"Inhibit sleep|{WHY}", times)
            logind.wait(f"Inhibit idle|{WHY}", times)
            return c, outcome

        # A clean leave ends the remote control at once and locks.
        c, outcome = session(["--pairing", PAIRING], 1)
        if logind.count("closed sleep") or logind.count("Lock c1"):
            raise Failed("the inhibitors went, or the session locked, while the controller was connected")
        offset = os.path.getsize(agent_log)
        c.interrupt(check=False)
        wait_for(agent_log, r"the remote control ended", offset)
        wait_for(agent_log, r"locking the screen", offset)
        logind.wait(f"GetSessionByPID {agent.pid}")
        logind.wait("Lock c1")
        logind.wait("closed sleep")
        logind.wait("closed idle")
        wait_for(agent_log, r"the display may turn off again", offset)

        # Stopping during a remote control locks too.
        c, _ = session(["--host-key", outcome["hostKey"]], 2)
        offset = os.path.getsize(agent_log)
        agent.send_signal(signal.SIGTERM)
        try:
            if agent.wait(timeout=20) != 0:
                raise Failed(f"the agent ended with {agent.returncode}")
        except subprocess.TimeoutExpired:
            raise Failed("the agent didn't stop within 20 s of SIGTERM")
        wait_for(agent_log, r"stopping with a remote control going on", offset)
        logind.wait("Lock c1", 2)
        with open(agent_log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "didn't show up" in text:
            raise Failed("the host didn't see the lock screen that logind reported")
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work, ("agent.log", "connect.log", "relay.log", "logind.log"))
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
