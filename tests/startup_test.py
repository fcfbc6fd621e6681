"""The program's start-up in each role, as processes: the desktop
application's unmakeable single-instance lock, the host process's lock, stop event, parent
and signals, and the one-shot modes' answers.

The program keeps config.toml beside its own file, so it runs as a copy in a
folder of the test's own, set to a relay that doesn't answer; its runtime
folder is the test's own (processes.py).
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import shutil

from processes import BOUND, Failed, host_folder, stop, wait_for

PROGRAM = sys.argv[1]
STOPPED = "stopping the host"


class Run:
    """One run of the program with its output in a log file of its own."""

    count = 0

    def __init__(self, work, program, args, env, **popen):
        Run.count += 1
        self.log = os.path.join(work, f"run-{Run.count}.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([program, *args], stdout=out, stderr=subprocess.STDOUT, env=env,
                                         stdin=subprocess.DEVNULL, **popen)

    def wait_for(self, pattern, limit=BOUND):
        return wait_for(self.log, pattern, limit=limit)

    def exits(self, status, limit=BOUND):
        try:
            got = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failed(f"still running after {limit} s:\n{self.text()}")
        if got != status:
            raise Failed(f"exit status {got}, not {status}:\n{self.text()}")

    def text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def desktop(work, program, env):
    # The running desktop application needs a display: desktop_window_test.py.
    blocked = os.path.join(work, "blocked")
    os.mkdir(blocked)
    open(os.path.join(blocked, "quillet"), "w").close()
    bad = Run(work, program, [], dict(env, XDG_RUNTIME_DIR=blocked))
    bad.exits(1)
    if "can't take the single-instance lock: " not in bad.text() or "isn't a directory" not in bad.text():
        raise Failed(f"no lock error: {bad.text()!r}")


def agents(work, program, env):
    first = Run(work, program, ["--agent"], env)
    first.wait_for("host started")
    second = Run(work, program, ["--agent"], env)
    second.exits(1)
    if "another Quillet host is already running" not in second.text():
        raise Failed(f"no word of the running host: {second.text()!r}")
    # Without options the host runs until a signal stops it in order.
    time.sleep(1)
    if first.proc.poll() is not None:
        raise Failed(f"the host without options ended:\n{first.text()}")
    first.proc.send_signal(signal.SIGTERM)
    first.exits(0)
    first.wait_for(STOPPED)

    event = os.eventfd(0)
    run = Run(work, program, ["--agent", "--stop-event", str(event)], env, pass_fds=(event,))
    run.wait_for("host started")
    os.eventfd_write(event, 1)
    run.exits(0)
    run.wait_for(STOPPED)
    os.close(event)

    # A number that is no eventfd of the host's: the wait fails at once.
    for number in ("99", "0"):
        run = Run(work, program, ["--agent", "--stop-event", number], env)
        run.exits(0)
        run.wait_for(STOPPED)

    gone = subprocess.Popen(["true"])
    gone.wait()
    run = Run(work, program, ["--agent", "--parent", str(gone.pid)], env)
    run.exits(1)
    run.wait_for(r"the service process is gone \(.+\), exiting")

    parent = subprocess.Popen(["sleep", "60"])
    run = Run(work, program, ["--agent", "--parent", str(parent.pid)], env)
    run.wait_for("host started")
    parent.kill()
    parent.wait()
    run.exits(0)
    run.wait_for(STOPPED)


def one_shots(work, program, env):
    service_env = {k: v for k, v in env.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
    blocked = os.path.join(work, "not-a-folder")
    open(blocked, "w").close()
    cases = [
        (["--service"], service_env, 1, "--service is only for the service manager (not started by systemd)"),
        (["--stop"], env, 0, None),
        # A root whose folders can't be made: the write's own error, exit 1.
        (["--install"], dict(env, QUILLET_INSTALL_ROOT=blocked), 1,
         f"--install failed: can't write {blocked}/etc/systemd/system/quillet.service: Not a directory (os error 20)"),
    ]
    for args, run_env, status, line in cases:
        run = Run(work, program, args, run_env)
        run.exits(status)
        if line and line not in run.text():
            raise Failed(f"{args[0]}: no {line!r} in {run.text()!r}")


def settings_text(width, height):
    """vdd_settings.xml for one wanted mode at 60 Hz, from its rules."""
    common = [(1920, 1080), (2560, 1440), (3840, 2160), (1366, 768), (1280, 720), (1600, 900), (1920, 1200),
              (2560, 1600), (1280, 800), (3440, 1440)]
    modes = [(width, height)] + [m for m in common if m != (width, height)]
    text = ("<?xml version='1.0' encoding='utf-8'?>\n"
            "<!-- Written by Quillet before it enables its virtual display: edits are overwritten. -->\n"
            "<vdd_settings>\n    <monitors>\n        <count>1</count>\n    </monitors>\n"
            "    <gpu>\n        <friendlyname>default</friendlyname>\n    </gpu>\n    <resolutions>\n")
    for w, h in modes:
        text += (f"        <resolution>\n            <width>{w}</width>\n            <height>{h}</height>\n"
                 "            <refresh_rate>60</refresh_rate>\n        </resolution>\n")
    text += "    </resolutions>\n    <options>\n"
    for name, value in (("CustomEdid", "false"), ("PreventSpoof", "false"), ("EdidCeaOverride", "false"),
                        ("HardwareCursor", "true"), ("SDR10bit", "false"), ("HDRPlus", "false"),
                        ("logging", "false"), ("debuglogging", "false")):
        text += f"        <{name}>{value}</{name}>\n"
    return text + "    </options>\n</vdd_settings>\n"


def vdd_modes(work, program, env):
    """--install-vdd and --uninstall-vdd into an install root of the test's
    own, with no display to look at: root (or root of a user namespace)
    only, byte-exact, again and again."""
    root = os.path.join(work, "install-root")
    os.makedirs(root)
    vdd_env = dict(env, QUILLET_INSTALL_ROOT=root)
    vdd_env.pop("DISPLAY", None)
    state = os.path.join(root, "var", "lib", "quillet")
    folder = os.path.join(state, "virtual-display")
    if os.geteuid() == 0:
        # nobody needs a program file it may run
        shared = tempfile.mkdtemp(prefix="quillet-vdd-")
        os.chmod(shared, 0o755)
        copy = os.path.join(shared, "quillet")
        shutil.copy(program, copy)
        unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", copy]
        privileged = [program]
    else:
        shared = None
        unprivileged = [program]
        privileged = ["unshare", "-r", "--", program]
    try:
        run = Run(work, unprivileged[0], [*unprivileged[1:], "--install-vdd"], vdd_env)
        run.exits(1)
        if "--install-vdd failed: administrator rights are needed" not in run.text():
            raise Failed(f"--install-vdd without rights: {run.text()!r}")
        if os.path.exists(os.path.join(root, "var")):
            raise Failed("--install-vdd without rights wrote something")
    finally:
        if shared:
            shutil.rmtree(shared, ignore_errors=True)

    for _ in range(2):
        run = Run(work, privileged[0], [*privileged[1:], "--install-vdd"], vdd_env)
        run.exits(0)
        if "the virtual display driver is installed" not in run.text():
            raise Failed(f"--install-vdd: {run.text()!r}")
        with open(os.path.join(folder, "vdd_settings.xml"), "rb") as f:
            if f.read() != settings_text(1920, 1080).encode():
                raise Failed("vdd_settings.xml isn't what it should be")
        with open(os.path.join(folder, "instance"), "rb") as f:
            if f.read() != b"QUILLET-VIRTUAL":
                raise Failed("the install record doesn't name the monitor")

    with open(os.path.join(state, "other"), "w") as f:
        f.write("not ours\n")
    run = Run(work, privileged[0], [*privileged[1:], "--uninstall-vdd"], vdd_env)
    run.exits(0)
    if os.path.exists(folder) or not os.path.exists(os.path.join(state, "other")):
        raise Failed(f"--uninstall-vdd left {os.listdir(state)}")
    run = Run(work, privileged[0], [*privileged[1:], "--uninstall-vdd"], vdd_env)
    run.exits(0)
    if "Quillet didn't install a virtual display driver, nothing to remove" not in run.text():
        raise Failed(f"a second --uninstall-vdd: {run.text()!r}")


def help_and_version(work, program, env):
    """Answered before anything is opened or written: in a bare folder, with
    empty runtime, data and home folders, nothing appears anywhere."""
    bare = os.path.join(work, "bare")
    folders = {name: os.path.join(bare, name) for name in ("program", "runtime", "data", "home", "config")}
    for folder in folders.values():
        os.makedirs(folder, mode=0o700)
    copy = os.path.join(folders["program"], "quillet")
    shutil.copy(program, copy)
    bare_env = dict(env, XDG_RUNTIME_DIR=folders["runtime"], XDG_DATA_HOME=folders["data"], HOME=folders["home"],
                    XDG_CONFIG_HOME=folders["config"])
    bare_env.pop("DISPLAY", None)
    modes = ("--stop", "--agent", "--service", "--install", "--uninstall", "--install-user", "--install-vdd",
             "--uninstall-vdd", "--console", "--version", "--help")
    for args in (["--help"], ["-h"], ["--help", "--agent"], ["--version"]):
        run = Run(work, copy, args, bare_env)
        run.exits(0)
        text = run.text()
        if args[0] == "--version":
            if not re.fullmatch(r"quillet \d+\.\d+\.\d+\n", text):
                raise Failed(f"--version printed {text!r}")
        else:
            missing = [m for m in modes if not re.search(rf"(?m)^  (-h, )?{m} ", text)]
            if missing or not text.startswith("usage: quillet"):
                raise Failed(f"{args}: no line for {missing} in {text!r}")
    left = sorted(os.path.relpath(os.path.join(d, f), bare) for d, _, files in os.walk(bare) for f in files)
    if left != ["program/quillet"]:
        raise Failed(f"--help or --version wrote {left}")


def main():
    work = tempfile.mkdtemp(prefix="quillet-startup-")
    try:
        # A relay that never answers: the host only tries to register.
        program, _ = host_folder(PROGRAM, work, "127.0.0.1:9", "0" * 64)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        checks = [("help and version", help_and_version), ("desktop", desktop), ("agent", agents), ("one-shot modes", one_shots),
                  ("virtual display modes", vdd_modes)]
        for name, check in checks:
            try:
                check(work, program, env)
            except Failed as e:
                raise Failed(f"{name}: {e}")
        print(f"{len(checks)} passed, 0 failed")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        print("0 passed, 1 failed")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
