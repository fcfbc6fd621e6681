#!/usr/bin/python3
"""A tour of the launcher as a user takes it, clicking with xdotool at the
controls' places from sorvel-skin-layout and reading the window back with
xshot: the download button of a fresh install, the download with its
progress, the unpacking and the forced update, the start of the game with
its zone, and the switch to the second zone with that zone's news. The
end-to-end test and `scripts/run sorvel` take it.

    launcher_tour.py --app-dir DIR --content-base URL --xshot PROGRAM
                     --layout PROGRAM --shots DIR

The launcher runs from DIR (download.log is there) on the X server that
DISPLAY names; the tour prints each step with the download.log lines that
it caused and keeps a screenshot of each step in the shots folder.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

# The download button, the progress bar and the start button's colour.
YELLOW = (0xff, 0xd3, 0x25)
ARCHIVE = "/game0/Client.7z"


class TourFailed(Exception):
    pass


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


class Picture:
    """A binary PPM (P6) as xshot writes it."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = []
        at = 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.rgb = data[at + 1:]

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])

    def share(self, rect, colour):
        """The share of the rectangle's pixels near `colour`."""
        left, top, width, height = rect
        hits = total = 0
        for y in range(max(top, 0), min(top + height, self.height)):
            for x in range(max(left, 0), min(left + width, self.width)):
                total += 1
                hits += near(self.at(x, y), colour)
        return hits / total if total else 0.0

    def region(self, rect):
        left, top, width, height = rect
        rows = []
        for y in range(max(top, 0), min(top + height, self.height)):
            i = 3 * (y * self.width + left)
            rows.append(self.rgb[i:i + 3 * width])
        return b"".join(rows)


