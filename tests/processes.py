"""What the process tests share: waiting for a log line, stopping a program,
starting quillet-relay on loopback, quillet-xpattern and the host agent,
reading quillet-connect's lines, comparing folders and reading the paths on
a display's clipboard."""
import array
import atexit
import filecmp
import json
import math
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from urllib.parse import unquote, urlparse


class Failed(Exception):
    pass


# What one step of a process test may take on a loaded two-core machine, where
# a start of the program alone loads a few hundred libraries: only a hang
# takes longer.
BOUND = 60.0


# Each test's programs get a runtime folder of their own: the tests run in
# parallel, and as root they would otherwise share /run/quillet and its locks.
# A service manager's RUNTIME_DIRECTORY (a CI job run as a unit) would come
# first and be shared by every test, so it goes.
_runtime = tempfile.mkdtemp(prefix="quillet-rt-")
os.environ["XDG_RUNTIME_DIR"] = _runtime
os.environ.pop("RUNTIME_DIRECTORY", None)
atexit.register(shutil.rmtree, _runtime, True)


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


def run_test(prefix, body, names=("agent.log", "connect.log", "relay.log")):
    """Runs `body(work, procs)` in a scratch folder named after `prefix`; the
    programs it appends to `procs` are stopped, newest first, and the folder
    removed, however it ends. The test's exit status: body's, or a failure's
    report with the end of the logs `names`."""
    work = tempfile.mkdtemp(prefix=prefix)
    procs = []
    try:
        return body(work, procs)
    except Failed as e:
        return report_failure(e, work, names)
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


def read_from(path, start=0):
    """The file's text past offset `start`; none while the file isn't there
    (the program that writes it may not have made it yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            f.seek(start)
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(path, pattern, start=0, limit=BOUND):
    """The first match of `pattern` in the file past offset `start`."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        m = re.search(pattern, read_from(path, start))
        if m:
            return m
        time.sleep(0.05)
    raise Failed(f"no {pattern!r} in {path} within {limit} s:\n{read_from(path)}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# What the stacks of a program that doesn't end may take: attaching to a
# program of a few hundred libraries on a loaded machine takes seconds.
STACKS_BOUND = 30.0


def show_hang(proc, log=None, lines=40):
    """Prints what a program still running when it should have ended is
    doing: each of its threads' stacks (gdb, where it is installed; at most
    STACKS_BOUND), else its threads' names and where the kernel holds them,
    then the last `lines` lines of its log (a path) if given."""
    name = os.path.basename(str(proc.args[0] if isinstance(proc.args, (list, tuple)) else proc.args))
    gdb = shutil.which("gdb")
    if proc.poll() is not None:
        print(f"--- {name} (pid {proc.pid}) ended with {proc.returncode}", flush=True)
    elif gdb:
        print(f"--- {name} (pid {proc.pid}) still runs; its threads:", flush=True)
        # No debuginfod: the dump must not wait on the network.
        command = [gdb, "-nx", "-batch", "-p", str(proc.pid), "-iex", "set debuginfod enabled off",
                   "-ex", "thread apply all bt"]
        try:
            got = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 errors="replace", timeout=STACKS_BOUND)
            out = got.stdout + got.stderr
        except subprocess.TimeoutExpired as e:
            # What it printed until then comes as bytes.
            out = (e.stdout or b"").decode(errors="replace") + f"\n(gdb gave no more within {STACKS_BOUND:.0f} s)"
        if "Operation not permitted" in out:
            out += f"\n(ptrace is refused here: kernel.yama.ptrace_scope = {_ptrace_scope()})"
        print(out.strip(), flush=True)
    else:
        print(f"--- {name} (pid {proc.pid}) still runs; without gdb, its threads' names and kernel waits:",
              flush=True)
        for tid in sorted(os.listdir(f"/proc/{proc.pid}/task"), key=int):
            print(f"  {tid} {_read_proc(proc.pid, tid, 'comm')} in {_read_proc(proc.pid, tid, 'wchan')}", flush=True)
    if log and os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            tail = f.readlines()[-lines:]
        print(f"--- the last {len(tail)} lines of {os.path.basename(log)}\n{''.join(tail)}", end="", flush=True)


