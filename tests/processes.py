"""What the process tests share: waiting for a log line, stopping a program,
starting quillet-relay on loopback, and reading quillet-connect's lines."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time


class Failed(Exception):
    pass


def report_failure(error, work, names=("agent.log", "connect.log", "relay.log")):
    """Prints why a process test failed with the end of each program's log;
    the test's exit status."""
    print(f"FAILED: {error}")
    for name in names:
        path = os.path.join(work, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f"--- {name}\n{f.read()[-6000:]}")
    print("0 passed, 1 failed")
    return 1


def wait_for(path, pattern, start=0, limit=30.0):
    """The first match of `pattern` in the file past offset `start`."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        with open(path, encoding="utf-8", errors="replace") as f:
            f.seek(start)
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.05)
    with open(path, encoding="utf-8", errors="replace") as f:
        raise Failed(f"no {pattern!r} in {path} within {limit} s:\n{f.read()}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_relay(relay, work, listen, procs):
    """quillet-relay (a path, or a command list ending with it) with its
    certificate and log in `work`: the process, its address and its
    fingerprint."""
    log = open(os.path.join(work, "relay.log"), "a")
    # A list runs the relay through a launcher (ip netns exec …).
    command = relay if isinstance(relay, list) else [relay]
    p = subprocess.Popen([*command, "--listen", listen, "--cert", os.path.join(work, "cert.pem"),
                          "--key", os.path.join(work, "key.pem")],
                         stdout=subprocess.PIPE, stderr=log, text=True)
    procs.append(p)
    out = p.stdout.readline() + p.stdout.readline()
    m = re.search(r"listening on (\S+)\nfingerprint ([0-9a-f]{64})", out)
    if not m:
        raise Failed(f"the relay did not start: {out!r}")
    return p, m.group(1), m.group(2)


def host_folder(program, work, address, fingerprint, extra=""):
    """A copy of the program in a folder of its own (it keeps config.toml beside
    itself), set to use the relay at `address`: the copy's path and its config."""
    folder = os.path.join(work, "host")
    os.mkdir(folder)
    copy = os.path.join(folder, "quillet")
    shutil.copy(program, copy)
    config = os.path.join(folder, "config.toml")
    with open(config, "w", encoding="utf-8") as f:
        f.write(f'server = "{address}"\nserver_fp = "{fingerprint}"\n{extra}')
    return copy, config


class Controller:
    """A running quillet-connect and the lines it printed, each `kind {json}`."""

    def __init__(self, program, args, log):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=log, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, value = line.strip().partition(" ")
            with self.cond:
                self.lines.append((kind, json.loads(value) if value else None))
                self.cond.notify_all()

    def wait(self, test, what, limit=30.0):
        """The first printed (kind, value) that `test` accepts."""
        with self.cond:
            found = self.cond.wait_for(lambda: next((l for l in self.lines if test(*l)), None), limit)
        if not found:
            raise Failed(f"quillet-connect printed no {what} within {limit} s: {self.lines}")
        return found[1]

    def event(self, type_):
        return self.wait(lambda k, v: k == "event" and v["type"] == type_, f"{type_} event")
