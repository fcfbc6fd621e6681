"""The program's own console window against a real host: quillet-xpattern
(two 1920 x 1080 monitors) with `quillet --agent` on it and quillet-relay,
and on an X server of two 1920 x 1080 monitors and a session bus of their own
the application started with --console (console_window_probe, the program's
own start with a driver in its window loop).

Checks: the console page connects by code and pairing code and its picture,
captured from the screen, is the first monitor's still picture scaled to fit
(PSNR of at least 30 dB below the changing band); the host window shows the
code the application's own host got; text copied on the host's display is
on the console window's display; the second display pops out into a window
of its own, centred at 80 % of the other monitor, titled "<host> · Display
2" and showing its still picture; after a minute with it open the page
process still lives (two streams drawn at once used to kill it) and both
pictures are live (quillet-xpattern's draw time, read from the screen, moves
on); docking removes the window; switching the language to Chinese retitles
the window and writes `language = "zh"` into its config.toml; the picture
stays live for two minutes; once the web
engine's page processes are killed the pages load again, the new page
reopens its session by its code and draws it, and the picture on the screen
moves on; SIGTERM ends it with 0 and the host sees the session end.

  console_window_test.py QUILLET RELAY XPATTERN PROBE CLIPBOARD_PEER
"""
import json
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

PROGRAM, RELAY, XPATTERN, PROBE, PEER = sys.argv[1:6]
PAIRING = "271828"
WIDTH, HEIGHT = 1920, 1080
# The second monitor's work area at 80 %, centred.
POPOUT_WINDOW = (WIDTH + WIDTH // 10, HEIGHT // 10, WIDTH * 4 // 5, HEIGHT * 4 // 5)


def start_xvfb(screen, monitors=()):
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
    display = f":{number}"
    for i, geometry in enumerate(monitors):
        subprocess.run(["xrandr", "-display", display, "--setmonitor", f"MONITOR-{i}", geometry, "none"], check=True)
    return xvfb, display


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


SOAK_SECONDS = 120
POPOUT_HOLD = 60
# A picture that stands still this long has stopped: a loaded machine may
# hold frames back for a few seconds, a dead page for ever.
STALL_LIMIT = 15
# What a drawing painter beside two streams' decoders may take on a loaded
# machine to show a newer picture, past STALL_LIMIT.
BACK_LIMIT = 30
# What the window's page takes to load, connect and draw its session's first
# pictures: a new page process's start, which a loaded machine can hold for
# tens of seconds (at a load of 30 on 8 cores the first load took 18 s, a
# load after the page processes were killed 8-16 s).
PAGE_LIMIT = 120


def draw_time(display, x, y, w, h):
    """quillet-xpattern's draw time (CLOCK_MONOTONIC in µs, as Python's
    time.monotonic()) read from the picture on the screen: 64 cells in its
    top two 32nds, a bit each, the last 16 a check; none when unreadable."""
    rows = h * 2 // 32
    # Only the band's rows, straight from the server: a whole screen through
    # a file took seconds on a loaded machine.
    luma = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{w}x{rows}", "-i",
                           f"{display}+{x},{y}", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                          capture_output=True).stdout
    if len(luma) < w * rows:
        return None
    code = 0
    for bit in range(64):
        col, row = bit % 32, bit // 32
        x0, x1 = col * w // 32, (col + 1) * w // 32
        y0, y1 = row * h // 32, (row + 1) * h // 32
        qx, qy = (x1 - x0) // 4, (y1 - y0) // 4
        cells = [luma[yy * w + xx] for yy in range(y0 + qy, y1 - qy) for xx in range(x0 + qx, x1 - qx)]
        code = code << 1 | (1 if sum(cells) > 128 * len(cells) else 0)
    t = code >> 16
    check = ~((t >> 32) ^ (t >> 16) ^ t) & 0xFFFF
    return t if (code & 0xFFFF) == check else None


