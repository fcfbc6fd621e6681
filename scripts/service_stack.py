"""The stack of `scripts/run service`: see scripts/run-service."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from processes import (Controller, Failed, host_folder, same_tree, service_hosts, start_relay,  # noqa: E402
                       start_session_bus, stop, wait_for, wait_paths)

BUILD = sys.argv[1]
NOBODY = 65534
SWITCH_EVERY = 20.0
PAIRING = "246810"
SHOWN = re.compile(r"quillet_lib::winsvc::service|notify |StartUnit|StopUnit|Reload|exited|host connected to the server"
                   r"|the tray is handling clipboard files")
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# Every process the script starts, in order, whoever starts it: the stop ends
# any still running at its end. Each runs in a session of its own, so that a
# Ctrl-C reaches only this script, which stops them in order. A signal that
# comes while one is starting waits until it is in the list.
started = []
starting = 0
interrupted = False


def interrupt(*_):
    """SIGINT, SIGTERM and SIGHUP stop the stack, the first once: the
    stop is not cut short by another."""
    global interrupted
    if starting:
        interrupted = True
        return
    # Caught, not ignored: the programs the stop starts get the default.
    for s in STOP_SIGNALS:
        signal.signal(s, lambda *_: None)
    raise KeyboardInterrupt


class Started(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        global starting, interrupted
        kwargs.setdefault("start_new_session", True)
        starting += 1
        try:
            super().__init__(*args, **kwargs)
            started.append(self)
        finally:
            starting -= 1
            if interrupted and not starting:
                interrupted = False
                interrupt()


subprocess.Popen = Started



def xpattern(size, state, procs):
    out = open(os.path.join(state, f"xpattern-{size}.out"), "w+")
    procs.append(subprocess.Popen([os.path.join(BUILD, "tools/xpattern/quillet-xpattern"), "--monitors", "1",
                                   "--size", size, "--fps", "30"], stdout=out, stderr=subprocess.DEVNULL,
                                  start_new_session=True))
    until = time.monotonic() + 20
    while time.monotonic() < until:
        out.seek(0)
        m = re.search(r"^display (\S+)", out.read(), re.M)
        if m:
            return m.group(1)
        time.sleep(0.1)
    raise Failed(f"quillet-xpattern ({size}) did not start its X server within 20 s")


def private_folder(path, uid):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, 0o700)
    return path


def follow(path, stopped):
    """Prints the service's lines as they come."""
    with open(path, encoding="utf-8", errors="replace") as f:
        while not stopped.is_set():
            line = f.readline()
            if not line:
                time.sleep(0.1)
            elif SHOWN.search(line):
                print("service: " + line.rstrip(), flush=True)


def installed_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def one_shot(program, mode, env):
    """Runs --install or --uninstall and prints what it said."""
    done = subprocess.run([program, mode], env=env, capture_output=True, text=True, timeout=120)
    for line in done.stderr.splitlines():
        print(f"{mode}: {line}", flush=True)
    if done.returncode != 0:
        raise Failed(f"{mode} ended with {done.returncode}")