def _ptrace_scope():
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            return f.read().strip()
    except OSError:
        return "none (no Yama)"


def _read_proc(pid, tid, what):
    try:
        with open(f"/proc/{pid}/task/{tid}/{what}") as f:
            return f.read().strip()
    except OSError:
        return "?"


def wait_exit(proc, what, limit=BOUND, log=None):
    """The exit status of `proc`, told to end: past `limit`, what it is
    doing is shown (show_hang) and the step fails."""
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        show_hang(proc, log)
        raise Failed(f"{what} didn't end within {limit:.0f} s of its signal")


# A zombie counts as gone: its parent just hasn't reaped it yet.
def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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


def start_xvfb(procs, size="1280x800x24"):
    """An Xvfb of the test's own: its display name (":N"). It never resets:
    a server that resets as its last client leaves refuses the next one for a
    moment, and the tests' xdotool and xwd come and go beside the program."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise Failed("Xvfb didn't start")
    return f":{number}"


def start_session_bus(procs):
    """A session bus of the test's own (dbus-daemon): its address, for
    DBUS_SESSION_BUS_ADDRESS."""
    folder = tempfile.mkdtemp(prefix="quillet-bus-")
    atexit.register(shutil.rmtree, folder, True)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            f"--address=unix:dir={folder}"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, text=True)
    procs.append(bus)
    address = bus.stdout.readline().strip()
    if not address:
        raise Failed("dbus-daemon didn't start")
    return address


def start_xpattern(xpattern, procs, *args):
    """quillet-xpattern with `args`: the name of the X display it serves."""
    p = subprocess.Popen([xpattern, *args], stdout=subprocess.PIPE, text=True)
    procs.append(p)
    line = p.stdout.readline().strip()
    if not line.startswith("display :"):
        raise Failed(f"quillet-xpattern did not start: {line!r}")
    return line.split(" ", 1)[1]


def start_agent(program, work, procs, display=None, launcher=(), **env):
    """`program --agent` with its data in `work` and its output in agent.log
    there, on the X display `display` or, without one, on none, started
    through `launcher` (ip netns exec …) if given; `env` adds to its
    environment or overrides it. The process and its log's path."""
    log = os.path.join(work, "agent.log")
    full = {**os.environ, "XDG_DATA_HOME": os.path.join(work, "data"), "QUILLET_LOG": "info", "NO_COLOR": "1",
            **env}
    if display:
        full["DISPLAY"] = display
    else:
        full.pop("DISPLAY", None)
    agent = subprocess.Popen([*launcher, program, "--agent"], stdout=open(log, "w"), stderr=subprocess.STDOUT,
                             env=full)
    procs.append(agent)
    return agent, log


def host_code(agent_log, start=0):
    """The code the host got from the relay, once its log says so."""
    return wait_for(agent_log, r"host connected to the server code=(\d+)", start).group(1)


def controller_args(work, address, fingerprint, code):
    """quillet-connect's arguments to reach the host with `code`, under an
    identity kept in `work`."""
    return ["--server", address, "--fp", fingerprint, "--code", code,
            "--identity", os.path.join(work, "controller.key")]


