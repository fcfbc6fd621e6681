"""Every program with a paste folder ends at once on Ctrl-C or SIGTERM,
whatever other programs do with its pasted files: quillet-connect
--clipboard and the host (`quillet --agent`), each with one program parked
in a read of a pasted file whose bytes never come (the offering side is
stopped), reading on through the errors of the session's end, and another
holding the file open. The reader ends with the folder's error, the
holder's next read fails, the folder is unmounted and the program ends
with status 0.

Run in a mount namespace of its own, with the FUSE control filesystem
(/sys/fs/fuse/connections) mounted or not as `--control on|off` says: a
program must not rely on it. Skipped (77) where this can't be set up.
"""
import os
import signal
import subprocess
import sys

import processes
from paste_ends import end_with_files_in_use, make_files
from processes import (Controller, controller_args, host_code, host_folder, run_test, start_agent, start_relay,
                       start_xvfb)

PROGRAM, RELAY, CONNECT, PEER = sys.argv[1:5]
CONTROL = sys.argv[sys.argv.index("--control") + 1]
PAIRING = "271828"
SKIPPED = 77
CONNECTIONS = "/sys/fs/fuse/connections"


def control_mounted():
    with open("/proc/self/mountinfo") as info:
        return any(l.split()[4] == CONNECTIONS for l in info)


def set_control():
    """The control filesystem as asked, in this namespace; false if it can't be."""
    if CONTROL == "on" and not control_mounted():
        return subprocess.run(["mount", "-t", "fusectl", "fusectl", CONNECTIONS]).returncode == 0
    if CONTROL == "off" and control_mounted():
        return subprocess.run(["umount", CONNECTIONS]).returncode == 0
    return True


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("skipped: needs root and /dev/fuse")
        return SKIPPED
    if os.environ.get("QUILLET_PASTE_NS") != CONTROL:
        # A mount namespace of its own, where the control filesystem is set
        # without touching the machine's.
        env = {**os.environ, "QUILLET_PASTE_NS": CONTROL}
        ran = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv], env=env)
        return ran.returncode
    if not set_control():
        print(f"skipped: the control filesystem can't be turned {CONTROL} here")
        return SKIPPED
    # Each program gets both signals over the two runs.
    connect_signal, agent_signal = ((signal.SIGINT, signal.SIGTERM) if CONTROL == "off"
                                    else (signal.SIGTERM, signal.SIGINT))

    def body(work, procs):
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=host_display,
                                       QUILLET_LOG="info,quillet_platform::fuse=debug")
        code = host_code(agent_log)
        runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet")

        # 1. quillet-connect --clipboard with the host's copied folder pasted.
        env = {**os.environ, "DISPLAY": controller_display, "QUILLET_LOG": "info,quillet_platform::fuse=debug"}
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--clipboard", "--decode"], open(os.path.join(work, "connect.log"), "w"),
                       env=env)
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        tree = make_files(work, "tree")
        subprocess.Popen([PEER, "--own-files", tree], stdout=subprocess.DEVNULL,
                         env={**os.environ, "DISPLAY": host_display})
        pasted = processes.wait_paths(PEER, controller_display, os.path.join(runtime, f"pasted-{c.proc.pid}"),
                                      "the host's folder wasn't on the controller's clipboard")
        end_with_files_in_use("quillet-connect", c.proc, pasted[0], agent, connect_signal, procs)

        # 2. The host with a controller's offered folder pasted.
        notes = make_files(work, "notes")
        offerer = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                             [os.path.join(work, "offerer.key"), "--pairing", PAIRING, "--decode", "--offer", notes],
                             open(os.path.join(work, "offerer.log"), "w"))
        procs.append(offerer.proc)
        offerer.connected()
        pasted = processes.wait_paths(PEER, host_display, os.path.join(runtime, f"pasted-{agent.pid}"),
                                      "the offered folder wasn't on the host's clipboard")
        end_with_files_in_use("the host", agent, pasted[0], offerer.proc, agent_signal, procs)
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-paste-exit-", body, ("agent.log", "connect.log", "offerer.log", "relay.log"))


if __name__ == "__main__":
    sys.exit(main())