def make_demo(state):
    """The folders of the files demo: demo/ copied on c2 (2,500 small files,
    a readme, a 64 MiB file and one a level down) and notes/, which the
    controller offers."""
    demo = os.path.join(state, "host-files", "demo")
    os.makedirs(os.path.join(demo, "small"))
    for i in range(2500):
        with open(os.path.join(demo, "small", f"file-{i:04}.txt"), "w") as f:
            f.write(f"small file {i}\n")
    with open(os.path.join(demo, "README.txt"), "w") as f:
        f.write("copied in session c2 by scripts/run service\n")
    with open(os.path.join(demo, "big.bin"), "wb") as f:
        f.write(os.urandom(64 << 20))
    os.makedirs(os.path.join(demo, "deep", "er"))
    with open(os.path.join(demo, "deep", "er", "inside.txt"), "w") as f:
        f.write("a level down\n")
    notes = os.path.join(state, "controller-files", "notes")
    os.makedirs(os.path.join(notes, "sub"))
    with open(os.path.join(notes, "a:b.txt"), "w") as f:
        f.write("a name with a colon\n")
    with open(os.path.join(notes, "photo.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))
    with open(os.path.join(notes, "sub", "deep.txt"), "w") as f:
        f.write("in a subfolder\n")
    return demo, notes


def files_demo(state, desk, run_root, tray_pid, log_path, code, address, fingerprint, procs):
    """The files demo in session c2 through its tray: a controller with
    --list --fetch --offer, demo/ copied on c2's display and the controller's
    notes/ pasted from the tray's FUSE folder. Prints a line for each."""
    demo, notes = os.path.join(state, "host-files", "demo"), os.path.join(state, "controller-files", "notes")
    fetched, pasted_copy = os.path.join(state, "fetched"), os.path.join(state, "pasted")
    shutil.rmtree(fetched, ignore_errors=True)
    shutil.rmtree(pasted_copy, ignore_errors=True)
    peer = os.path.join(BUILD, "tests", "x_clipboard_peer")
    c = Controller(os.path.join(BUILD, "tools", "connect", "quillet-connect"),
                   ["--server", address, "--fp", fingerprint, "--code", code, "--identity",
                    os.path.join(state, "controller.key"), "--pairing", PAIRING, "--decode", "--list", "--fetch", fetched,
                    "--offer", notes], open(os.path.join(state, "connect.log"), "a"))
    procs.append(c.proc)
    try:
        c.connected()
        # The controller's folder on c2's clipboard, under the tray's own folder.
        pasted = wait_paths(peer, desk, os.path.join(run_root, "quillet", f"pasted-{tray_pid}"),
                            "the controller's folder wasn't on c2's clipboard", limit=60.0)
        owner = subprocess.Popen([peer, "--own-files", demo], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env={**os.environ, "DISPLAY": desk}, text=True, start_new_session=True)
        procs.append(owner)
        offer = c.wait(lambda k, v: k == "event" and v["type"] == "clipboardFiles" and v["items"][0]["path"] == ["demo"],
                       "the offer of demo/", 60.0)
        done = c.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "the copy of demo/", 300.0)
        same = "identical" if same_tree(demo, os.path.join(fetched, "demo")) else "DIFFERENT (diff -r)"
        print(f"files copied in session c2 reached the controller through the tray: demo/, {done['files']:,} files, "
              f"{same}", flush=True)
        subprocess.run(["cp", "-r", pasted[0], pasted_copy], check=True, timeout=120)
        same = "identical" if same_tree(notes, pasted_copy) else "DIFFERENT (diff -r)"
        print(f"pasted in session c2 from the tray's folder: notes/, {same}", flush=True)
    except (Failed, subprocess.SubprocessError) as e:
        print(f"the files demo in session c2 failed: {e} (see {log_path})", flush=True)
    finally:
        stop(c.proc)

def main():
    state = os.path.join(BUILD, "run", "service")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    os.chmod(state, 0o755)
    procs = []
    stopped = threading.Event()
    systemd = None
    before = set()
    try:
        _, address, fingerprint = start_relay(os.path.join(BUILD, "tools/relay/quillet-relay"), state,
                                              "127.0.0.1:4433", procs)
        program, _ = host_folder(os.path.join(BUILD, "quillet/app/quillet"), state, address, fingerprint,
                                 f'fixed_pairing_code = "{PAIRING}"\n')
        os.chmod(os.path.dirname(program), 0o755)
        greeter = xpattern("1280x720", state, procs)
        desk = xpattern("1920x1080", state, procs)
        run = os.path.join(state, "run")
        os.makedirs(run)
        os.chmod(run, 0o755)
        run_nobody = private_folder(os.path.join(run, str(NOBODY)), NOBODY)
        run_root = private_folder(os.path.join(run, "0"), 0)

        # Out of the terminal's reach: Ctrl-C is for this script, which stops
        # the unit while logind still answers.
        # Processes that no line maps, root's desktop application among them, are c2's.
        logind = subprocess.Popen([os.path.join(BUILD, "tests/fake_logind"), "--pid-session", "c2"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs.append(logind)
        bus = logind.stdout.readline().split(" ", 1)[1].strip()

        def tell(line):
            logind.stdin.write(line + "\n")
            logind.stdin.flush()
        for line in (f"user {NOBODY} nobody {run_nobody}", f"user 0 root {run_root}",
                     f"session c1 {NOBODY} x11 greeter {greeter} {os.getpid()}",
                     f"session c2 0 x11 user {desk} {os.getpid()}", "activate c1"):
            tell(line)
        log_path = os.path.join(state, "service.log")
        # The unit is installed into a root folder of the run's own, which
        # the fake systemd reads.
        install_root = os.path.join(BUILD, "run", "root")
        os.makedirs(install_root, exist_ok=True)
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus, "QUILLET_LOG": "info", "NO_COLOR": "1",
               "QUILLET_INSTALL_ROOT": install_root, "XDG_CONFIG_HOME": os.path.join(state, "config")}
        env.pop("RUNTIME_DIRECTORY", None)
        systemd = subprocess.Popen([os.path.join(BUILD, "tests/fake_systemd"), "--bus", bus, "--root", install_root],
                                   stdin=subprocess.PIPE, stdout=open(log_path, "w"), stderr=subprocess.STDOUT,
                                   env=env, text=True, start_new_session=True)
        threading.Thread(target=follow, args=(log_path, stopped), daemon=True).start()
        until = time.monotonic() + 20
        while "ready" not in open(log_path).read().split("\n"):
            if time.monotonic() > until:
                raise Failed("fake_systemd didn't start")
            time.sleep(0.1)
        earlier = set(installed_files(install_root))
        one_shot(program, "--install", env)
        before = set(installed_files(install_root))
        print("installed: " + ", ".join(sorted(before - earlier)), flush=True)
        # Root's desktop application on c2: the tray of c2's host, which
        # does the clipboard's file work for it.
        make_demo(state)
        tray_env = {**env, "DISPLAY": desk, "XDG_RUNTIME_DIR": run_root,
                    "DBUS_SESSION_BUS_ADDRESS": start_session_bus(procs),
                    "XDG_DATA_HOME": os.path.join(state, "tray-data"), "NO_AT_BRIDGE": "1"}
        tray = subprocess.Popen([program], env=tray_env, stdout=open(os.path.join(state, "tray.log"), "w"),
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        procs.append(tray)
        demo_done = False
        print(f"sessions: c1 the sign-in screen of nobody on {greeter} (1280 x 720), c2 root's on {desk} "
              f"(1920 x 1080); the active one switches every {SWITCH_EVERY:.0f} s or on Enter; Ctrl-C stops",
              flush=True)
        active, switched, seen, switched_at = "c1", time.monotonic(), {}, 0
        reading = True
        while True:
            now = service_hosts(state)
            if now != seen:
                for pid, (uid, session) in sorted(now.items()):
                    print(f"host {pid}: uid {uid} in session {session}", flush=True)
                if not now:
                    print("no host", flush=True)
                seen = now
            if not demo_done and active == "c2" and list(now.values()) == [(0, "c2")]:
                demo_done = True
                try:
                    wait_for(log_path, r"the tray is handling clipboard files", switched_at, limit=30)
                    code = wait_for(log_path, r"host connected to the server code=(\d+)", switched_at).group(1)
                    files_demo(state, desk, run_root, tray.pid, log_path, code, address, fingerprint, procs)
                except Failed:
                    print("the files demo in session c2 didn't start: no tray on the host's clipboard pipe "
                          f"(see {log_path} and tray.log)", flush=True)
                switched = time.monotonic()
            ready, _, _ = select.select([sys.stdin] if reading else [], [], [], 0.5)
            entered = bool(ready) and sys.stdin.readline() != ""
            # At the end of the input (none, or not a terminal) only the timer switches.
            reading = reading and (entered or not ready)
            if entered or time.monotonic() - switched >= SWITCH_EVERY:
                active = "c2" if active == "c1" else "c1"
                print(f"switching to {active}", flush=True)
                switched_at = os.path.getsize(log_path)
                tell(f"activate {active}")
                switched = time.monotonic()
    except KeyboardInterrupt:
        pass
    except Failed as e:
        print(f"scripts/run service: {e}", file=sys.stderr)
        return 1
    finally:
        if systemd and systemd.poll() is None and before:
            try:
                one_shot(program, "--uninstall", env)
                print("removed: " + (", ".join(sorted(before - set(installed_files(install_root)))) or "nothing"),
                      flush=True)
            except (Failed, subprocess.TimeoutExpired) as e:
                print(f"scripts/run service: {e}", file=sys.stderr)
        if systemd and systemd.poll() is None:
            print("stopping the unit", flush=True)
            systemd.stdin.write("stop\n")
            systemd.stdin.flush()
            until = time.monotonic() + 20
            while time.monotonic() < until and service_hosts(state):
                time.sleep(0.1)
            time.sleep(0.5)
            stopped.set()
            stop(systemd)
        for p in reversed(procs):
            stop(p)
        for p in reversed(started):
            stop(p)
    return 0


if __name__ == "__main__":
    # SIGTERM and a closed terminal (SIGHUP) stop the stack as Ctrl-C does,
    # and so does SIGINT when the shell that started the script in the
    # background left it ignored.
    for s in STOP_SIGNALS:
        signal.signal(s, interrupt)
    sys.exit(main())