class Tour:
    def __init__(self, app_dir, content_base, xshot, layout, shots, out=print, bound=60.0):
        self.app_dir = app_dir
        self.content_base = content_base
        self.xshot = xshot
        self.shots = shots
        self.out = out
        self.bound = bound
        self.step = 0
        self.log_seen = 0
        os.makedirs(shots, exist_ok=True)
        self.rects = {}
        listing = subprocess.run([layout], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            name, *numbers = line.split()
            self.rects[name] = tuple(int(n) for n in numbers[:4])

    # What the tour reads.
    def log_text(self):
        try:
            with open(os.path.join(self.app_dir, "download.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def new_log_lines(self):
        """download.log's lines since the last call."""
        text = self.log_text()
        lines = text[self.log_seen:]
        self.log_seen = len(text)
        return [line for line in lines.splitlines() if line.strip()]

    def window_origin(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Basic", "getwindowgeometry"],
                               capture_output=True, text=True)
        for line in found.stdout.splitlines():
            if "Position:" in line:
                x, y = line.split("Position:")[1].split()[0].split(",")
                return int(x), int(y)
        return None

    def picture(self, name=None):
        """The launcher window as it is drawn now; kept as NN-name.png when named."""
        path = os.path.join(self.shots, "current.ppm")
        taken = subprocess.run([self.xshot, "--window-class", "Basic", path], capture_output=True, text=True)
        if taken.returncode != 0:
            return None
        picture = Picture(path)
        if name:
            self.keep(name, window=True)
        return picture

    def keep(self, name, window=False):
        path = os.path.join(self.shots, "%02d-%s.png" % (self.step, name))
        subprocess.run([self.xshot, *(["--window-class", "Basic"] if window else []), path],
                       capture_output=True)
        return path

    def wait(self, what, condition, bound=None):
        until = time.monotonic() + (bound or self.bound)
        while time.monotonic() < until:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise TourFailed("waited %.0f s for %s" % (bound or self.bound, what))

    def wait_log(self, text, after=0, bound=None):
        return self.wait("download.log to say %r" % text, lambda: text in self.log_text()[after:], bound)

    def click(self, control):
        left, top, width, height = self.rects[control]
        x0, y0 = self.wait("the launcher window", self.window_origin)
        subprocess.run(["xdotool", "mousemove", str(x0 + left + width // 2), str(y0 + top + height // 2),
                        "click", "1"], check=True)

    def begin(self, title):
        self.step += 1
        self.out("step %d: %s" % (self.step, title))

    def end(self):
        for line in self.new_log_lines():
            self.out("    " + line)

    # The states of the game box's button.
    def button_share(self, picture):
        return picture.share(self.rects["btn_start"], YELLOW) if picture else 0.0

    def text_pixels(self, picture):
        """The button's pixels that aren't its yellow: its text."""
        left, top, width, height = self.rects["btn_start"]
        inner = (left + 6, top + 6, width - 12, height - 12)
        return round((1.0 - picture.share(inner, YELLOW)) * (width - 12) * (height - 12))

    def button_shown(self):
        picture = self.picture()
        return picture if self.button_share(picture) > 0.6 else None

    def progress_shown(self):
        """The box's button gone and the bar's yellow in the box instead."""
        picture = self.picture()
        if not picture or self.button_share(picture) > 0.5:
            return None
        box = self.rects["single_bg"]
        panel = (0, box[1] + box[3] - 90, picture.width, 90)
        return picture if picture.share(panel, YELLOW) * panel[2] * panel[3] > 40 else None

    def fixture(self, path, value=None, method="POST"):
        data = json.dumps(value).encode() if value is not None else None
        request = urllib.request.Request(self.content_base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=self.bound) as answer:
            answer.read()
            return answer

    def hold_archive(self):
        """The server sends half of the game's archive and holds the rest
        until the tour has seen the download's progress (release_archive)."""
        size = int(self.fixture(ARCHIVE, method="HEAD").headers["Content-Length"])
        self.fixture("/_fixture/rules", {ARCHIVE: {"gate": "archive", "gate_after": size // 2}})

    def release_archive(self):
        self.fixture("/_fixture/open", ["archive"])

    def game_folder(self):
        return os.path.join(self.app_dir, "Game", "Sorvel", "System-Sorvel")

    def run(self):
        """The tour up to the second zone; returns what the checks need."""
        self.hold_archive()
        self.new_log_lines()

        self.begin("a fresh launcher shows the download button")
        first = self.wait("the game panel", self.button_shown)
        self.keep("download-button", window=True)
        download_text = self.text_pixels(first)
        self.wait_log("[NewsMarquee] parsed items=")
        self.end()

        self.begin("a click downloads the game, with its progress")
        mark = len(self.log_text())
        self.click("btn_start")
        self.wait_log("[DownloadGame] start game=", mark)
        self.wait("the progress bar", self.progress_shown)
        self.keep("progress", window=True)
        self.release_archive()
        self.end()

        self.begin("the archive is unpacked and the game updated")
        self.wait_log("7z extract from=", mark)
        self.wait_log("full pack extracted, force one game update", mark)
        self.wait_log("update-only done, waiting for Start click", mark)
        started = self.wait("the start button", self.button_shown)
        start_text = self.text_pixels(started)
        if not start_text < 0.8 * download_text:
            raise TourFailed("the box's button still reads as the download button (%d text pixels, before %d)"
                             % (start_text, download_text))
        self.keep("start-button", window=True)
        self.end()

        self.begin("a click starts the game with its zone")
        mark = len(self.log_text())
        self.click("btn_start")
        self.wait_log("param=/zone:1", mark)
        game_log = os.path.join(self.game_folder(), "demo_game.log")

        def game_started():
            try:
                with open(game_log, encoding="utf-8") as f:
                    return "started /zone:1" in f.read()
            except OSError:
                return False
        self.wait("the demo game's own log line", game_started)
        self.wait("the demo game's window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "Lineage II"], capture_output=True).returncode == 0)
        self.keep("game-started")
        self.end()

        self.begin("a click on the second zone shows its news")
        before = self.picture()
        mark = len(self.log_text())
        self.click("zone_row1")
        self.wait_log("[NewsMarquee] fetch start zone=1", mark)
        self.wait_log("[NewsMarquee] parsed items=", mark)
        lines = self.rects["notice_line0"]
        self.wait("the second zone's news on screen",
                  lambda: (lambda p: p and p.region(lines) != before.region(lines))(self.picture()))
        self.keep("second-zone", window=True)
        self.end()
        return {"selected_zone_ini": os.path.join(self.app_dir, "launcher.ini")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app-dir", required=True)
    parser.add_argument("--content-base", required=True)
    parser.add_argument("--xshot", required=True)
    parser.add_argument("--layout", required=True)
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    tour = Tour(args.app_dir, args.content_base, args.xshot, args.layout, args.shots,
                out=lambda line: print(line, flush=True))
    try:
        tour.run()
    except TourFailed as e:
        print("tour stopped: %s (screenshots in %s)" % (e, args.shots), flush=True)
        return 1
    print("tour done: the launcher keeps running (screenshots in %s)" % args.shots, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
