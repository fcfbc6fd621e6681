"""Every program with a paste folder ends at once on Ctrl-C or SIGTERM,
whatever other programs do with its pasted files: quillet-connect
--clipboard and the host (`quillet --agent`), each with one program parked
in a read of a pasted file whose bytes never come (the offering side is
stopped), reading on through the errors of the session's end, and another
holding the file open. The reader ends with the folder's error, the
holder's next read fails, the folder is unmounted and the program ends
with status 0.

Run in a mount namespace of its own, with the FUSE control filesystem
(/sys/fs/fuse/connections) mounted or not as `--control on|off` says: a
program must not rely on it. Skipped (77) where this can't be set up.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import processes
from processes import (Controller, Failed, controller_args, host_code, host_folder, report_failure, start_agent,
                       start_relay, start_xvfb, stop, wait_for)

PROGRAM, RELAY, CONNECT, PEER = sys.argv[1:5]
CONTROL = sys.argv[sys.argv.index("--control") + 1]
PAIRING = "271828"
SKIPPED = 77
CONNECTIONS = "/sys/fs/fuse/connections"
# Far beyond the few seconds an end takes, far below the holder's life.
END_LIMIT = 20.0

# The reader starts past what the holder's first read brought into the
# page cache, and reads on through the errors of the session's end, as a
# program that retries does, so that reads keep coming while the program
# ends; it stops at the error of the folder's end.
READER = r"""
import errno, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
os.lseek(fd, 2 << 20, os.SEEK_SET)
print("open", flush=True)
sys.stdin.readline()
until = time.monotonic() + 120
while time.monotonic() < until:
    try:
        if not os.read(fd, 4096):
            os.lseek(fd, 2 << 20, os.SEEK_SET)
    except OSError as e:
        if e.errno not in (errno.EIO, errno.EINTR):
            print("error", e.errno, flush=True)
            break
else:
    print("still reading", flush=True)
"""

HOLDER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.read(fd, 4096)
print("held", flush=True)
sys.stdin.readline()
try:
    os.pread(fd, 4096, 7 << 19)
    print("read", flush=True)
except OSError as e:
    print("error", e.errno, flush=True)
"""


def control_mounted():
    with open("/proc/self/mountinfo") as info:
        return any(l.split()[4] == CONNECTIONS for l in info)


def set_control():
    """The control filesystem as asked, in this namespace; false if it can't be."""
    if CONTROL == "on" and not control_mounted():
        return subprocess.run(["mount", "-t", "fusectl", "fusectl", CONNECTIONS]).returncode == 0
    if CONTROL == "off" and control_mounted():
        return subprocess.run(["umount", CONNECTIONS]).returncode == 0
    return True


def mounted(point):
    with open("/proc/self/mountinfo") as info:
        return any(l.split()[4] == point for l in info)


