"""A copied folder with one subfolder the host can't read: Project/ holds
readme.txt, data/x.bin and a mode-000 private/, copied on the display of a
host that runs without the right to override file modes. A controller's
--list --fetch copies the two readable files byte for byte and tells one
failure, for private (denied), before its `fetched` line, and ends with
status 1; on a --clipboard controller's display, cp -r of the pasted folder
copies the same two files and reports private alone.

Skipped (77) where the host can't be started without that right (setpriv
missing) or FUSE can't be used (the paste half).
"""
import filecmp
import os
import shutil
import subprocess
import sys

import processes
from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent, start_relay,
                       start_xvfb)

PROGRAM, RELAY, CONNECT, PEER = sys.argv[1:5]
PAIRING = "662607"
SKIPPED = 77
READABLE = ("readme.txt", os.path.join("data", "x.bin"))


def make_project(work):
    project = os.path.join(work, "Project")
    os.makedirs(os.path.join(project, "data"))
    os.makedirs(os.path.join(project, "private"))
    with open(os.path.join(project, "readme.txt"), "w") as f:
        f.write("read me\n")
    with open(os.path.join(project, "data", "x.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    with open(os.path.join(project, "private", "secret.txt"), "w") as f:
        f.write("secret\n")
    os.chmod(os.path.join(project, "private"), 0)
    return project


def same_readable(project, copy, what):
    for rel in READABLE:
        if not filecmp.cmp(os.path.join(project, rel), os.path.join(copy, rel), shallow=False):
            raise Failed(f"{what}: {rel} differs from the host's")


def main():
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        print("skipped: needs setpriv")
        return SKIPPED
    # Without these the host, as root, would read the locked folder anyway.
    launcher = (setpriv, "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps", "-all")
    pasting = os.access("/dev/fuse", os.R_OK | os.W_OK)

    def test(work, procs):
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=host_display, launcher=launcher)
        code = host_code(agent_log)
        fetched_dir = os.path.join(work, "fetched")
        fetcher = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                             [os.path.join(work, "fetcher.key"), "--pairing", PAIRING, "--decode", "--list",
                              "--fetch", fetched_dir], open(os.path.join(work, "connect.log"), "w"))
        procs.append(fetcher.proc)
        fetcher.connected()
        fetcher.event("hello")
        if pasting:
            paster = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                                ["--pairing", PAIRING, "--decode", "--clipboard"],
                                open(os.path.join(work, "paster.log"), "w"),
                                env={**os.environ, "DISPLAY": controller_display})
            procs.append(paster.proc)
            paster.connected()
            paster.event("hello")
        project = make_project(work)
        procs.append(subprocess.Popen([PEER, "--own-files", project], stdout=subprocess.DEVNULL,
                                      env={**os.environ, "DISPLAY": host_display}))

        fetched = fetcher.wait(lambda k, v: k == "fetched", "fetched", 60.0)
        with fetcher.cond:
            told = fetcher.lines[:fetcher.lines.index(("fetched", fetched))]
        errors = [(v["name"], v["error"]) for k, v in told if k == "event" and v["type"] == "fileError"]
        if errors != [("private", "denied")] or fetched["files"] != 2:
            raise Failed(f"the fetch told {errors} and copied {fetched}")
        same_readable(project, os.path.join(fetched_dir, "Project"), "--fetch")
        if sorted(os.listdir(os.path.join(fetched_dir, "Project"))) != ["data", "readme.txt"]:
            raise Failed(f"--fetch made {os.listdir(os.path.join(fetched_dir, 'Project'))}")
        print("ok --fetch copies the two readable files and tells private as denied")

        if pasting:
            own = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet", f"pasted-{paster.proc.pid}")
            pasted = processes.wait_paths(PEER, controller_display, own, "the folder wasn't on the clipboard")
            copied = os.path.join(work, "pasted-copy")
            cp = subprocess.run(["cp", "-r", pasted[0], copied], capture_output=True, text=True, timeout=120)
            if cp.returncode != 1 or cp.stderr.count("\n") != 1 or "Project/private" not in cp.stderr:
                raise Failed(f"cp -r of the pasted folder ended with {cp.returncode}: {cp.stderr!r}")
            same_readable(project, copied, "the pasted folder")
            print("ok cp -r of the pasted folder copies the two readable files and reports private alone")
            paster.interrupt()
        else:
            print("the paste half is skipped: /dev/fuse can't be used here")
        if fetcher.interrupt(check=False) != 1:
            raise Failed(f"quillet-connect --fetch ended with {fetcher.proc.returncode} after a folder failed")
        print("1 passed, 0 failed")
        return 0

    def body(work, procs):
        try:
            return test(work, procs)
        finally:
            # Unlocked again, or the scratch folder can't be removed.
            private = os.path.join(work, "Project", "private")
            if os.path.isdir(private):
                os.chmod(private, 0o700)

    return run_test("quillet-locked-", body, ("agent.log", "connect.log", "paster.log", "relay.log"))


if __name__ == "__main__":
    sys.exit(main())