class Controller:
    """A running quillet-connect and the lines it printed, each `kind {json}`."""

    def __init__(self, program, args, log, env=None):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=log, text=True, env=env)
        # Its path, for the end of it when it hangs.
        self.log = log.name if isinstance(getattr(log, "name", None), str) else None
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, value = line.strip().partition(" ")
            with self.cond:
                self.lines.append((kind, json.loads(value) if value else None))
                self.cond.notify_all()

    def wait(self, test, what, limit=BOUND):
        """The first printed (kind, value) that `test` accepts."""
        with self.cond:
            found = self.cond.wait_for(lambda: next((l for l in self.lines if test(*l)), None), limit)
        if not found:
            raise Failed(f"quillet-connect printed no {what} within {limit} s: {self.lines}")
        return found[1]

    def connected(self):
        """The connect's outcome, which must be a session."""
        outcome = self.wait(lambda k, v: k in ("connected", "failed"), "outcome")
        if "sid" not in outcome:
            raise Failed(f"the connect failed: {outcome}")
        return outcome

    def interrupt(self, check=True):
        """Ctrl-C, then the disconnect and the exit, with status 0 if `check`;
        the exit status."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.wait(lambda k, v: k == "disconnected", "disconnect")
        except Failed:
            show_hang(self.proc, self.log)
            raise
        if wait_exit(self.proc, "quillet-connect", log=self.log) != 0 and check:
            raise Failed(f"quillet-connect ended with {self.proc.returncode}")
        return self.proc.returncode

    def event(self, type_):
        return self.wait(lambda k, v: k == "event" and v["type"] == type_, f"{type_} event")


class PulseServer:
    """A PulseAudio daemon of the test's own (user mode, in a fresh private
    folder), with the null sink "quillet_test_out" as its default output.
    `env` points a program's sound clients at it."""

    SINK = "quillet_test_out"

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "home"), mode=0o700, exist_ok=True)
        with open(os.path.join(folder, "client.conf"), "w", encoding="utf-8") as f:
            f.write("autospawn = no\n")
        self.env = {"XDG_RUNTIME_DIR": folder, "HOME": os.path.join(folder, "home"),
                    "PULSE_SERVER": f"unix:{folder}/native",
                    "PULSE_CLIENTCONFIG": os.path.join(folder, "client.conf")}
        full = dict(os.environ, **self.env)
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
             "--high-priority=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
             "-L", f"module-native-protocol-unix socket={folder}/native auth-anonymous=1",
             "-L", f"module-null-sink sink_name={self.SINK} rate=48000 channels=2"],
            env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.monotonic() + BOUND
        while subprocess.run(["pactl", "info"], env=full, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > until or self.proc.poll() is not None:
                self.stop()
                raise Failed(f"pulseaudio didn't answer within {BOUND:.0f} s")
            time.sleep(0.02)

    def play(self, pattern, sink=None):
        """A tone player feeding `sink` (the default one) until stopped;
        `pattern` is a list of (hz, dBFS, seconds), hz 0 for silence,
        repeated."""
        return TonePlayer(dict(os.environ, **self.env), sink or self.SINK, pattern)

    def stop(self):
        stop(self.proc)


class TonePlayer:
    """Sine tones written to a sink through pacat, from a thread of its own."""

    def __init__(self, env, sink, pattern):
        import array
        import math
        chunks = []
        for hz, dbfs, seconds in pattern:
            amplitude = 10 ** (dbfs / 20) if hz else 0.0
            n = int(48000 * seconds)
            samples = array.array("f", bytes(8 * n))
            for i in range(n):
                samples[2 * i] = samples[2 * i + 1] = amplitude * math.sin(2 * math.pi * hz * i / 48000)
            chunks.append(samples.tobytes())
        self.proc = subprocess.Popen(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                      "--channels=2", "--latency-msec=20", f"--device={sink}"],
                                     env=env, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._write, args=(chunks,), daemon=True).start()

    def _write(self, chunks):
        try:
            while True:
                for c in chunks:
                    self.proc.stdin.write(c)
                    self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        stop(self.proc)


