"""The desktop application as the tray of the service's host ends at once on
SIGTERM and on Ctrl-C whatever other programs do with its paste folder: with
a controller's offered folder on its display's clipboard under the tray's
own FUSE folder, one program parked in a read of a pasted file whose bytes
never come (the offering controller is stopped, so the read waits on the
host, which waits on it) and another holding the file open. The reader ends
with the folder's error, the holder's next read fails, the folder is
unmounted and the tray ends with status 0; a new tray then does the same
with the other signal.

The service runs under a logind and a systemd of the test's own, as root's
session c2 on an Xvfb, all in a mount namespace of the test's own, so that a
folder left mounted stays there. Skipped (77) without root or /dev/fuse.

  tray_paste_exit_test.py QUILLET RELAY CONNECT FAKE_LOGIND FAKE_SYSTEMD CLIPBOARD_PEER
"""
import os
import signal
import subprocess
import sys

from paste_ends import end_with_files_in_use, make_files
from processes import (Controller, Failed, controller_args, host_folder, run_test, start_relay, start_session_bus,
                       start_xvfb, wait_for, wait_paths)

PROGRAM, RELAY, CONNECT, FAKE_LOGIND, FAKE_SYSTEMD, PEER = sys.argv[1:7]
PAIRING = "161803"
SKIPPED = 77


def start_logind(procs, desk, run_root):
    """fake_logind with root's session c2 on `desk`, active; every process
    no line maps is c2's. The process and its bus address."""
    logind = subprocess.Popen([FAKE_LOGIND, "--pid-session", "c2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    procs.append(logind)
    first = logind.stdout.readline()
    if not first.startswith("address "):
        raise Failed(f"fake_logind didn't start: {first!r}")
    logind.stdin.write(f"user 0 root {run_root}\nsession c2 0 x11 user {desk} {os.getpid()}\nactivate c2\n")
    logind.stdin.flush()
    return logind, first.split(" ", 1)[1].strip()


def fake_state(logind, bus):
    """Whether fake_logind still runs, and the session it calls active."""
    if logind.poll() is not None:
        return f"ended with {logind.returncode}"
    got = subprocess.run(["busctl", f"--address={bus}", "get-property", "org.freedesktop.login1",
                          "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", "ActiveSession"],
                         capture_output=True, text=True, timeout=10)
    return f"running; ActiveSession {got.stdout.strip() or got.stderr.strip()}"


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("SKIPPED: needs root and /dev/fuse")
        return SKIPPED
    if os.environ.get("QUILLET_TRAY_PASTE_NS") != "1":
        ran = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                             env={**os.environ, "QUILLET_TRAY_PASTE_NS": "1"})
        return ran.returncode
    def body(work, procs):
        os.chmod(work, 0o755)
        log_path = os.path.join(work, "service.log")
        tray_log = os.path.join(work, "tray.log")
        _, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        os.chmod(os.path.dirname(program), 0o755)
        desk = start_xvfb(procs, "640x480x24")
        run_root = os.path.join(work, "run", "0")
        os.makedirs(run_root, 0o700)
        logind, bus = start_logind(procs, desk, run_root)
        root = os.path.join(work, "root")
        os.mkdir(root)
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus, "XDG_DATA_HOME": os.path.join(work, "data"),
               "XDG_CONFIG_HOME": os.path.join(work, "config"), "QUILLET_INSTALL_ROOT": root,
               "QUILLET_LOG": "info,quillet_app::clipboard=debug,quillet_lib::winsvc=debug", "NO_COLOR": "1"}
        systemd = subprocess.Popen([FAKE_SYSTEMD, "--bus", bus, "--root", root], stdin=subprocess.PIPE,
                                   stdout=open(log_path, "w"), stderr=subprocess.STDOUT, env=env, text=True)
        procs.append(systemd)
        wait_for(log_path, r"(?m)^ready$")
        installed = subprocess.run([program, "--install"], env=env, capture_output=True, text=True, timeout=60)
        if installed.returncode != 0:
            raise Failed(f"--install: {installed.returncode} {installed.stderr}")
        try:
            code = wait_for(log_path, r"host connected to the server code=(\d+)").group(1)
        except Failed as e:
            # A fake that died leaves the service without sessions, which it logs only at debug.
            raise Failed(f"{e}\nfake_logind: {fake_state(logind, bus)}") from None

        session_bus = start_session_bus(procs)
        tray_env = {**env, "DISPLAY": desk, "DBUS_SESSION_BUS_ADDRESS": session_bus, "XDG_RUNTIME_DIR": run_root,
                    "XDG_DATA_HOME": os.path.join(work, "tray-data"), "NO_AT_BRIDGE": "1",
                    "QUILLET_LOG": "info,quillet_app::clipboard=debug,quillet_platform::fuse=debug"}
        notes = make_files(work, "notes")
        for round_, sig in enumerate((signal.SIGTERM, signal.SIGINT)):
            mark = os.path.getsize(tray_log) if os.path.exists(tray_log) else 0
            tray = subprocess.Popen([program, "--tray"], env=tray_env, stdout=open(tray_log, "a"),
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            procs.append(tray)
            wait_for(tray_log, r"handling clipboard files for the host", mark)
            offerer = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                                 [os.path.join(work, f"offerer-{round_}.key"), "--pairing", PAIRING, "--decode",
                                  "--offer", notes],
                                 open(os.path.join(work, "offerer.log"), "a"))
            procs.append(offerer.proc)
            offerer.connected()
            pasted = wait_paths(PEER, desk, os.path.join(run_root, "quillet", f"pasted-{tray.pid}"),
                                "the offered folder wasn't on c2's clipboard under the tray's folder")
            end_with_files_in_use("the tray", tray, pasted[0], offerer.proc, sig, procs)
            offerer.interrupt(check=False)
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-tray-paste-", body, ("service.log", "tray.log", "offerer.log", "relay.log"))


if __name__ == "__main__":
    sys.exit(main())
