"""A second Ctrl-C or SIGTERM that lands while a program with a paste folder
ends never kills it before the folder is unmounted: quillet-connect
--clipboard --decode with the host's copied folder pasted, and the host
(`quillet --agent`) with a controller's offered folder pasted, each get a
stop signal, and second_signal.so (LD_PRELOAD) sends each a second one at
the very moment it unmounts the folder. Each must end with status 0, its
folder unmounted.

Needs root and /dev/fuse (the unmount is then the program's own umount2,
where the second signal is sent); skipped (77) otherwise.
"""
import os
import signal
import subprocess
import sys

import processes
from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent, start_relay,
                       start_xvfb, stop, wait_exit)

PROGRAM, RELAY, CONNECT, PEER, SHIM = sys.argv[1:6]
PAIRING = "161803"
SKIPPED = 77
SENT = "second signal sent"


def mounted(point):
    with open("/proc/self/mountinfo") as info:
        return any(l.split()[4] == point for l in info)


def make_files(work, name):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "a.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    return folder


def with_second(env, second):
    return {**env, "LD_PRELOAD": SHIM, "SECOND_SIGNAL": str(int(second))}


def ended_whole(what, proc, point, log, first):
    """`first` to `proc`, whose second signal comes at its unmount: status 0,
    the second signal sent, nothing left mounted."""
    proc.send_signal(first)
    status = wait_exit(proc, what, log=log)
    with open(log, encoding="utf-8", errors="replace") as f:
        sent = SENT in f.read()
    if not sent:
        raise Failed(f"{what} never unmounted {point} after {first.name}: no second signal was sent")
    if status != 0:
        raise Failed(f"{what} ended with status {status} after {first.name} and a second signal at its unmount")
    if mounted(point):
        raise Failed(f"{point} is still mounted after {what} ended")
    print(f"ok {what}: {first.name}, then a second signal at its unmount: status 0, nothing mounted")


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("skipped: needs root and /dev/fuse")
        return SKIPPED

    def body(work, procs):
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=host_display,
                                       **with_second({}, signal.SIGINT))
        code = host_code(agent_log)
        runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet")
        tree = make_files(work, "tree")

        # quillet-connect, with the host's copied folder pasted.
        for n, (first, second) in enumerate(((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM))):
            log = os.path.join(work, f"connect-{n}.log")
            env = with_second({**os.environ, "DISPLAY": controller_display}, second)
            c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                           ["--pairing", PAIRING, "--clipboard", "--decode"], open(log, "w"), env=env)
            procs.append(c.proc)
            c.connected()
            c.event("hello")
            owner = subprocess.Popen([PEER, "--own-files", tree], stdout=subprocess.DEVNULL,
                                     env={**os.environ, "DISPLAY": host_display})
            procs.append(owner)
            point = os.path.join(runtime, f"pasted-{c.proc.pid}")
            processes.wait_paths(PEER, controller_display, point, "the host's folder wasn't on the controller's clipboard")
            ended_whole("quillet-connect", c.proc, point, log, first)
            stop(owner)

        # The host, with a controller's offered folder pasted.
        notes = make_files(work, "notes")
        offerer = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                             [os.path.join(work, "offerer.key"), "--pairing", PAIRING, "--decode", "--offer", notes],
                             open(os.path.join(work, "offerer.log"), "w"))
        procs.append(offerer.proc)
        offerer.connected()
        point = os.path.join(runtime, f"pasted-{agent.pid}")
        processes.wait_paths(PEER, host_display, point, "the offered folder wasn't on the host's clipboard")
        ended_whole("the host", agent, point, agent_log, signal.SIGTERM)
        print("3 passed, 0 failed")
        return 0

    return run_test("quillet-second-signal-", body,
                    ("agent.log", "connect-0.log", "connect-1.log", "offerer.log", "relay.log"))


if __name__ == "__main__":
    sys.exit(main())
