"""The launcher end to end on an X display of its own: a fresh copy against
the demo content shows the download button; clicks download (the archive
slowed just enough for the progress to show), unpack and update the game,
start it with its zone, and switch to the second zone, whose news is drawn;
a restart keeps the second zone.

    sorvel_launcher_test.py SORVEL XSHOT SKIN_LAYOUT DEMO_GAME CONTENT_SETTINGS

Everything is the test's own: the Xvfb, the content server's port, the
folders, and the processes it ends (by their ids). When it fails it prints
download.log and keeps the screenshots' folder.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "sorvel", "testing")
sys.path.insert(0, TESTING)

from launcher_tour import Tour, TourFailed, YELLOW, near  # noqa: E402

SORVEL, XSHOT, LAYOUT, DEMO_GAME, SETTINGS = sys.argv[1:6]
BOUND = 90.0  # every wait, for a slow and loaded machine


def start_xvfb():
    read, write = os.pipe()
    # -noreset: a server that resets as its last client leaves refuses the
    # next one for a moment.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise TourFailed("Xvfb didn't start")
    return xvfb, ":" + number


def start_content(work):
    content = os.path.join(work, "content")
    subprocess.run([sys.executable, os.path.join(TESTING, "demo_content.py"), content, "--demo-game", DEMO_GAME,
                    "--settings", SETTINGS], check=True, stdout=subprocess.DEVNULL)
    # The launcher's own update link serves this very build: it finds itself current.
    shutil.copyfile(SORVEL, os.path.join(content, "launcher", "sorvel"))
    out = open(os.path.join(work, "content.out"), "w")
    server = subprocess.Popen([sys.executable, os.path.join(TESTING, "content_server.py"), "--root", content,
                               "--access-log", os.path.join(work, "content.log")], stdout=subprocess.PIPE,
                              stderr=out, text=True)
    line = server.stdout.readline()
    match = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
    if not match:
        raise TourFailed("the content server didn't start: %r" % line)
    return server, "http://" + match.group(1)


def own_processes(folder):
    """Processes whose program lies below `folder`: the launcher's children."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(folder + os.sep):
            found.append(int(entry))
    return found


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    work = tempfile.mkdtemp(prefix="sorvel-launcher-")
    app_dir = os.path.join(work, "Sorvel")  # named after the launcher: no first-run move
    shots = os.path.join(work, "shots")
    os.makedirs(app_dir)
    shutil.copyfile(SORVEL, os.path.join(app_dir, "Sorvel"))
    os.chmod(os.path.join(app_dir, "Sorvel"), 0o755)
    xvfb = server = launcher = None
    tour = None
    try:
        xvfb, display = start_xvfb()
        server, base = start_content(work)
        env = dict(os.environ, DISPLAY=display, SORVEL_CONTENT_BASE=base, HOME=work,
                   XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_RUNTIME_DIR=os.path.join(work, "runtime"), NO_AT_BRIDGE="1")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        os.environ.update(DISPLAY=display)

        def start_launcher():
            return subprocess.Popen([os.path.join(app_dir, "Sorvel")], cwd=app_dir, env=env,
                                    stdout=open(os.path.join(work, "launcher.out"), "a"), stderr=subprocess.STDOUT)

        launcher = start_launcher()
        tour = Tour(app_dir, base, XSHOT, LAYOUT, shots, out=lambda line: print(line, flush=True), bound=BOUND)
        tour.run()
        with open(os.path.join(app_dir, "launcher.ini"), encoding="utf-8") as f:
            if not re.search(r"SelectedZone\s*=\s*1", f.read()):
                raise TourFailed("launcher.ini doesn't hold the second zone")

        tour.begin("a restarted launcher selects the second zone")
        stop(launcher)
        end(own_processes(app_dir))  # the demo game
        mark = len(tour.log_text())
        launcher = start_launcher()
        tour.wait_log("[NewsMarquee] fetch start zone=1", mark)
        if "fetch start zone=0" in tour.log_text()[mark:]:
            raise TourFailed("the restarted launcher fetched the first zone's news")
        card = tour.rects["zone_wrap1"]
        tour.wait("the second zone's card selected",
                  lambda: (lambda p: p and near(p.at(card[0] + 6, card[1] + card[3] - 6), YELLOW))(tour.picture()))
        tour.keep("restarted", window=True)
        tour.end()
        print("ok")
        return 0
    except (TourFailed, subprocess.CalledProcessError, OSError) as e:
        print("FAILED: %s" % e, flush=True)
        if tour:
            print("download.log:\n" + tour.log_text())
        print("screenshots and logs kept in %s" % work, flush=True)
        work = None
        return 1
    finally:
        stop(launcher)
        end(own_processes(app_dir))
        stop(server)
        stop(xvfb)
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
