"""A per-user copy updates itself from a release list of the test's own.

The program file is a copy of console_window_probe (the program with a
driver for its host window's page), installed with --install-user; its
config.toml's `update_feed` names content_server.py's feed.json, which offers
9.9.9 whose file is the program's own bytes. Checks: the tray's tooltip
offers the update; host_action update_install downloads it, checks it,
puts it in place of the program file and restarts into it (the same process
runs the file anew, with its arguments); the restarted copy offers it again
(its version is still the old one) and its Quit ends it with 0.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

from processes import (Failed, TrayWatcher, run_test, start_session_bus, start_xvfb, wait_for)

PROBE, WATCHER, CONTENT_SERVER = sys.argv[1:4]


def start_site(root, procs):
    server = subprocess.Popen([sys.executable, CONTENT_SERVER, "--root", root], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    procs.append(server)
    line = server.stdout.readline()
    m = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
    if not m:
        raise Failed(f"content_server.py didn't start: {line!r}")
    return f"http://{m.group(1)}"


def main():
    def body(work, procs):
        folder = os.path.join(work, "copy")
        os.makedirs(folder)
        program = os.path.join(folder, "quillet")
        shutil.copy(PROBE, program)
        site = os.path.join(work, "site")
        os.makedirs(os.path.join(site, "files"))
        shutil.copy(PROBE, os.path.join(site, "files", "quillet-9.9.9"))
        data = open(PROBE, "rb").read()
        base = start_site(site, procs)
        feed = {"releases": [{"version": "9.9.9", "prerelease": False, "page": f"{base}/releases/9.9.9",
                              "file": {"url": f"{base}/files/quillet-9.9.9", "name": "quillet", "size": len(data),
                                       "sha256": hashlib.sha256(data).hexdigest()}}]}
        with open(os.path.join(site, "feed.json"), "w") as f:
            json.dump(feed, f)
        # No relay: the host only tries.
        with open(os.path.join(folder, "config.toml"), "w") as f:
            f.write(f'server = "127.0.0.1:9"\nupdate_feed = "{base}/feed.json"\n')

        display = start_xvfb(procs)
        bus = start_session_bus(procs)
        watcher = TrayWatcher(WATCHER, bus, procs)
        env = {**os.environ, "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus, "NO_AT_BRIDGE": "1",
               "XDG_DATA_HOME": os.path.join(work, "data"), "XDG_CONFIG_HOME": os.path.join(work, "config"),
               "QUILLET_LOG": "info", "NO_COLOR": "1"}
        installed = subprocess.run([program, "--tray", "--install-user"], env=env, capture_output=True, text=True,
                                   timeout=60)
        if installed.returncode != 0 or "Quillet is installed for this user" not in installed.stderr:
            raise Failed(f"--install-user: {installed.returncode} {installed.stderr}")

        log = os.path.join(work, "desktop.log")
        desktop = subprocess.Popen([program, "--tray"], env=env, stdin=subprocess.PIPE, stdout=open(log, "w"),
                                   stderr=subprocess.STDOUT, text=True)
        procs.append(desktop)
        watcher.expect(lambda s: "registered" in s, "registration")
        offered = lambda s: "Update available: v9.9.9" in s.get("tooltip", {}).get("text", "")
        watcher.expect(offered, "the update in the tooltip", limit=60)

        os.utime(program, (0, 0))
        desktop.stdin.write("action update_install\n")
        desktop.stdin.flush()
        wait_for(log, r"acted update_install", limit=60)
        restarted = wait_for(log, r"9\.9\.9 is installed, restarting", limit=60)
        if os.stat(program).st_mtime == 0:
            raise Failed("the program file wasn't replaced")
        if hashlib.sha256(open(program, "rb").read()).hexdigest() != feed["releases"][0]["file"]["sha256"]:
            raise Failed("the program file isn't the release's")
        # The process runs the new file: a second start checks again.
        wait_for(log, r"checking for updates", restarted.end(), limit=60)
        if os.readlink(f"/proc/{desktop.pid}/exe") != program:
            raise Failed(f"the process runs {os.readlink(f'/proc/{desktop.pid}/exe')}")
        leftovers = [n for n in os.listdir(folder) if n not in ("quillet", "config.toml")]
        if leftovers:
            raise Failed(f"the download left {leftovers}")
        watcher.state.pop("tooltip", None)
        watcher.state.pop("registered", None)
        watcher.expect(lambda s: "registered" in s and offered(s), "the update offered again after the restart", 60.0,
                       errors_end=False)
        watcher.click("Quit")
        if desktop.wait(timeout=30) != 0:
            raise Failed(f"the copy ended with {desktop.returncode}")
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-update-", body, ("desktop.log",))


if __name__ == "__main__":
    sys.exit(main())
