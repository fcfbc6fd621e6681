"""The real programs behind the console page's browser tests, started once per
test file: quillet-xpattern's Xvfb (two monitors), quillet-relay,
`quillet --agent` on that display with a fixed pairing code, and
quillet-console serving the page. Then it runs the test command with the
stack in its environment and ends everything after it:

  QUILLET_STACK           http://127.0.0.1:P, where the test stops and starts
                          the host and quillet-console (POST /host/stop,
                          /host/start, /console/stop, /console/start) and
                          reads their logs (GET /log/host, /log/console)
  QUILLET_STACK_PAGE      the page's address, http://127.0.0.1:P/
  QUILLET_STACK_URL_FILE  the file holding the console address (0600), which
                          the test's fake shell reads on every console_url
  QUILLET_STACK_CODE, QUILLET_STACK_PAIRING, QUILLET_STACK_SERVER,
  QUILLET_STACK_FP, QUILLET_STACK_SIZE
                          the host's code and pairing code, the relay's
                          address and certificate fingerprint, each
                          monitor's size (WxH)
  QUILLET_STACK_DISPLAY   the host's X display
  QUILLET_STACK_STILLS    with --stills: the folder of quillet-xpattern's
                          still pictures, still-N.ppm for monitor N

With --recorder X_INPUT_RECORDER the host's display is x_input_recorder's
monitors instead (one, or N with --monitors N; --screen WxH leaves spare
area right of them), and GET /log/recorder gives the input it saw, one JSON
event a line; POST /recorder/key?code=N presses and lets go key N on the X
server's own keyboard (the computer's user, not an injector).

With --install-root FOLDER (- for one of the stack's own) the host's virtual display is installed there
(`quillet --install-vdd`, as root or in a user namespace) and the host runs
with QUILLET_INSTALL_ROOT=FOLDER. POST /host/kill ends the host at once, as a
crash would. GET /pixels?x=X&y=Y&w=W&h=H gives the X server's pixels over
that rectangle (read with xwd) as {"mean": [r, g, b], "max": m}.

With --clipboard-peer X_CLIPBOARD_PEER, POST /clipboard/files?path=P&path=Q…
copies those files and folders on the host's display (x_clipboard_peer
--own-files), as its user would; each copy replaces the one before.

With --pulse the host gets a PulseAudio daemon of the stack's own playing a
1 kHz tone at -12 dBFS, and GET /mic/tone records 2 s from the host's virtual
microphone there: {"hz": …, "dbfs": …}. The test command gets no way to the
daemon, so a browser can't play into what the host captures.

A restarted quillet-console keeps the page's port, so the open page is still
admitted. The console address never reaches this script's output.

  console_stack.py QUILLET RELAY CONSOLE XPATTERN [--size WxH] [--stills] [--recorder PATH [--monitors N] [--screen WxH]]
                   [--install-root FOLDER] [--pulse] [--clipboard-peer PATH] -- COMMAND…
"""
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from processes import (BOUND, Failed, host_code, host_folder, recorded_tone, report_failure, start_pulse,
                       start_relay, start_xpattern, stop)

PAIRING = "577215"