def soak(work, display, rect, seconds):
    """Reads the draw time from the screen every 2 s for `seconds`: it must
    move on at least every STALL_LIMIT seconds."""
    end = time.monotonic() + seconds
    last, moved_at, reads = 0, time.monotonic(), 0
    while time.monotonic() < end:
        t = draw_time(display, *rect)
        now = time.monotonic()
        if t is not None and t > last:
            last, moved_at, reads = t, now, reads + 1
        if now - moved_at > STALL_LIMIT:
            raise Failed(f"the picture stood still for {now - moved_at:.0f} s, {now - end + seconds:.0f} s into the soak")
        time.sleep(2)
    return reads


def live_since(work, display, rect, since, limit):
    """Waits for a picture drawn after `since` (time.monotonic()): the
    seconds it took, or none."""
    while True:
        # The screen is taken as the read starts; reading it takes a while.
        taken = time.monotonic()
        if taken > since + limit:
            return None
        t = draw_time(display, *rect)
        if t is not None and t / 1e6 > since:
            return taken - since


def web_processes(parent):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        if ppid == parent and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def matches_still(work, display, rect, still_path, limit):
    """Waits up to `limit` s for the picture at `rect` to be within 30 dB of
    the still below quillet-xpattern's changing band, the top eighth, and a
    macroblock row more: the last PSNR."""
    x, y, w, h = rect
    still = scaled_still(still_path, w, h)
    from_row = math.ceil((HEIGHT // 8 + 16) * h / HEIGHT)
    # The canvas is there before its pictures are: on a loaded machine the
    # first may come a while later.
    until = time.monotonic() + limit
    while True:
        db = psnr_from(screen_region(work, display, x, y, w, h), still, w, from_row)
        if db >= 30 or time.monotonic() > until:
            return db
        time.sleep(0.2)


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
        display = start_xpattern(XPATTERN, procs, "--monitors", "2", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "30",
                                 "--stills", work)
        _, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display)
        code = host_code(agent_log)

        console_work = os.path.join(work, "console")
        os.mkdir(console_work)
        probe, config = host_folder(PROBE, console_work, address, fingerprint)
        xvfb, console_display = start_xvfb(f"{2 * WIDTH}x{HEIGHT}x24", [f"{WIDTH}/508x{HEIGHT}/286+{i * WIDTH}+0"
                                                                         for i in range(2)])
        runtime = os.path.join(console_work, "runtime")
        os.mkdir(runtime, 0o700)
        env = {**os.environ, "DISPLAY": console_display, "XDG_RUNTIME_DIR": runtime,
               "XDG_DATA_HOME": os.path.join(console_work, "data"), "QUILLET_LOG": "info", "NO_COLOR": "1",
               "LANG": "C.UTF-8"}
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(procs)
        console_log = os.path.join(work, "console.log")
        log = open(console_log, "w")
        console = subprocess.Popen([probe, "--code", code, "--pairing", PAIRING, "--quiet", "--popout", "1"], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        procs.append(console)
        lines = Lines(console)

        rect = tuple(map(int, lines.wait("canvas ", PAGE_LIMIT).split()))
        db = matches_still(work, console_display, rect, os.path.join(work, "still-0.ppm"), 30)
        print(f"the picture at {rect[2]}x{rect[3]} is {db:.1f} dB from the still")
        if db < 30:
            raise Failed(f"the console window's picture is {db:.1f} dB from the still, below 30")

        host_window = lines.wait("host-window", 10)
        own = wait_for(console_log, r"host connected to the server code=(\d+)").group(1)
        if re.sub(r"\D", "", host_window) != own:
            raise Failed(f"the host window shows {host_window!r}, not the code {own} its host got")

        # The window's session shares its display's clipboard with the host's.
        copied = "copied on the host for the window"
        procs.append(subprocess.Popen([PEER, "--own-text", copied], env={**os.environ, "DISPLAY": display},
                                      stdout=subprocess.DEVNULL))
        until = time.monotonic() + 30
        while True:
            read = subprocess.run([PEER, "--read", "UTF8_STRING"], env={**os.environ, "DISPLAY": console_display},
                                  capture_output=True, text=True, timeout=60)
            if read.stdout.strip() and json.loads(read.stdout).get("text") == copied:
                break
            if time.monotonic() > until:
                raise Failed(f"the host's copied text isn't on the console window's display: {read.stdout!r}")
            time.sleep(0.2)

        # The second display in a window of its own, on the other monitor.
        console.stdin.write(b"popout\n")
        console.stdin.flush()
        window = tuple(map(int, lines.wait("popout-window", 60).split()))
        popout = tuple(map(int, lines.wait("popout ", 10).split()))
        title = lines.wait("popout-title", 10)
        if window != POPOUT_WINDOW:
            raise Failed(f"the pop-out is at {window}, not centred at 80 % of the second monitor {POPOUT_WINDOW}")
        host = wait_for(console_log, r"session established .* host=(\S+)").group(1)
        if title != f"{host} · Display 2":
            raise Failed(f"the pop-out is titled {title!r}")
        db = matches_still(work, console_display, popout, os.path.join(work, "still-1.ppm"), 30)
        print(f"the pop-out's picture at {popout[2]}x{popout[3]} is {db:.1f} dB from the second still")
        if db < 30:
            raise Failed(f"the pop-out's picture is {db:.1f} dB from the second still, below 30")

        # A minute with both streams drawn, on the same page process: it
        # used to die within one. Frames may stall for a while on a loaded
        # machine; what counts is that both pictures are live at its end.
        until = time.monotonic() + POPOUT_HOLD
        while time.monotonic() < until:
            with open(console_log, encoding="utf-8", errors="replace") as f:
                ended = re.search(r".*the page process of window .* ended.*", f.read())
            if ended:
                raise Failed(f"with the pop-out open: {ended.group(0)}")
            time.sleep(1)
        # A drawing painter shares the machine with both streams' decoders: on
        # a loaded machine give it the page's comeback time to show a newer picture.
        for name, at in (("main", rect), ("pop-out's", popout)):
            if live_since(work, console_display, at, time.monotonic() - STALL_LIMIT, STALL_LIMIT + BACK_LIMIT) is None:
                raise Failed(f"the {name} picture stood still with the pop-out open")

        console.stdin.write(b"dock\n")
        console.stdin.flush()
        lines.wait("docked", 30)
        # Where the main picture is now that the display came back.
        console.stdin.write(b"again\n")
        console.stdin.flush()
        rect = tuple(map(int, lines.wait("canvas ", 60).split()))

        console.stdin.write(b"lang zh\n")
        console.stdin.flush()
        title = lines.wait("title", 30)
        if title != "Quillet 控制台":
            raise Failed(f"the console window is titled {title!r} after the switch")
        wait_for(console_log, r"switching UI language lang=Zh", limit=10)
        wait_for(config, r'(?m)^language = "zh"', limit=10)

        reads = soak(work, console_display, rect, SOAK_SECONDS)
        print(f"the picture moved on {reads} times in {SOAK_SECONDS} s")

        pages = web_processes(console.pid)
        if not pages:
            raise Failed("the console has no page process to kill")
        killed_at = time.monotonic()
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        console.stdin.write(b"again\n")
        console.stdin.flush()
        wait_for(console_log, r"the page process of window main ended \(it crashed\): the page loads again")
        # The new page's own view of its session: reopened by its code, live,
        # with pictures for two seconds; then the screen shows a newer one.
        rect = tuple(map(int, lines.wait("canvas ", PAGE_LIMIT).split()))
        took = live_since(work, console_display, rect, killed_at, time.monotonic() - killed_at + STALL_LIMIT)
        if took is None:
            raise Failed(f"the page loaded again draws, but the screen's picture stood still {STALL_LIMIT} s")
        print(f"the picture was live again {took:.1f} s after its {len(pages)} page processes were killed")
        if soak(work, console_display, rect, 6) == 0:
            raise Failed("the picture stood still after the page loaded again")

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
