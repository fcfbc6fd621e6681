"""Clipboard text crosses between a host and quillet-connect through
quillet-relay, each side on an Xvfb of its own, with other programs (the
tests' x_clipboard_peer) copying there and watching each owner change.

Text copied on the host's display is on the controller display's clipboard,
and the other way; nothing comes back to the side it came from; texts at the
size limit cross. Files copied on the host's display are offered to both
controllers, and a second one without a clipboard (--list) lists the copied
folder through the relay as it is on disk and copies it (--fetch) byte for
byte; a file that shrank after it was offered fails alone with changed,
told before the copy's end, and the copier's exit status says so.
Files copied on the controller's display are offered to the host. Ctrl-C
ends both sides.

The files offered from either side are pasted on the other through a FUSE
folder in its runtime folder: a controller offering a folder with --offer
has it on the host display's clipboard as paths under the agent's mount,
which copy identical, each file fetched only when read; its Ctrl-C takes
them off the clipboard and the folder goes. The host's copied folder is on
the --clipboard controller's display the same way. When the programs end, no
mount of theirs remains. Where FUSE can't be used the pasting steps are
left out, and the test ends as skipped (CTest's code 77) once the rest passed.
"""
import json
import os
import subprocess
import sys
import threading
import time

import processes
from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, same_tree, start_agent,
                       start_relay, start_xvfb, wait_for)

PROGRAM, RELAY, CONNECT, PEER = sys.argv[1:5]
PAIRING = "271828"
LIMIT = 1048576
SKIPPED = 77


class Watcher:
    """x_clipboard_peer --watch on a display: each owner change and its text."""

    def __init__(self, display, procs):
        env = {**os.environ, "DISPLAY": display}
        self.proc = subprocess.Popen([PEER, "--watch"], stdout=subprocess.PIPE, env=env, text=True)
        procs.append(self.proc)
        self.changes = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.changes.append(json.loads(line))
                self.cond.notify_all()

    def wait_text(self, text, what, limit=30.0):
        """The index of the first change whose text is `text`."""
        def found():
            return next((i for i, c in enumerate(self.changes) if c["text"] == text), None)
        with self.cond:
            if not self.cond.wait_for(lambda: found() is not None, limit):
                shown = [(c["owner"], (c["text"] or "")[:40]) for c in self.changes]
                raise Failed(f"{what} within {limit} s; changes seen: {shown}")
            return found()

    def count(self):
        with self.cond:
            return len(self.changes)


def wait_until(test, what, shown, limit=30.0):
    end = time.monotonic() + limit
    while not test():
        if time.monotonic() > end:
            raise Failed(f"{what} within {limit} s: {shown()}")
        time.sleep(0.1)


def copy(display, procs, *args):
    """x_clipboard_peer owning the display's clipboard with `args`, once it owns it."""
    env = {**os.environ, "DISPLAY": display}
    p = subprocess.Popen([PEER, *args], stdout=subprocess.PIPE, env=env, text=True)
    procs.append(p)
    if json.loads(p.stdout.readline() or "{}").get("owned") is not True:
        raise Failed(f"x_clipboard_peer {args[0]} didn't take the clipboard")
    return p


def walk(base):
    """The folder's entries as the host lists them: breadth-first, each
    folder's names in byte order, as lists of names."""
    out, queue = [], [[]]
    while queue:
        rel = queue.pop(0)
        folder = os.path.join(base, *rel)
        for name in sorted(os.listdir(folder), key=os.fsencode):
            path = rel + [name]
            full = os.path.join(folder, name)
            if os.path.isdir(full) and not os.path.islink(full):
                queue.append(path)
            out.append(path)
    return out


def make_tree(work):
    """A folder of folders and files to copy, and its path."""
    tree = os.path.join(work, "copied", "tree")
    for a in range(3):
        for b in range(4):
            folder = os.path.join(tree, f"a{a}", f"b{b}")
            os.makedirs(folder)
            for f in range(5):
                with open(os.path.join(folder, f"f{f}.txt"), "w") as out:
                    out.write("x" * f)
    with open(os.path.join(tree, "Readme"), "w") as out:
        out.write("top")
    os.symlink("a0", os.path.join(tree, "link"))
    return tree