class Stack:
    def __init__(self, program, relay, console, xpattern, size, work, stills=False, recorder=None, pulse=False, monitors=1,
                 screen=None, install_root=None, clipboard_peer=None):
        self.console_bin = console
        self.work = work
        self.procs = []
        self.lock = threading.Lock()
        self.host = None
        self.console = None
        self.page = None
        self.args = (program, relay, xpattern, size)
        self.stills = stills
        self.recorder = recorder
        self.monitors = monitors
        self.recorder_log = os.path.join(work, "recorder.log")
        self.with_pulse = pulse
        self.pulse = None
        self.tone = None
        self.screen = screen
        self.install_root = install_root
        self.recorder_proc = None
        self.clipboard_peer = clipboard_peer
        self.copied = None

    def start(self):
        program, relay, xpattern, size = self.args
        stills = ["--stills", self.work] if self.stills else []
        if self.recorder:
            self.display = self.start_recorder(size)
        else:
            self.display = start_xpattern(xpattern, self.procs, "--monitors", "2", "--size", size, "--fps", "30", *stills)
        _, self.server, fingerprint = start_relay(relay, self.work, "127.0.0.1:0", self.procs)
        self.fingerprint = fingerprint
        if self.with_pulse:
            self.pulse = start_pulse()
            self.tone = self.pulse.play([(1000, -12, 1)])
        self.program, _ = host_folder(program, self.work, self.server, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        if self.install_root:
            self.install_vdd()
        self.host_log = os.path.join(self.work, "agent.log")
        self.console_log = os.path.join(self.work, "console.log")
        self.url_file = os.path.join(self.work, "console.url")
        self.code = self.start_host()
        self.start_console()

    def install_vdd(self):
        os.makedirs(self.install_root, exist_ok=True)
        elevate = [] if os.geteuid() == 0 else ["unshare", "-r", "--"]
        env = dict(os.environ, DISPLAY=self.display, QUILLET_INSTALL_ROOT=self.install_root, NO_COLOR="1")
        done = subprocess.run([*elevate, self.program, "--install-vdd"], env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failed(f"--install-vdd failed: {done.stdout}{done.stderr}")

    def start_recorder(self, size):
        screen = ["--screen", self.screen] if self.screen else []
        p = subprocess.Popen([self.recorder, "--monitors", str(self.monitors), "--size", size, *screen],
                             stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.recorder_proc = p
        line = p.stdout.readline().strip()
        if not line.startswith("display :"):
            raise Failed(f"x_input_recorder did not start: {line!r}")
        open(self.recorder_log, "w").close()

        def copy():
            with open(self.recorder_log, "a", encoding="utf-8") as out:
                for event in p.stdout:
                    if event.startswith("{"):
                        out.write(event)
                        out.flush()
        threading.Thread(target=copy, daemon=True).start()
        return line.split(" ", 1)[1]

    def start_host(self):
        offset = os.path.getsize(self.host_log) if os.path.exists(self.host_log) else 0
        env = dict(os.environ, DISPLAY=self.display, XDG_DATA_HOME=os.path.join(self.work, "data"), NO_COLOR="1",
                   QUILLET_LOG="info", **(self.pulse.env if self.pulse else {}),
                   **({"QUILLET_INSTALL_ROOT": self.install_root} if self.install_root else {}))
        self.host = subprocess.Popen([self.program, "--agent"], stdout=open(self.host_log, "a"),
                                     stderr=subprocess.STDOUT, env=env)
        self.procs.append(self.host)
        return host_code(self.host_log, offset)

    def start_console(self):
        # The page's port stays the same across restarts: the open page's
        # origin is the one a new quillet-console admits.
        page = ["--page", self.page.removeprefix("http://").rstrip("/")] if self.page else []
        if os.path.exists(self.url_file):
            os.remove(self.url_file)
        self.console = subprocess.Popen(
            [self.console_bin, "--server", self.server, "--fp", self.fingerprint,
             "--identity", os.path.join(self.work, "console.key"), "--url-file", self.url_file, *page],
            stdout=subprocess.PIPE, stderr=open(self.console_log, "a"), text=True,
            env=dict(os.environ, NO_COLOR="1", QUILLET_LOG="info"))
        self.procs.append(self.console)
        line = self.console.stdout.readline().split()
        if len(line) != 2 or line[0] != "page":
            raise Failed(f"quillet-console did not start: {line}")
        self.page = line[1]
        wait_for_file(self.url_file)

    def control(self, path):
        with self.lock:
            if path == "/host/stop":
                stop(self.host)
            elif path == "/host/kill":
                self.host.send_signal(signal.SIGKILL)
                self.host.wait()
            elif path == "/host/start":
                self.code = self.start_host()
                return self.code
            elif path == "/console/stop":
                stop(self.console)
            elif path == "/console/start":
                self.start_console()
            elif path.startswith("/clipboard/files?") and self.clipboard_peer:
                paths = urllib.parse.parse_qs(urllib.parse.urlparse(path).query).get("path", [])
                self.copy_files(paths)
            elif path.startswith("/recorder/key?") and self.recorder_proc:
                code = int(urllib.parse.parse_qs(urllib.parse.urlparse(path).query)["code"][0])
                self.recorder_proc.stdin.write(f"key {code}\n")
                self.recorder_proc.stdin.flush()
            else:
                return None
            return "ok"

    def copy_files(self, paths):
        if self.copied:
            stop(self.copied)
        p = subprocess.Popen([self.clipboard_peer, "--own-files", *paths], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, DISPLAY=self.display))
        self.procs.append(p)
        self.copied = p
        if json.loads(p.stdout.readline() or "{}").get("owned") is not True:
            raise Failed(f"x_clipboard_peer didn't take the clipboard for {paths}")

    def pixels(self, query):
        q = {k: int(v[0]) for k, v in urllib.parse.parse_qs(query).items()}
        return json.dumps(screen_pixels(self.display, q["x"], q["y"], q["w"], q["h"]))

    def mic_tone(self):
        if not self.pulse:
            return None
        hz, dbfs = recorded_tone(self.pulse)
        return json.dumps({"hz": hz, "dbfs": dbfs})

    def stop(self):
        for p in reversed(self.procs):
            stop(p)
        if self.tone:
            self.tone.stop()
        if self.pulse:
            self.pulse.stop()
            shutil.rmtree(self.pulse.folder, ignore_errors=True)


def screen_pixels(display, x, y, w, h):
    """The mean colour and the brightest channel of a rectangle of the
    screen, from an xwd dump of the root window (every 4th pixel each way)."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if bits_per_pixel != 32:
        raise Failed(f"xwd gave {bits_per_pixel} bits a pixel")
    data = dump[header_size + 12 * ncolors:]
    order = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    total, peak, count = [0, 0, 0], 0, 0
    for py in range(max(y, 0), min(y + h, height), 4):
        row = py * bytes_per_line
        for px in range(max(x, 0), min(x + w, width), 4):
            p = int.from_bytes(data[row + px * 4:row + px * 4 + 4], order)
            rgb = [(p & m) >> s for m, s in zip(masks, shifts)]
            total = [t + c for t, c in zip(total, rgb)]
            peak = max(peak, *rgb)
            count += 1
    return {"mean": [t / max(count, 1) for t in total], "max": peak}


def wait_for_file(path, limit=BOUND):
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read().endswith("\n"):
                    return
        time.sleep(0.02)
    raise Failed(f"quillet-console wrote no address into {path}")


def serve_control(stack):
    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, status, text):
            body = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            try:
                done = stack.control(self.path)
            except Failed as e:
                return self.answer(500, str(e))
            self.answer(200, done) if done else self.answer(404, "unknown")

        def do_GET(self):
            if self.path.startswith("/pixels?"):
                try:
                    return self.answer(200, stack.pixels(self.path.split("?", 1)[1]))
                except (Failed, KeyError, ValueError, subprocess.CalledProcessError) as e:
                    return self.answer(500, str(e))
            if self.path == "/mic/tone":
                tone = stack.mic_tone()
                return self.answer(200, tone) if tone else self.answer(404, "no sound server")
            logs = {"/log/host": stack.host_log, "/log/console": stack.console_log, "/log/recorder": stack.recorder_log}
            if self.path not in logs or not os.path.exists(logs[self.path]):
                return self.answer(404, "unknown")
            with open(logs[self.path], encoding="utf-8", errors="replace") as f:
                self.answer(200, f.read())

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    args = sys.argv[1:]
    split = args.index("--")
    mine, command = args[:split], args[split + 1:]
    size = "1280x720"
    if "--size" in mine:
        at = mine.index("--size")
        size = mine[at + 1]
        del mine[at:at + 2]
    stills = "--stills" in mine
    if stills:
        mine.remove("--stills")
    recorder = None
    if "--recorder" in mine:
        at = mine.index("--recorder")
        recorder = mine[at + 1]
        del mine[at:at + 2]
    pulse = "--pulse" in mine
    if pulse:
        mine.remove("--pulse")
    monitors = 1
    if "--monitors" in mine:
        at = mine.index("--monitors")
        monitors = int(mine[at + 1])
        del mine[at:at + 2]
    screen = None
    if "--screen" in mine:
        at = mine.index("--screen")
        screen = mine[at + 1]
        del mine[at:at + 2]
    clipboard_peer = None
    if "--clipboard-peer" in mine:
        at = mine.index("--clipboard-peer")
        clipboard_peer = mine[at + 1]
        del mine[at:at + 2]
    install_root = None
    if "--install-root" in mine:
        at = mine.index("--install-root")
        install_root = mine[at + 1]
        del mine[at:at + 2]
    program, relay, console, xpattern = mine
    work = tempfile.mkdtemp(prefix="quillet-stack-")
    stack = None
    try:
        # "-": a folder of the stack's own.
        if install_root:
            install_root = os.path.join(work, "install-root") if install_root == "-" else os.path.abspath(install_root)
        stack = Stack(program, relay, console, xpattern, size, work, stills, recorder, pulse, monitors, screen,
                      install_root, clipboard_peer)
        stack.start()
        control = serve_control(stack)
        env = dict(os.environ, QUILLET_STACK=f"http://127.0.0.1:{control.server_address[1]}",
                   QUILLET_STACK_PAGE=stack.page, QUILLET_STACK_URL_FILE=stack.url_file,
                   QUILLET_STACK_DISPLAY=stack.display, QUILLET_STACK_CODE=stack.code, QUILLET_STACK_PAIRING=PAIRING, QUILLET_STACK_SERVER=stack.server,
                   QUILLET_STACK_FP=stack.fingerprint, QUILLET_STACK_SIZE=size)
        if stills:
            env["QUILLET_STACK_STILLS"] = work
        status = subprocess.run(command, env=env).returncode
        if status != 0:
            report_failure(f"{command[-1]} ended with {status}", work, ("agent.log", "console.log", "relay.log"))
        control.shutdown()
        return status
    except Failed as e:
        return report_failure(e, work, ("agent.log", "console.log", "relay.log"))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
