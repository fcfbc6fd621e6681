"""`quillet --install` and `quillet --service` under a logind and a systemd of
the test's own. The program file is a copy of console_window_probe, the
program with a driver for its host window's page, so that unit, host and
tray are one file and the tray's actions can be called.

Two X sessions: c1 the sign-in screen of `nobody` (1280 x 720), c2 root's
(1920 x 1080). `--install` writes the unit into a root folder of the test's
own, enables it and has fake_systemd (which reads that root) start it; the
service keeps a host in the active session as that session's user. Checks:
the host runs as 65534 on c1 and a controller sees 1280 x 720; after
`activate c2` the host runs as root on c2 with the same identity and code,
and the controller sees 1920 x 1080; root's desktop application on c2
follows the host through the host pipe, its tray shows the code, dims when
the host is killed and shows the code again once the service has restarted
it; the tray's new_code shows the host's new code in the tooltip, its
lock_on_end has the service write config.toml and every tray sees the flag,
and its autostart disables the unit and removes the entry. With the tray
connected, its clipboard pipe carries the files of c2's clipboard: a folder
copied on c2 reaches a controller read through the tray, and the
controller's folder is on c2's clipboard under the tray's own FUSE folder,
read through the host; a client of c1 is refused on that pipe; once the
tray is killed, the host reads a copied folder itself. `--uninstall` stops
the unit in order, removes every file it installed, the tray exits and
every process ends with 0.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from processes import (Controller, Failed, TrayWatcher, controller_args, host_folder, report_failure, same_tree,
                       service_hosts, start_relay, start_session_bus, start_xvfb, stop, wait_for, wait_paths)

PROGRAM, RELAY, CONNECT, FAKE_LOGIND, FAKE_SYSTEMD, WATCHER, PEER = sys.argv[1:8]
PAIRING = "246810"
NOBODY = 65534
SKIPPED = 77  # CTest's skip code
# The test's own folder: only the hosts whose program lies in it are this run's.
WORK = None


def wait_host(session, uid, limit=30.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        hosts = service_hosts(WORK)
        if list(hosts.values()) == [(uid, session)]:
            return next(iter(hosts))
        time.sleep(0.1)
    raise Failed(f"no single host of uid {uid} in {session}: {service_hosts(WORK)}")


def private_folder(path, uid):
    os.makedirs(path)
    os.chown(path, uid, uid)
    os.chmod(path, 0o700)
    return path


def showing(code):
    shown = f"Control code {int(code):06d}"
    shown = shown[:-3] + " " + shown[-3:]
    return lambda s: (s.get("tooltip", {}).get("text") == shown and s.get("icon", {}).get("grey") is False)


def dimmed(s):
    return s.get("icon", {}).get("grey") is True


class PipeTray:
    """The host pipe as a tray speaks it, on a plain socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")

    def status(self):
        line = self.file.readline()
        if not line:
            raise Failed("the host closed the pipe")
        return json.loads(line)

    def send(self, message):
        self.sock.sendall(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def close(self):
        self.file.close()
        self.sock.close()


class Logind:
    def __init__(self, procs):
        # Processes that no line maps, the trays among them, are c2's.
        self.proc = subprocess.Popen([FAKE_LOGIND, "--pid-session", "c2"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        procs.append(self.proc)
        first = self.proc.stdout.readline()
        if not first.startswith("address "):
            raise Failed(f"fake_logind didn't start: {first!r}")
        self.address = first.split(" ", 1)[1].strip()

    def change(self, *lines):
        for line in lines:
            self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()


def seen_size(work, address, fingerprint, code):
    c = Controller(CONNECT, controller_args(work, address, fingerprint, code) + ["--pairing", PAIRING],
                   open(os.path.join(work, "connect.log"), "a"))
    try:
        c.connected()
        d = c.event("hello")["displays"][0]
        c.interrupt(check=False)
        return d["width"], d["height"]
    finally:
        stop(c.proc)


def make_folder(path, files):
    """A folder of `files` ({relative path: size}) of random bytes."""
    for name, size in files.items():
        os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
        with open(os.path.join(path, name), "wb") as out:
            out.write(os.urandom(size))
    return path


def own_files(display, procs, *paths):
    """x_clipboard_peer owning the display's clipboard with `paths` as copied
    files, once it owns it."""
    p = subprocess.Popen([PEER, "--own-files", *paths], stdout=subprocess.PIPE, env={**os.environ, "DISPLAY": display},
                         text=True)
    procs.append(p)
    if json.loads(p.stdout.readline() or "{}").get("owned") is not True:
        raise Failed("x_clipboard_peer didn't take the clipboard")
    return p


def session_of_pid(bus, pid):
    """The login session fake_logind gives `pid` now."""
    got = subprocess.run(["busctl", f"--address={bus}", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "GetSessionByPID", "u", str(pid)],
                         capture_output=True, text=True, timeout=10)
    return got.stdout.strip().rsplit("/", 1)[-1].rstrip('"')


# Connects to the socket named by its argument once told on standard input,
# and says whether the other end closed it.
REFUSED_CLIENT = """
import socket, sys
sys.stdin.readline()
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect(sys.argv[1])
print("closed" if s.recv(1) == b"" else "open", flush=True)
"""

def main():
    if os.geteuid() != 0:
        print("SKIPPED: the service starts hosts as other users, which needs root")
        return SKIPPED
    global WORK
    work = WORK = tempfile.mkdtemp(prefix="quillet-service-")
    os.chmod(work, 0o755)
    procs = []
    log_path = os.path.join(work, "service.log")
    try:
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, config = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        os.chmod(os.path.dirname(program), 0o755)
        greeter = start_xvfb(procs, "1280x720x24")
        desk = start_xvfb(procs, "1920x1080x24")
        run_nobody = private_folder(os.path.join(work, "run", str(NOBODY)), NOBODY)
        run_root = private_folder(os.path.join(work, "run", "0"), 0)
        os.chmod(os.path.join(work, "run"), 0o755)

        logind = Logind(procs)
        logind.change(f"user {NOBODY} nobody {run_nobody}", f"user 0 root {run_root}",
                      f"session c1 {NOBODY} x11 greeter {greeter} {os.getpid()}",
                      f"session c2 0 x11 user {desk} {os.getpid()}", "activate c1")
        root = os.path.join(work, "root")
        os.mkdir(root)
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": logind.address, "XDG_DATA_HOME": os.path.join(work, "data"),
               "XDG_CONFIG_HOME": os.path.join(work, "config"), "QUILLET_INSTALL_ROOT": root,
               "QUILLET_LOG": "info,quillet_lib::host::session=debug,quillet_app::clipboard=debug", "NO_COLOR": "1"}
        log = open(log_path, "w")
        systemd = subprocess.Popen([FAKE_SYSTEMD, "--bus", logind.address, "--root", root],
                                   stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env, text=True)
        procs.append(systemd)
        wait_for(log_path, r"(?m)^ready$", limit=60)

        # 0. Installed: the unit written, enabled and started.
        installed = subprocess.run([program, "--install"], env=env, capture_output=True, text=True, timeout=60)
        if installed.returncode != 0 or "the Quillet service is installed and running" not in installed.stderr:
            raise Failed(f"--install: {installed.returncode} {installed.stderr}")
        files = [os.path.join(root, f) for f in ("etc/systemd/system/quillet.service",
                                                 "etc/polkit-1/rules.d/50-quillet.rules",
                                                 "etc/xdg/autostart/quillet.desktop")]
        wanted = os.path.join(root, "etc/systemd/system/graphical.target.wants/quillet.service")
        if not all(os.path.exists(f) for f in files) or not os.path.islink(wanted):
            raise Failed(f"--install left {sorted(os.listdir(root))}")
        wait_for(log_path, r"StartUnit quillet.service")

        # 1. The sign-in screen's host, as nobody.
        wait_for(log_path, r"notify READY=1")
        first = wait_host("c1", NOBODY)
        m = wait_for(log_path, r"host identity loaded key=([0-9a-f]+)")
        key = m.group(1)
        code = wait_for(log_path, r"host connected to the server code=(\d+)").group(1)
        if seen_size(work, address, fingerprint, code) != (1280, 720):
            raise Failed("the controller didn't see the sign-in screen's 1280 x 720")

        # 2. The user's session: the host moves, same identity, same code.
        mark = os.path.getsize(log_path)
        logind.change("activate c2")
        wait_for(log_path, r"the console session changed, moving the host from=c1 to=c2", mark)
        second = wait_host("c2", 0)
        if second == first:
            raise Failed("the host didn't restart")
        again = wait_for(log_path, r"host identity loaded key=([0-9a-f]+)", mark).group(1)
        if again != key:
            raise Failed(f"the host's identity changed from {key} to {again}")
        moved = wait_for(log_path, r"host connected to the server code=(\d+)", mark).group(1)
        if moved != code:
            raise Failed(f"the code changed from {code} to {moved}")
        if seen_size(work, address, fingerprint, code) != (1920, 1080):
            raise Failed("the controller didn't see the user's 1920 x 1080")

        # 3. Root's desktop on c2 is a tray of the service's host.
        bus = start_session_bus(procs)
        watcher = TrayWatcher(WATCHER, bus, procs)
        tray_log = os.path.join(work, "tray.log")
        tray_env = {**env, "DISPLAY": desk, "DBUS_SESSION_BUS_ADDRESS": bus, "XDG_RUNTIME_DIR": run_root,
                    "XDG_DATA_HOME": os.path.join(work, "tray-data"), "NO_AT_BRIDGE": "1", "QUILLET_LOG": "debug"}

        def start_tray():
            t = subprocess.Popen([program, "--tray"], env=tray_env, stdout=open(tray_log, "a"),
                                 stderr=subprocess.STDOUT, stdin=subprocess.PIPE, text=True)
            procs.append(t)
            return t
        tray = start_tray()
        watcher.expect(lambda s: "registered" in s, "registration")
        watcher.expect(showing(code), f"the code {code}", limit=60)

        # The tray's actions reach the host, and its answers every tray (a
        # second one reads them on the pipe).
        pipe = PipeTray(os.path.join(run_root, "quillet", "host-c2.sock"))
        first = pipe.status()
        if first["host"]["code"] != int(code) or first["host"]["lock_on_end"] is not False:
            raise Failed(f"the pipe's first status: {first}")

        def act(action):
            tray_mark = os.path.getsize(tray_log)
            tray.stdin.write(f"action {action}\n")
            tray.stdin.flush()
            wait_for(tray_log, f"acted {action}", tray_mark, limit=60)

        # 2. A new code: the tooltip shows it.
        mark = os.path.getsize(log_path)
        act("new_code")
        renewed = wait_for(log_path, r"host connected to the server code=(\d+)", mark, limit=60).group(1)
        if renewed == code:
            raise Failed("the code didn't change")
        code = renewed
        watcher.expect(showing(code), f"the new code {code}", limit=60)

        # 3. Lock on end: the service writes config.toml, and the status flips.
        act("lock_on_end")
        while pipe.status()["host"]["lock_on_end"] is not True:
            pass
        if "lock_on_end = true" not in open(config).read():
            raise Failed("the host's write of config.toml didn't land")

        # 4. Autostart off: the service (root) disables the unit and removes
        # every user's entry; the host saves the setting.
        act("autostart")
        while pipe.status()["autostart"] is not False:
            pass
        pipe.close()
        if os.path.lexists(wanted) or os.path.exists(files[2]):
            raise Failed("autostart off left the unit enabled or the entry")
        if "autostart = false" not in open(config).read():
            raise Failed("autostart off wasn't saved")

        # A host killed: the tray dims, and the restarted host's code is back.
        restarted = os.path.getsize(log_path)
        os.kill(second, 9)
        watcher.expect(dimmed, "the dimmed picture")
        watcher.expect(showing(code), "the code again")
        wait_host("c2", 0)

        # The files of c2's clipboard go through the tray, which is back on
        # the restarted host's clipboard pipe.
        wait_for(log_path, r"the tray is handling clipboard files", restarted, limit=60)
        clip_pipe = os.path.join(run_root, "quillet", "clip-c2.sock")
        mount = os.path.join(run_root, "quillet", f"pasted-{tray.pid}")
        connect_log = os.path.join(work, "connect.log")
        notes = make_folder(os.path.join(work, "controller-files", "notes"),
                            {"a:b.txt": 11, "big.bin": (3 << 20) + 5, "sub/deep.txt": 4000})
        fetched = os.path.join(work, "fetched")
        mark, tray_mark, connect_mark = (os.path.getsize(p) for p in (log_path, tray_log, connect_log))
        # It decodes, so acknowledges the picture: the host keeps a session
        # without acknowledgements 20 s at most.
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--decode", "--list", "--fetch", fetched, "--offer", notes],
                       open(connect_log, "a"), {**os.environ, "QUILLET_LOG": "info,quillet_link::files=debug"})
        procs.append(c.proc)
        c.connected()

        # The controller's folder is on c2's clipboard under the tray's
        # FUSE folder, and copies identical: each file read through the host.
        # Where FUSE can't be used, pasting is left out.
        pasting = os.access("/dev/fuse", os.R_OK | os.W_OK)
        if not pasting:
            print("the pasting step is skipped: /dev/fuse can't be used here")
        else:
            pasted = wait_paths(PEER, desk, mount,
                                "the controller's folder wasn't on c2's clipboard under the tray's folder")
            copied = os.path.join(work, "pasted")
            subprocess.run(["cp", "-r", pasted[0], copied], check=True, timeout=120)
            if [os.path.basename(p) for p in pasted] != ["notes"] or not same_tree(notes, copied):
                raise Failed(f"the controller's folder pasted from the tray's folder differs ({pasted})")
            wait_for(log_path, r"the tray placed the controller's files, the peer hears ready", mark)
            wait_for(log_path, r"served a read of the controller's files for the tray", mark)
            wait_for(connect_log, r"a clipboard file was sent", connect_mark)

        # A folder copied on c2 reaches the controller read through the
        # tray, identical.
        tree = make_folder(os.path.join(work, "copied", "tree"),
                           {f"a{a}/f{f}.txt": 100 * f for a in range(3) for f in range(4)} | {"big.bin": 2 << 20})
        own_files(desk, procs, tree)
        def offered(name):
            return lambda k, v: k == "event" and v["type"] == "clipboardFiles" and v["items"][0]["path"] == [name]
        offer = c.wait(offered("tree"), "the offer of the folder copied on c2")
        c.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "fetched", 60.0)
        if not same_tree(tree, os.path.join(fetched, "tree")):
            raise Failed("the folder copied on c2 reached the controller changed")
        wait_for(log_path, r"offering the copied files[^\n]*road=tray", mark)
        wait_for(tray_log, r"opened a copied file for the host", tray_mark)
        wait_for(tray_log, r"served a read of a copied file for the host", tray_mark)

        # A client of c1 is refused on c2's clipboard pipe.
        probe = subprocess.Popen([sys.executable, "-c", REFUSED_CLIENT, clip_pipe], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        procs.append(probe)
        logind.change(f"pid {probe.pid} c1")
        until = time.monotonic() + 10
        while session_of_pid(logind.address, probe.pid) != "c1":
            if time.monotonic() > until:
                raise Failed("fake_logind didn't map the client to c1")
            time.sleep(0.05)
        mark = os.path.getsize(log_path)
        probe.stdin.write("go\n")
        probe.stdin.flush()
        if probe.stdout.readline().strip() != "closed":
            raise Failed("a client of c1 was kept on the clipboard pipe")
        wait_for(log_path, r"rejected a clipboard pipe from another session", mark)

        # Without the tray the host reads a folder copied on c2 itself.
        mark = os.path.getsize(log_path)
        tray.kill()
        tray.wait()
        subprocess.run(["umount", "-l", mount], capture_output=True)
        wait_for(log_path, r"the tray stopped handling clipboard files", mark)
        later = make_folder(os.path.join(work, "copied", "later"), {"one.txt": 10, "two/three.txt": 20})
        own_files(desk, procs, later)
        offer = c.wait(offered("later"), "the offer of the folder copied without a tray")
        c.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "fetched", 60.0)
        if not same_tree(later, os.path.join(fetched, "later")):
            raise Failed("the folder the host read itself reached the controller changed")
        wait_for(log_path, r"offering the copied files[^\n]*road=own", mark)
        c.interrupt()

        # A tray again, which the service's end ends.
        tray_mark = os.path.getsize(tray_log)
        tray = start_tray()
        wait_for(tray_log, r"handling clipboard files for the host", tray_mark, limit=60)

        # 5. --uninstall stops the unit in order and removes every file; the
        # tray goes with the service, and everything ends with 0.
        mark = os.path.getsize(log_path)
        removed = subprocess.run([program, "--uninstall"], env=env, capture_output=True, text=True, timeout=60)
        if removed.returncode != 0 or "the Quillet service is removed" not in removed.stderr:
            raise Failed(f"--uninstall: {removed.returncode} {removed.stderr}")
        wait_for(log_path, r"StopUnit quillet.service", mark)
        wait_for(log_path, r"service stopped", mark)
        wait_for(log_path, r"exited 0", mark)
        if "didn't exit in time" in open(log_path).read()[mark:]:
            raise Failed("the host had to be killed")
        left = [f for f in files + [wanted] if os.path.lexists(f)]
        if left:
            raise Failed(f"--uninstall left {left}")
        if tray.wait(timeout=30) != 0:
            raise Failed(f"the tray ended with {tray.returncode}")
        if service_hosts(WORK):
            raise Failed(f"hosts outlived the service: {service_hosts(WORK)}")
        if not pasting:
            print("SKIPPED: every step passed but the pasting one, which needs FUSE")
            return SKIPPED
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work, ("service.log", "tray.log", "connect.log", "relay.log"))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
