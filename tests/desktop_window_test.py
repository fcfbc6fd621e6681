"""The desktop application as a process on an X display of its own: it shows
the host window, a second instance steps back at once, and SIGTERM ends it
in order with its pages' data folders and helper processes gone; started
again, the installers' `--stop` asks it to quit, and both end with 0.

The program keeps config.toml beside its own file, so it runs as a copy in a
folder of the test's own; its runtime folder is the test's own
(processes.py).
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from processes import BOUND, Failed, alive, host_folder, start_xvfb, stop

PROGRAM = sys.argv[1]


def window_geometry(display, title, limit=BOUND):
    """The window's size once it is mapped, as xdotool reports it."""
    env = dict(os.environ, DISPLAY=display)
    until = time.monotonic() + limit
    while time.monotonic() < until:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$", "getwindowgeometry"],
                               env=env, capture_output=True, text=True)
        if found.returncode == 0 and "Geometry:" in found.stdout:
            return found.stdout.split("Geometry:")[1].split()[0]
        time.sleep(0.1)
    raise Failed(f"no window {title!r} within {limit} s")


def min_size(display, title):
    env = dict(os.environ, DISPLAY=display)
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                            capture_output=True, text=True).stdout.split()[0]
    hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], env=env, capture_output=True,
                           text=True).stdout
    for line in hints.splitlines():
        if "minimum size" in line:
            return line.split(":", 1)[1].strip()
    return None


def pixel(work, display, x, y):
    """The screen's colour at (x, y) as "#rrggbb"."""
    shot = os.path.join(work, "screen.xwd")
    subprocess.run(["xwd", "-root", "-silent", "-display", display, "-out", shot], check=True)
    rgb = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-vf", f"crop=1:1:{x}:{y}",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return "#" + rgb[:3].hex()


def children(pid):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.split("/")[2]))
    return found


def main():
    work = tempfile.mkdtemp(prefix="quillet-desktop-")
    procs = []
    try:
        display = start_xvfb(procs)
        program, _ = host_folder(PROGRAM, work, "127.0.0.1:9", "0" * 64)
        env = dict(os.environ, DISPLAY=display)
        log = open(os.path.join(work, "desktop.log"), "w")
        first = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(first)
        size = window_geometry(display, "SorvelDesk")
        if size != "360x180":
            raise Failed(f"the host window is {size}, not 360x180")
        hints = min_size(display, "SorvelDesk")
        if hints != "280 by 140":
            raise Failed(f"the host window's minimum size is {hints}, not 280 by 140")
        # The page's own background, in a corner the page leaves empty; the
        # page may still be loading, so it is looked at until it shows.
        until = time.monotonic() + BOUND
        while (colour := pixel(work, display, 355, 175)) != "#0b1020" and time.monotonic() < until:
            time.sleep(0.1)
        if colour != "#0b1020":
            raise Failed(f"the host window shows {colour}, not #0b1020")
        runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet")
        folders = glob.glob(os.path.join(runtime, "quillet-webview-*"))
        if len(folders) != 1 or os.stat(folders[0]).st_mode & 0o777 != 0o700:
            raise Failed(f"the pages' data folders: {folders}")
        helpers = children(first.pid)
        if not helpers:
            raise Failed("no web helper process")

        # It steps back as it finds the lock taken, waiting for nothing (the
        # start-up's own test): here it ends with 0 without a word and leaves
        # the first one running.
        try:
            second = subprocess.run([program], env=env, capture_output=True, timeout=BOUND)
        except subprocess.TimeoutExpired:
            raise Failed(f"the second instance still runs after {BOUND:.0f} s")
        if second.returncode != 0 or second.stdout or second.stderr:
            raise Failed(f"the second instance ended with {second.returncode}, saying "
                         f"{(second.stdout + second.stderr)[-2000:]!r}")
        if first.poll() is not None:
            raise Failed("the first instance ended with the second")

        first.send_signal(signal.SIGTERM)
        try:
            status = first.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            raise Failed(f"still running {BOUND:.0f} s after SIGTERM")
        if status != 0:
            raise Failed(f"exit status {status} after SIGTERM")
        if glob.glob(os.path.join(runtime, "quillet-webview-*")):
            raise Failed("a data folder outlived the program")
        until = time.monotonic() + BOUND
        while any(alive(p) for p in helpers) and time.monotonic() < until:
            time.sleep(0.05)
        left = [p for p in helpers if alive(p)]
        if left:
            raise Failed(f"helper processes left: {left}")

        again = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(again)
        window_geometry(display, "SorvelDesk")
        stopping = subprocess.run([program, "--stop"], env=env, capture_output=True, text=True, timeout=BOUND)
        if stopping.returncode != 0:
            raise Failed(f"--stop ended with {stopping.returncode}: {stopping.stderr}")
        try:
            status = again.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            raise Failed(f"still running {BOUND:.0f} s after --stop")
        if status != 0:
            raise Failed(f"exit status {status} after --stop")
        with open(os.path.join(work, "desktop.log"), errors="replace") as f:
            if "the installer asked Quillet to quit" not in f.read():
                raise Failed("no word of the installer's request")
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        path = os.path.join(work, "desktop.log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                print(f.read()[-6000:])
        return 1
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
