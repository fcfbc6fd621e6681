"""The stack of `scripts/run service`: see scripts/run-service."""
import os
import re
import select
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from processes import Failed, host_folder, service_hosts, start_relay, stop  # noqa: E402

BUILD = sys.argv[1]
NOBODY = 65534
SWITCH_EVERY = 20.0
SHOWN = re.compile(r"quillet_lib::winsvc::service|notify |StartUnit|StopUnit|Reload|exited|host connected to the server")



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
        program, _ = host_folder(os.path.join(BUILD, "quillet/app/quillet"), state, address, fingerprint)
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
        logind = subprocess.Popen([os.path.join(BUILD, "tests/fake_logind")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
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
        print(f"sessions: c1 the sign-in screen of nobody on {greeter} (1280 x 720), c2 root's on {desk} "
              f"(1920 x 1080); the active one switches every {SWITCH_EVERY:.0f} s or on Enter; Ctrl-C stops",
              flush=True)
        active, switched, seen = "c1", time.monotonic(), {}
        reading = True
        while True:
            now = service_hosts(state)
            if now != seen:
                for pid, (uid, session) in sorted(now.items()):
                    print(f"host {pid}: uid {uid} in session {session}", flush=True)
                if not now:
                    print("no host", flush=True)
                seen = now
            ready, _, _ = select.select([sys.stdin] if reading else [], [], [], 0.5)
            entered = bool(ready) and sys.stdin.readline() != ""
            # At the end of the input (none, or not a terminal) only the timer switches.
            reading = reading and (entered or not ready)
            if entered or time.monotonic() - switched >= SWITCH_EVERY:
                active = "c2" if active == "c1" else "c1"
                print(f"switching to {active}", flush=True)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
