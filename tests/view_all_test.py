"""A controller that shows all the host's displays (`quillet-connect --view
all`) shows them all again once they come back: the host's second monitor
goes (the host then shows display 0 alone) and comes back, as privacy mode
on and off does, and both streams decode frames again.
"""
import subprocess
import sys

from processes import (Controller, Failed, controller_args, host_code, host_folder, run_test, start_agent,
                       start_relay, start_xpattern)

PROGRAM, RELAY, CONNECT, XPATTERN = sys.argv[1:5]
PAIRING = "577215"
WIDTH, HEIGHT = 640, 360


def shown(lines):
    """The displays events among `lines`, in short."""
    return [(len(v["displays"]), v["shown"]) for k, v in lines if k == "event" and v["type"] == "displays"]


def displays_event(c, count, after):
    """The first `displays` event past line `after` that lists `count`
    displays, and its line number."""
    def found():
        for i, (kind, value) in enumerate(c.lines[after:], after):
            if kind == "event" and value["type"] == "displays" and len(value["displays"]) == count:
                return i, value
        return None
    with c.cond:
        got = c.cond.wait_for(found, 60.0)
    if not got:
        raise Failed(f"no displays event with {count} displays: (displays, shown) {shown(c.lines[after:])}")
    return got


def decodes(c, stream, after):
    """Waits for a second of frames of `stream` past line `after`."""
    with c.cond:
        ok = c.cond.wait_for(lambda: any(k == "stream" and v["stream"] == stream and v["fps"] > 0
                                         for k, v in c.lines[after:]), 60.0)
    if not ok:
        raise Failed(f"stream {stream} decoded nothing past line {after}: {c.lines[-4:]}")


def xrandr(display, *args):
    subprocess.run(["xrandr", "-display", display, *args], check=True, timeout=60)


def main():
    def body(work, procs):
        display = start_xpattern(XPATTERN, procs, "--monitors", "2", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "15")
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent, agent_log = start_agent(program, work, procs, display=display)
        code = host_code(agent_log)
        c = Controller(CONNECT, controller_args(work, address, fingerprint, code) +
                       ["--pairing", PAIRING, "--view", "all", "--decode"], open(f"{work}/connect.log", "w"))
        procs.append(c.proc)
        c.connected()
        c.event("hello")
        decodes(c, 0, 0)
        decodes(c, 1, 0)

        xrandr(display, "--delmonitor", "XPATTERN-1")
        at, one = displays_event(c, 1, 0)
        if one["shown"] != [0]:
            raise Failed(f"with one display the host shows {one['shown']}")
        xrandr(display, "--setmonitor", "XPATTERN-1", f"{WIDTH}/169x{HEIGHT}/95+{WIDTH}+0", "none")
        at, _ = displays_event(c, 2, at + 1)
        with c.cond:
            both = c.cond.wait_for(lambda: any(k == "event" and v["type"] == "displays" and v["shown"] == [0, 1]
                                               for k, v in c.lines[at:]), 60.0)
        if not both:
            raise Failed(f"the host never showed both displays again: (displays, shown) {shown(c.lines[at:])}, "
                         f"last lines {c.lines[-3:]}")
        decodes(c, 0, at)
        decodes(c, 1, at)
        print("ok both displays stream again once the second one is back")
        c.interrupt()
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-view-all-", body)


if __name__ == "__main__":
    sys.exit(main())