def recorded_tone(pulse, seconds=2.0, limit=10.0):
    """(frequency, RMS dBFS) of `seconds` of sound recorded from the host's
    virtual microphone on `pulse`, from the median gap between rising zero
    crossings. Only 10 ms blocks that carry sound count: on a loaded machine
    the host's buffer may run dry for a moment, and the microphone then gives
    silence, not a quieter tone. Recording stops after `limit` seconds
    whatever it got."""
    block = 480
    rec = subprocess.Popen(["parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                            "--latency-msec=20", "--device=quillet_mic"],
                           env=dict(os.environ, **pulse.env), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    samples = array.array("f")
    until = time.monotonic() + limit
    try:
        while len(samples) < 48000 * seconds and time.monotonic() < until:
            data = rec.stdout.read(4 * block)
            if len(data) < 4 * block:
                break
            got = array.array("f", data)
            if sum(s * s for s in got) / block > 1e-6:  # above -60 dBFS
                samples.extend(got)
    finally:
        stop(rec)
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    gaps = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    if not gaps:
        return 0.0, -200.0
    median = gaps[len(gaps) // 2]
    typical = [g for g in gaps if abs(g - median) <= 0.2 * median]
    power = sum(s * s for s in samples) / max(1, len(samples))
    return 48000 / (sum(typical) / len(typical)), 10 * math.log10(power) if power > 0 else -200.0


def start_pulse():
    """A PulseServer in a fresh mode-0700 folder under /tmp (its socket path
    must stay short)."""
    import tempfile
    return PulseServer(tempfile.mkdtemp(prefix="qp-", dir="/tmp"))


def same_tree(a, b, ignore=()):
    """Whether folder b holds what a holds (but `ignore`), byte for byte."""
    cmp = filecmp.dircmp(a, b, ignore=list(ignore))
    if cmp.left_only or cmp.right_only or cmp.funny_files or cmp.common_funny:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def clipboard_paths(peer, display, target):
    """The file paths on the display's clipboard in `target`, read by
    x_clipboard_peer (`peer`) as another program would."""
    env = {**os.environ, "DISPLAY": display}
    got = subprocess.run([peer, "--read", target], env=env, capture_output=True, text=True, timeout=60)
    if got.returncode != 0:
        return []
    text = json.loads(got.stdout).get("text") or ""
    lines = [l for l in text.replace("\r", "").split("\n") if l]
    if target == "x-special/gnome-copied-files":
        if not lines or lines[0] != "copy":
            return []
        lines = lines[1:]
    return [unquote(urlparse(l).path) for l in lines if l.startswith("file://")]


def wait_paths(peer, display, under, what, limit=BOUND):
    """The display's clipboard paths once they are all under `under`."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        paths = clipboard_paths(peer, display, "text/uri-list")
        if paths and all(p.startswith(under + "/") for p in paths):
            return paths
        time.sleep(0.2)
    raise Failed(f"{what} within {limit} s; the clipboard holds {clipboard_paths(peer, display, 'text/uri-list')}")


def service_hosts(under=None):
    """{pid: (uid, session)} of the running hosts the service started; with
    `under`, only those whose program lies in that folder, so that another
    test's hosts on the same machine are not counted."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if under is not None and not runs_from(pid, under):
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if b"--agent" not in args or b"--session" not in args:
                continue
            with open(f"/proc/{pid}/status") as f:
                uid = int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))
            found[int(pid)] = (uid, args[args.index(b"--session") + 1].decode())
        except (OSError, AttributeError):
            continue
    return found


def runs_from(pid, folder):
    """Whether process `pid` runs a program in `folder` (true when that can't be read)."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return True
    return exe.startswith(os.path.realpath(folder) + os.sep)


class TrayWatcher:
    """sni_watcher's JSON lines, read as they come; `state` keeps the last
    tooltip and picture it reported."""

    def __init__(self, program, address, procs):
        self.proc = subprocess.Popen([program], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(self.proc)
        self.lines = queue.Queue()
        self.state = {}
        threading.Thread(target=self._read, daemon=True).start()
        self.expect(lambda s: "ready" in s, "ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def expect(self, match, what, limit=BOUND, errors_end=True):
        """Waits until `match` holds for the state: {event name: its last
        line}. Without `errors_end` the watcher's errors are passed over: a
        program that replaces itself ends its old item and registers anew."""
        until = time.monotonic() + limit
        while not match(self.state):
            try:
                event = self.lines.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                raise Failed(f"no {what} from the tray within {limit} s; last seen {self.state}")
            if event["event"] == "error":
                if errors_end:
                    raise Failed(f"the watcher: {event['what']}")
                continue
            self.state[event["event"]] = event

    def click(self, label):
        self.state.pop("clicked", None)
        self.proc.stdin.write(label + "\n")
        self.proc.stdin.flush()
        self.expect(lambda s: "clicked" in s, f"click on {label}")
