"""`scripts/run` and `scripts/run sorvel` stop everything they started when a
signal comes in the middle of their start-up: Ctrl-C (SIGINT to the process
group) 2 s after the host's code, SIGTERM to the script alone and a closed
terminal (SIGHUP to the group) while a long start-up step runs. The scripts
run from a tree of their own whose programs are small stand-ins that note
their process ids: the console page's driver ends by itself on SIGINT, as
the real one does, and the tour takes a minute. Each scenario passes when
the script ends within 20 s, every stand-in is gone and the relay's port
127.0.0.1:4433 is free again. The launcher's stand-ins are signalled once
both its screenshot loop and its tour have a screenshot under way, which
takes until the signal: what a loop or a step started ends with it.

With `--late-files SHIM` (tests/late_files.c) every scenario runs with the
creation of the programs' *.out files under build/run held back 500 ms, as a
loaded machine may hold a background program's start: the scripts must not
read such a file before it exists."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from processes import alive

# [--late-files SHIM] [TREE]: the shim that holds back the creation of the
# programs' output files, if any, and the tree whose scripts are tried (this
# one, or the one named).
ARGS = sys.argv[1:]
LATE_FILES = None
if ARGS[:1] == ["--late-files"]:
    LATE_FILES, ARGS = os.path.abspath(ARGS[1]), ARGS[2:]
SOURCE = ARGS[0] if ARGS else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# One program for every stand-in; what it does goes by its name.
STAND_IN = r'''#!/usr/bin/python3
import json, os, signal, socket, subprocess, sys, time
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(os.environ["STAND_IN_LOG"], "a") as log:
    log.write(f"{os.getpid()} {name} {' '.join(args)}\n")

def out(line):
    print(line, flush=True)

def hold(seconds=3600):
    # Until SIGTERM, as the programs it stands for; SIGINT as the script left it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    time.sleep(seconds)
    sys.exit(0)

def arg(flag):
    return args[args.index(flag) + 1]

if name in ("setup", "build", "pactl"):
    sys.exit(1 if name == "pactl" else 0)
if name == "quillet-relay":
    if "--print-fingerprint" in args:
        out("ab" * 32)
        sys.exit(0)
    if os.environ.get("STAND_IN_PORT"):
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind(("127.0.0.1", 4433))
    hold()
if name == "quillet":
    if "--agent" in args:
        out("INFO host connected to the server code=123456789")
        hold()
    if "--version" in args:
        out("quillet (stand-in)")
    sys.exit(0)
if name == "quillet-xpattern":
    out("display :99")
    hold()
if name == "x_clipboard_peer":
    if "--watch" in args:
        out(json.dumps({"text": "sent by the controller"}))
        out(json.dumps({"text": None, "files": [os.environ["STAND_IN_PASTED"]]}))
    hold()
if name == "quillet-connect":
    print('event {"type":"hello"}', file=sys.stderr, flush=True)
    print('event {"type":"clipboard"}', file=sys.stderr, flush=True)
    hold()
if name == "quillet-console":
    with open(arg("--url-file"), "w") as f:
        f.write("ws://127.0.0.1:1/secret\n")
    out("page http://127.0.0.1:1/")
    hold()
if name == "node":
    # The console page's driver: Ctrl-C ends its run, which then exits 0.
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    hold(60)
if name == "pulse_server.py":
    out("ready")
    hold()
if name == "Xvfb":
    os.write(int(arg("-displayfd")), b"99\n")
    hold()
if name == "demo_content.py":
    os.makedirs(os.path.join(args[0], "launcher"), exist_ok=True)
    sys.exit(0)
if name == "content_server.py":
    out("listening on 127.0.0.1:8611")
    hold()
if name == "launcher_tour.py":
    # Its screenshots are programs of its own.
    subprocess.Popen([arg("--xshot"), os.path.join(arg("--shots"), "tour.png")])
    hold(60)
if name in ("sorvel", "Sorvel", "xshot"):
    hold()
sys.exit(1)
'''

PROGRAMS = ["scripts/setup", "scripts/build", "build/tools/relay/quillet-relay", "build/quillet/app/quillet",
            "build/tools/xpattern/quillet-xpattern", "build/tests/x_clipboard_peer",
            "build/tools/connect/quillet-connect", "build/tools/console/quillet-console",
            "tests/pulse_server.py", "bin/node", "bin/pactl", "bin/Xvfb", "build/tools/xshot/xshot",
            "build/sorvel/sorvel", "sorvel/testing/demo_content.py", "sorvel/testing/content_server.py",
            "sorvel/testing/launcher_tour.py"]


class Failed(Exception):
    pass


def make_tree(top):
    for script in ("run", "run-sorvel", "connect_lines.py"):
        os.makedirs(os.path.join(top, "scripts"), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, "scripts", script), os.path.join(top, "scripts", script))
    for path in PROGRAMS:
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(STAND_IN)
        os.chmod(full, 0o755)
    state = os.path.join(top, "build", "run")
    # The demo folders, made: they are made once, and take a while.
    for made in ("host-files", "controller-files"):
        os.makedirs(os.path.join(state, made), exist_ok=True)
        open(os.path.join(state, made, ".made"), "w").close()
    pasted = os.path.join(top, "mnt", "pasted-1", "0a", "notes")
    os.makedirs(pasted)
    with open(os.path.join(pasted, "a.txt"), "w") as f:
        f.write("pasted\n")
    return pasted


def stand_ins(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [(int(line.split()[0]), line.split()[1]) for line in f if line.strip()]


def port_free():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 4433))
        return True
    except OSError:
        return False
    finally:
        s.close()


def scenario(top, what, args, wait_for, delay, sig, to_group, port=False, sigint_ignored=False, started=()):
    """Starts the script, sends `sig` `delay` s after a line with `wait_for`
    once each stand-in named in `started` runs (a name twice: two of them),
    and checks that everything ends (and the port is free when the relay's
    stand-in took it). Started with SIGINT ignored, as a shell without job
    control starts a command in the background. Raises Failed."""
    pasted = make_tree(top)
    log = os.path.join(top, "stand-ins.log")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER")}
    env.update(PATH=os.path.join(top, "bin") + ":" + env["PATH"], STAND_IN_LOG=log, STAND_IN_PASTED=pasted)
    if port:
        env["STAND_IN_PORT"] = "1"
    if LATE_FILES:
        env.update(LD_PRELOAD=LATE_FILES, LATE_FILES_DIR=os.path.join(top, "build", "run"))
    ignoring = ["env", "--ignore-signal=INT"] if sigint_ignored else []
    script = subprocess.Popen([*ignoring, os.path.join(top, "scripts", "run"), *args], env=env, cwd=top,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, start_new_session=True)
    lines, seen = [], threading.Event()

    def read():
        for line in script.stdout:
            lines.append(line)
            if wait_for in line:
                seen.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        if not seen.wait(30):
            raise Failed(f"{what}: no {wait_for!r} within 30 s:\n{''.join(lines)}")
        until = time.monotonic() + 30
        while any(sum(alive(pid) for pid, n in stand_ins(log) if n == name) < started.count(name)
                  for name in started):
            if time.monotonic() > until:
                raise Failed(f"{what}: not all of {started} ran within 30 s: {stand_ins(log)}")
            time.sleep(0.05)
        time.sleep(delay)
        if to_group:
            os.killpg(script.pid, sig)
        else:
            script.send_signal(sig)
        try:
            script.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failed(f"{what}: the script still ran 20 s after the signal:\n{''.join(lines)}")
        # A moment for the last ones to go, as their parent is gone.
        until = time.monotonic() + 5
        while time.monotonic() < until and any(alive(pid) for pid, _ in stand_ins(log)):
            time.sleep(0.05)
        left = [f"{name} ({pid})" for pid, name in stand_ins(log) if alive(pid)]
        if left:
            raise Failed(f"{what}: left running: {', '.join(left)}")
        if port and not port_free():
            raise Failed(f"{what}: 127.0.0.1:4433 is still taken")
        print(f"{what}: stopped, nothing left (ended with {script.returncode})", flush=True)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        for pid, _ in stand_ins(log):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def late_files_hold():
    """Whether the shim holds back a *.out file's creation: one that didn't
    would let every scenario pass untried. Timed inside the program, around
    the one open, so that a slow start counts for nothing."""
    folder = tempfile.mkdtemp(prefix="quillet-late-files-")
    try:
        probe = ("import time; t = time.monotonic(); open('probe.out', 'w').close(); "
                 "print(time.monotonic() - t)")
        ran = subprocess.run(["/usr/bin/python3", "-c", probe], cwd=folder, capture_output=True, text=True,
                             env=dict(os.environ, LD_PRELOAD=LATE_FILES, LATE_FILES_DIR=folder), check=True)
        return float(ran.stdout) >= 0.5 and os.path.exists(os.path.join(folder, "probe.out"))
    finally:
        shutil.rmtree(folder, True)


def main():
    if not port_free():
        print("SKIPPED: 127.0.0.1:4433 is taken here (a scripts/run going on?)")
        return 77
    if LATE_FILES and not late_files_hold():
        print(f"FAILED: {LATE_FILES} doesn't hold back the creation of a *.out file")
        return 1
    work = tempfile.mkdtemp(prefix="quillet-run-stop-")
    # Side by side; only the first one's relay takes the port for real.
    scenarios = [
        ("scripts/run, Ctrl-C 2 s after the host's code", [], "host registered", 2.0, signal.SIGINT, True, True),
        ("scripts/run started in the background, Ctrl-C 2 s after the host's code", [], "host registered", 2.0,
         signal.SIGINT, True, False, True),
        ("scripts/run, SIGTERM while the page's driver runs", [], "console page", 0.5, signal.SIGTERM, False),
        ("scripts/run, terminal closed while the page's driver runs", [], "console page", 0.5, signal.SIGHUP, True),
        ("scripts/run sorvel, SIGTERM during the tour", ["sorvel"], "launcher running", 0.5, signal.SIGTERM, False,
         False, False, ("xshot", "xshot")),
        ("scripts/run sorvel, Ctrl-C during the tour", ["sorvel"], "launcher running", 0.5, signal.SIGINT, True,
         False, False, ("xshot", "xshot")),
    ]
    failures = []

    def one(i, case):
        try:
            scenario(os.path.join(work, str(i)), *case)
        except Exception as e:  # noqa: BLE001 - a scenario that broke fails, whatever broke
            failures.append(f"{case[0]}: {e!r}" if not isinstance(e, Failed) else str(e))
    try:
        threads = [threading.Thread(target=one, args=(i, case)) for i, case in enumerate(scenarios)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print(f"FAILED: {f}")
    print(f"{len(scenarios) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