def python(script, path, procs):
    p = subprocess.Popen([sys.executable, "-c", script, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    procs.append(p)
    return p


def line(p, what):
    got = p.stdout.readline().strip()
    if not got:
        raise Failed(f"{what}: it ended without a word")
    return got


def wait_in_read(pid):
    """Until the process waits in read(2)."""
    until = time.monotonic() + processes.BOUND
    while time.monotonic() < until:
        with open(f"/proc/{pid}/syscall") as f:
            if f.read().split()[0] == "0":
                return
        time.sleep(0.05)
    raise Failed("the reader never waited in its read")


def end_with_files_in_use(program, proc, pasted, offering, sig, procs):
    """A reader parked on `pasted`'s big file while `offering` is stopped, a
    holder of the same file; `sig` ends `proc` at once, each of them gets an
    error and the mount goes."""
    holder = python(HOLDER, os.path.join(pasted, "big.bin"), procs)
    if line(holder, "the holder") != "held":
        raise Failed("the holder couldn't read its file")
    reader = python(READER, os.path.join(pasted, "big.bin"), procs)
    if line(reader, "the reader") != "open":
        raise Failed("the reader couldn't open its file")
    os.kill(offering.pid, signal.SIGSTOP)
    try:
        reader.stdin.write("go\n")
        reader.stdin.flush()
        wait_in_read(reader.pid)
        point = os.path.dirname(os.path.dirname(pasted))
        started = time.monotonic()
        proc.send_signal(sig)
        try:
            proc.wait(timeout=END_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed(f"{program} didn't end within {END_LIMIT:.0f} s of {sig.name} "
                         "with a pasted file read and another held")
        print(f"{program} ended {time.monotonic() - started:.2f} s after {sig.name}")
        if proc.returncode != 0:
            raise Failed(f"{program} ended with status {proc.returncode} after {sig.name}")
        ended = line(reader, "the reader")
        if not ended.startswith("error"):
            raise Failed(f"the reader's read ended with {ended!r}, not an error")
        holder.stdin.write("again\n")
        holder.stdin.flush()
        again = line(holder, "the holder")
        if not again.startswith("error"):
            raise Failed(f"the holder's read after the end gave {again!r}, not an error")
        if mounted(point):
            raise Failed(f"{point} is still mounted after {program} ended")
    finally:
        os.kill(offering.pid, signal.SIGCONT)
        stop(holder)
        stop(reader)


def make_files(work, name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))
    return folder


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("skipped: needs root and /dev/fuse")
        return SKIPPED
    if os.environ.get("QUILLET_PASTE_NS") != CONTROL:
        # A mount namespace of its own, where the control filesystem is set
        # without touching the machine's.
        env = {**os.environ, "QUILLET_PASTE_NS": CONTROL}
        ran = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv], env=env)
        return ran.returncode
    if not set_control():
        print(f"skipped: the control filesystem can't be turned {CONTROL} here")
        return SKIPPED
    # Each program gets both signals over the two runs.
    connect_signal, agent_signal = ((signal.SIGINT, signal.SIGTERM) if CONTROL == "off"
                                    else (signal.SIGTERM, signal.SIGINT))
    work = tempfile.mkdtemp(prefix="quillet-paste-exit-")
    procs = []
    try:
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=host_display,
                                       QUILLET_LOG="info,quillet_platform::fuse=debug")
        code = host_code(agent_log)
        runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet")

        # 1. quillet-connect --clipboard with the host's copied folder pasted.
        env = {**os.environ, "DISPLAY": controller_display, "QUILLET_LOG": "info,quillet_platform::fuse=debug"}
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--clipboard", "--decode"], open(os.path.join(work, "connect.log"), "w"),
                       env=env)
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        tree = make_files(work, "tree")
        subprocess.Popen([PEER, "--own-files", tree], stdout=subprocess.DEVNULL,
                         env={**os.environ, "DISPLAY": host_display})
        pasted = processes.wait_paths(PEER, controller_display, os.path.join(runtime, f"pasted-{c.proc.pid}"),
                                      "the host's folder wasn't on the controller's clipboard")
        end_with_files_in_use("quillet-connect", c.proc, pasted[0], agent, connect_signal, procs)

        # 2. The host with a controller's offered folder pasted.
        notes = make_files(work, "notes")
        offerer = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                             [os.path.join(work, "offerer.key"), "--pairing", PAIRING, "--decode", "--offer", notes],
                             open(os.path.join(work, "offerer.log"), "w"))
        procs.append(offerer.proc)
        offerer.connected()
        pasted = processes.wait_paths(PEER, host_display, os.path.join(runtime, f"pasted-{agent.pid}"),
                                      "the offered folder wasn't on the host's clipboard")
        end_with_files_in_use("the host", agent, pasted[0], offerer.proc, agent_signal, procs)
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work, ("agent.log", "connect.log", "offerer.log", "relay.log"))
    finally:
        for p in reversed(procs):
            stop(p)


if __name__ == "__main__":
    sys.exit(main())
