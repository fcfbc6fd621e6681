"""The program's own console window against a real host: quillet-xpattern
(one 1920 x 1080 monitor) with `quillet --agent` on it and quillet-relay, and
on an X server and session bus of their own the application started with
--console (console_window_probe, the program's own start with a driver in its
window loop).

Checks: the console page connects by code and pairing code and its picture,
captured from the screen, is the monitor's still picture scaled to fit
(PSNR of at least 30 dB below the changing band); the host window shows the
code the application's own host got; switching the language to Chinese
retitles the window and writes `language = "zh"` into its config.toml;
SIGTERM ends it with 0 and the host sees the session end.

  console_window_test.py QUILLET RELAY XPATTERN PROBE
"""
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from processes import Failed, host_code, host_folder, report_failure, start_agent, start_relay, start_xpattern, stop, wait_for
from video_streams_test import read_ppm

PROGRAM, RELAY, XPATTERN, PROBE = sys.argv[1:5]
PAIRING = "271828"
WIDTH, HEIGHT = 1920, 1080


def start_xvfb(screen):
    read, write = os.pipe()
    # -noreset: a server that resets as its last client leaves refuses the
    # next one for a moment.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise Failed("Xvfb didn't start")
    return xvfb, f":{number}"


def start_bus(procs):
    """A session bus of the test's own: its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    procs.append(bus)
    address = bus.stdout.readline().strip()
    if not address:
        raise Failed("the session bus didn't start")
    return address


class Lines:
    """The probe's output lines, read with a bound."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = ""

    def wait(self, prefix, limit):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            while "\n" in self.buffer:
                line, self.buffer = self.buffer.split("\n", 1)
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
            if self.proc.poll() is not None:
                raise Failed(f"the console ended with {self.proc.returncode} before {prefix!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096).decode(errors="replace")
                if not chunk:
                    time.sleep(0.1)
                self.buffer += chunk
        raise Failed(f"no {prefix!r} from the console within {limit} s")


def screen_region(work, display, x, y, w, h):
    shot = os.path.join(work, "screen.xwd")
    subprocess.run(["xwd", "-root", "-silent", "-display", display, "-out", shot], check=True)
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-vf", f"crop={w}:{h}:{x}:{y}",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout


def scaled_still(path, w, h):
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vf", f"scale={w}:{h}:flags=area",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout


def psnr_from(a, b, width, from_row):
    row = width * 3
    total, n = 0, 0
    for y in range(from_row, len(a) // row):
        for p, q in zip(a[y * row:(y + 1) * row], b[y * row:(y + 1) * row]):
            total += (p - q) * (p - q)
        n += row
    return 99.0 if total == 0 else 10 * math.log10(255 * 255 / (total / n))


def main():
    work = tempfile.mkdtemp(prefix="quillet-console-window-")
    procs = []
    xvfb = None
    try:
        display = start_xpattern(XPATTERN, procs, "--monitors", "1", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "30",
                                 "--stills", work)
        _, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display)
        code = host_code(agent_log)

        console_work = os.path.join(work, "console")
        os.mkdir(console_work)
        probe, config = host_folder(PROBE, console_work, address, fingerprint)
        xvfb, console_display = start_xvfb("1920x1080x24")
        runtime = os.path.join(console_work, "runtime")
        os.mkdir(runtime, 0o700)
        env = {**os.environ, "DISPLAY": console_display, "XDG_RUNTIME_DIR": runtime,
               "XDG_DATA_HOME": os.path.join(console_work, "data"), "QUILLET_LOG": "info", "NO_COLOR": "1",
               "LANG": "C.UTF-8"}
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(procs)
        log = open(os.path.join(work, "console.log"), "w")
        console = subprocess.Popen([probe, "--code", code, "--pairing", PAIRING], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        procs.append(console)
        lines = Lines(console)

        x, y, w, h = map(int, lines.wait("canvas ", 120).split())
        still = scaled_still(os.path.join(work, "still-0.ppm"), w, h)
        # Below quillet-xpattern's changing band, the top eighth, and a
        # macroblock row more.
        from_row = math.ceil((HEIGHT // 8 + 16) * h / HEIGHT)
        # The canvas is there before its pictures are: on a loaded machine
        # the first may come a while later.
        until = time.monotonic() + 30
        while True:
            db = psnr_from(screen_region(work, console_display, x, y, w, h), still, w, from_row)
            if db >= 30 or time.monotonic() > until:
                break
            time.sleep(0.2)
        print(f"the picture at {w}x{h} is {db:.1f} dB from the still")
        if db < 30:
            raise Failed(f"the console window's picture is {db:.1f} dB from the still, below 30")

        host_window = lines.wait("host-window", 10)
        own = wait_for(os.path.join(work, "console.log"), r"host connected to the server code=(\d+)").group(1)
        if re.sub(r"\D", "", host_window) != own:
            raise Failed(f"the host window shows {host_window!r}, not the code {own} its host got")

        console.stdin.write(b"lang zh\n")
        console.stdin.flush()
        title = lines.wait("title", 30)
        if title != "Quillet 控制台":
            raise Failed(f"the console window is titled {title!r} after the switch")
        wait_for(os.path.join(work, "console.log"), r"switching UI language lang=Zh", limit=10)
        wait_for(config, r'(?m)^language = "zh"', limit=10)

        console.send_signal(signal.SIGTERM)
        try:
            status = console.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failed("the console still runs 30 s after SIGTERM")
        if status != 0:
            raise Failed(f"the console ended with {status}")
        wait_for(agent_log, r"session ended", limit=30)
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work, ("agent.log", "console.log", "relay.log"))
    finally:
        for p in reversed(procs):
            stop(p)
        if xvfb:
            stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
