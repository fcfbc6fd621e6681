"""quillet-connect holds a session with `quillet --agent` through quillet-relay,
all three as processes on loopback.

The host runs in a folder of its own with a fixed pairing code. The first
connect pairs with it: both sides show one safety code, the Hello carries the
host's name and operating system, the demo input and settings reach the
host's session (which, with no X server, says once that it can't inject
input), and Ctrl-C ends the session on both sides. The second connect
brings the host key it learnt and is admitted as a known controller.
"""
import os
import shutil
import sys
import tempfile

from processes import (Controller, Failed, controller_args, host_code, host_folder, report_failure, start_agent,
                       start_relay, stop, wait_for)

PROGRAM, RELAY, CONNECT = sys.argv[1], sys.argv[2], sys.argv[3]
PAIRING = "271828"
HOST_NAME = "quillet-test-host"


def main():
    work = tempfile.mkdtemp(prefix="quillet-controller-")
    procs = []
    try:
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)

        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        # No X server: the input goes nowhere, said once.
        _, agent_log = start_agent(program, work, procs, COMPUTERNAME=HOST_NAME,
                                   QUILLET_LOG="info,quillet_lib::host::session=debug")
        code = host_code(agent_log)
        connect_log = open(os.path.join(work, "connect.log"), "w")
        base = controller_args(work, address, fingerprint, code)

        def session(extra, admission):
            offset = os.path.getsize(agent_log)
            c = Controller(CONNECT, base + extra, connect_log)
            procs.append(c.proc)
            outcome = c.connected()
            host = wait_for(agent_log, r"end-to-end session established session_id=(\d+) admission=(\S+) "
                                       r"controller=\S+ safety=(\S+)", offset)
            if host.group(3) != outcome["safety"]:
                raise Failed(f"safety codes differ: host {host.group(3)}, controller {outcome['safety']}")
            if host.group(2) != admission:
                raise Failed(f"admitted as {host.group(2)}, not {admission}")
            hello = c.event("hello")
            if hello["hostname"] != HOST_NAME or outcome["hostName"] != HOST_NAME:
                raise Failed(f"the host's name: {hello['hostname']!r}, {outcome['hostName']!r}")
            if not hello["os"] or hello["os"] != outcome["hostOs"]:
                raise Failed(f"the host's OS: {hello['os']!r}, {outcome['hostOs']!r}")
            return c, outcome, offset

        # Paired, with the demo input.
        c, outcome, offset = session(["--pairing", PAIRING, "--demo-input"], "Paired")
        c.wait(lambda k, v: k == "demo", "demo input")
        for kind in ("Input", "Settings"):
            wait_for(agent_log, rf"controller event session_id=\d+ kind={kind}", offset)
        wait_for(agent_log, r"can't inject input: can't connect to the X server", offset)
        c.interrupt()
        wait_for(agent_log, r"session ended session_id=", offset)

        # Known, with the host key the first connect printed.
        c, _, offset = session(["--host-key", outcome["hostKey"]], "Known")
        c.interrupt(check=False)
        wait_for(agent_log, r"session ended session_id=", offset)
        with open(agent_log, encoding="utf-8", errors="replace") as f:
            warnings = f.read().count("can't inject input")
        if warnings != 1:
            raise Failed(f"the host warned {warnings} times that it can't inject input, not once")
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work)
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
