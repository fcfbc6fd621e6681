"""What the tests of a paste folder's end share: a program parked in a read
of a pasted file whose bytes never come, another holding the file open, and
the checks that a program's stop ends both and takes the folder away."""
import os
import signal
import subprocess
import sys
import time

import processes
from processes import Failed, stop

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