def make_notes(work):
    """The folder a controller offers: three files, one of a name only Linux
    holds, one in a subfolder."""
    notes = os.path.join(work, "controller-files", "notes")
    os.makedirs(os.path.join(notes, "sub"))
    for name, size in (("a:b.txt", 11), ("big.bin", 3 * 1024 * 1024 + 5), (os.path.join("sub", "deep.txt"), 4000)):
        with open(os.path.join(notes, name), "wb") as out:
            out.write(os.urandom(size))
    return notes


def clipboard_paths(display, target):
    return processes.clipboard_paths(PEER, display, target)


def wait_paths(display, under, what, limit=30.0):
    return processes.wait_paths(PEER, display, under, what, limit)


def mounts_under(folder):
    with open("/proc/self/mountinfo") as info:
        return [l.split()[4] for l in info if l.split()[4].startswith(folder)]


def main():
    def body(work, procs):
        host_display = start_xvfb(procs, "640x480x24")
        controller_display = start_xvfb(procs, "640x480x24")
        host_watch = Watcher(host_display, procs)
        controller_watch = Watcher(controller_display, procs)
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=host_display,
                                   QUILLET_LOG="info,quillet_link::files=debug")
        code = host_code(agent_log)

        os.environ["DISPLAY"] = controller_display
        connect_log = open(os.path.join(work, "connect.log"), "w")
        os.environ["QUILLET_LOG"] = "info,quillet_app::clipboard=debug,quillet_platform::fuse=debug"
        # Every controller decodes: the host ends a session whose video goes
        # unacknowledged for 20 s, which a loaded run's steps can outlast.
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) + ["--pairing", PAIRING,
                                                                                  "--clipboard", "--decode"], connect_log)
        del os.environ["QUILLET_LOG"]
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        offset = os.path.getsize(agent_log)

        # 1. From the host's display to the controller's.
        text = "héllo 中文 😀"
        copy(host_display, procs, "--own-text", text)
        controller_watch.wait_text(text, "the host's text didn't reach the controller's display")

        # 2. From the controller's display to the host's, and nothing back.
        back = "from the controller"
        copy(controller_display, procs, "--own-text", back)
        host_watch.wait_text(back, "the controller's text didn't reach the host's display")
        seen = controller_watch.count()
        time.sleep(2)
        if controller_watch.count() != seen:
            raise Failed(f"the controller's display changed owner again: {controller_watch.changes[seen:]}")

        # 3. Texts at the size limit, both ways, the owners answering by INCR.
        for display, watch, mark in ((host_display, controller_watch, "h"), (controller_display, host_watch, "c")):
            big = (mark + "0123456789abcdef" * (LIMIT // 16))[:LIMIT]
            path = os.path.join(work, f"big-{mark}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(big)
            copy(display, procs, "--own-text-file", path, "--incr-chunk", "65536")
            watch.wait_text(big, f"a text of {LIMIT} bytes didn't cross from the {mark} side")

        # 4. A controller offers a folder: on the host's display it is a list
        # of paths under the agent's mount, which copy identical, each file
        # fetched only when read. Where FUSE can't be used, pasting is left out.
        pasting = os.access("/dev/fuse", os.R_OK | os.W_OK)
        if not pasting:
            print("the pasting steps are skipped: /dev/fuse can't be used here")
        notes = make_notes(work)
        os.environ["QUILLET_LOG"] = "info,quillet_link::files=debug"
        offerer_log_path = os.path.join(work, "offerer.log")
        offerer = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                             [os.path.join(work, "offerer.key"), "--pairing", PAIRING, "--decode", "--list", "--offer", notes],
                             open(offerer_log_path, "w"))
        del os.environ["QUILLET_LOG"]
        procs.append(offerer.proc)
        offerer.connected()
        mount = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet", f"pasted-{agent.pid}")
        if pasting:
            try:
                pasted = wait_paths(host_display, mount, "the offered folder wasn't on the host's clipboard")
            except Failed:
                with open(agent_log) as log:
                    warned = [l for l in log if "can't paste the peer's files here" in l]
                if not warned:
                    raise
                print(f"the pasting steps are skipped: FUSE can't mount here ({warned[0].strip()})")
                pasting = False
        if pasting:
            if len(pasted) != 1 or os.path.basename(pasted[0]) != "notes":
                raise Failed(f"the host's clipboard holds {pasted}")
            if clipboard_paths(host_display, "x-special/gnome-copied-files") != pasted:
                raise Failed("the host's clipboard gives other paths as copied files")
            def fetches():
                with open(offerer_log_path) as log:
                    return log.read().count("a clipboard file was sent")
            with open(os.path.join(pasted[0], "a:b.txt"), "rb") as one, open(os.path.join(notes, "a:b.txt"), "rb") as mine:
                if one.read() != mine.read():
                    raise Failed("a:b.txt pasted differs")
            wait_until(lambda: fetches() == 1, "one file read, one fetch", lambda: fetches())
            copied = os.path.join(work, "pasted-on-host")
            subprocess.run(["cp", "-r", pasted[0], copied], check=True, timeout=120)
            if not same_tree(notes, copied):
                raise Failed("the folder copied from the host's clipboard differs from the controller's")
            # The file read before may come again from the folder or from the page cache.
            wait_until(lambda: fetches() in (3, 4), "each file fetched once", lambda: fetches())
            time.sleep(0.5)
            if fetches() not in (3, 4):
                raise Failed(f"{fetches()} fetches for three files")

            # Its Ctrl-C takes the files off the host's clipboard, and their folder goes.
            seen = host_watch.count()
            offered_folder = os.path.dirname(pasted[0])
            offerer.interrupt()
            with host_watch.cond:
                if not host_watch.cond.wait_for(lambda: any(c["owner"] in (0, None) for c in host_watch.changes[seen:]), 30):
                    raise Failed(f"the host's clipboard kept its owner: {host_watch.changes[seen:]}")
            wait_until(lambda: not os.path.exists(offered_folder), "the offer's folder went", lambda: os.listdir(mount))

        # 5. Files copied on the host's display: a second controller without a
        # clipboard hears of the offer and lists the folder.
        lister_log = open(os.path.join(work, "lister.log"), "w")
        fetched_dir = os.path.join(work, "fetched")
        lister = Controller(CONNECT, controller_args(work, address, fingerprint, code)[:-1] +
                            [os.path.join(work, "lister.key"), "--pairing", PAIRING, "--decode", "--list", "--fetch", fetched_dir],
                            lister_log)
        procs.append(lister.proc)
        lister.connected()
        lister.event("hello")
        tree = make_tree(work)
        expected = walk(tree)
        copy(host_display, procs, "--own-files", tree)
        offer = lister.event("clipboardFiles")
        if [item["path"] for item in offer["items"]] != [["tree"]] or offer["items"][0]["kind"] != "dir":
            raise Failed(f"the host offered {offer}")
        listing = lister.wait(lambda k, v: k == "listing", "listing", 30.0)
        if listing != {**listing, "clip": offer["clip"], "path": ["tree"], "entries": len(expected)}:
            raise Failed(f"listed {listing}, the folder holds {len(expected)} entries")
        def first_entries():
            at = next(i for i, l in enumerate(lister.lines) if l[0] == "listing")
            return [v for k, v in lister.lines[at + 1:] if k == "entry"][:10]
        with lister.cond:
            lister.cond.wait_for(lambda: len(first_entries()) == min(10, len(expected)), 10.0)
            entries = first_entries()
        if [e["path"] for e in entries] != expected[:10]:
            raise Failed(f"the first entries listed were {entries}, on disk {expected[:10]}")
        link = next(e for e in entries if e["path"] == ["link"])
        if link["kind"] != "link" or link.get("target") != "a0" or link["size"] != 0:
            raise Failed(f"the link was listed as {link}")

        # 6. The --clipboard controller's display holds the host's folder as
        # paths under its own mount, which copy identical.
        if pasting:
            own = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet", f"pasted-{c.proc.pid}")
            pasted = wait_paths(controller_display, own, "the host's folder wasn't on the controller's clipboard")
            copied = os.path.join(work, "pasted-on-controller")
            # The link is there, and copying it fails and says so.
            cp = subprocess.run(["cp", "-r", pasted[0], copied], capture_output=True, text=True, timeout=120)
            if cp.returncode != 1 or cp.stderr.count("\n") != 1 or "tree/link" not in cp.stderr:
                raise Failed(f"cp -r of the pasted folder ended with {cp.returncode}: {cp.stderr!r}")
            if [os.path.basename(p) for p in pasted] != ["tree"] or not same_tree(tree, copied, ["link"]):
                raise Failed(f"the host's folder pasted on the controller's display differs ({pasted})")

        # It copied the folder as well, every file byte for byte; the link is
        # not made, and told.
        fetched = lister.wait(lambda k, v: k == "fetched" and v["clip"] == offer["clip"], "fetched", 60.0)
        with lister.cond:
            told = lister.lines[:lister.lines.index(("fetched", fetched))]
        errors = [(v["name"], v["error"]) for k, v in told if k == "event" and v["type"] == "fileError"]
        if errors != [("link", "invalid")]:
            raise Failed(f"the folder with a link gave {errors} before the copy's end")
        files = sum(1 for p in expected if os.path.isfile(os.path.join(tree, *p)) and p != ["link"])
        if fetched["files"] != files or not same_tree(tree, os.path.join(fetched_dir, "tree"), ["link"]):
            raise Failed(f"fetched {fetched}: the copy differs from the host's {files} files")

        # A file beside a folder of 48 MiB shrinks as soon as it is offered:
        # it is read last and fails with changed; the folder arrives whole.
        bulk = os.path.join(work, "copied", "bulk")
        os.makedirs(bulk)
        for i in range(12):
            with open(os.path.join(bulk, f"part{i:02}"), "wb") as out:
                out.write(os.urandom(4 << 20))
        shrinking = os.path.join(work, "copied", "shrinking.bin")
        with open(shrinking, "wb") as out:
            out.write(os.urandom(1 << 20))
        copy(host_display, procs, "--own-files", bulk, shrinking)
        second = lister.wait(lambda k, v: k == "event" and v["type"] == "clipboardFiles" and v["clip"] != offer["clip"],
                             "second offer")
        os.truncate(shrinking, 1000)
        fetched = lister.wait(lambda k, v: k == "fetched" and v["clip"] == second["clip"], "fetched", 120.0)
        # Its failure is told before the copy's end, the line a script waits for.
        with lister.cond:
            told = lister.lines[lister.lines.index(("event", second)):lister.lines.index(("fetched", fetched))]
        errors = [v for k, v in told if k == "event" and v["type"] == "fileError"]
        if [(e["name"], e["error"]) for e in errors] != [("shrinking.bin", "changed")]:
            raise Failed(f"the shrunk file gave {errors} before the copy's end")
        if fetched["files"] != 12 or not same_tree(bulk, os.path.join(fetched_dir, "bulk")):
            raise Failed(f"fetched {fetched}: the folder's copy differs from the host's")

        # 7. Files copied on the controller's display are offered to the host.
        mine = [os.path.join(work, "copied", "one.txt"), os.path.join(work, "copied", "two.txt")]
        for path in mine:
            with open(path, "w") as out:
                out.write(path)
        offset = os.path.getsize(agent_log)
        copy(controller_display, procs, "--own-files", *mine)
        wait_for(agent_log, r"the peer offered clipboard files clip=\d+ items=2", offset)
        # A copy failed in part: the copier's exit status says so.
        if lister.interrupt(check=False) != 1:
            raise Failed(f"quillet-connect --fetch ended with {lister.proc.returncode} after a file failed")

        # 8. Ctrl-C ends both sides, and no mount of theirs remains.
        offset = os.path.getsize(agent_log)
        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)
        agent.terminate()
        processes.wait_exit(agent, "the host", log=agent_log)
        left = mounts_under(os.environ["XDG_RUNTIME_DIR"])
        if left:
            raise Failed(f"mounts left: {left}")
        if not pasting:
            print("SKIPPED: every step passed but the pasting ones, which need FUSE")
            return SKIPPED
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-clipboard-", body)


if __name__ == "__main__":
    sys.exit(main())
