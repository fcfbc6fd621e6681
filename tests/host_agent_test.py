"""`quillet --agent` against quillet-relay, both as processes on loopback.

The program keeps config.toml beside its own file, so it is copied into a
folder of the test's own; its key file goes to a data folder of its own too.
Checks: it registers and saves its code; restarted, it keeps the code without
writing it again; when the relay restarts it reports the loss and registers
again with the same code.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from processes import Failed, host_folder, start_relay, stop, wait_for

PROGRAM, RELAY = sys.argv[1], sys.argv[2]
CONNECTED = re.compile(r"host connected to the server code=(\d+)")


def code_table(config):
    with open(config, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^\[code\]\n(?:.+\n)+", text, re.M)
    if not m:
        raise Failed(f"no [code] in config.toml:\n{text}")
    return m.group(0)


def main():
    work = tempfile.mkdtemp(prefix="quillet-agent-")
    procs = []
    try:
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, config = host_folder(PROGRAM, work, address, fingerprint)
        agent_log = os.path.join(work, "agent.log")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))

        def start_agent():
            log = open(agent_log, "a")
            offset = log.tell()
            p = subprocess.Popen([program, "--agent"], stdout=log, stderr=log, env=env)
            procs.append(p)
            return p, offset

        agent, offset = start_agent()
        code = wait_for(agent_log, CONNECTED, offset).group(1)
        saved = code_table(config)
        if f"code = {code}\n" not in saved:
            raise Failed(f"code {code} not saved:\n{saved}")

        stop(agent)
        agent, offset = start_agent()
        again = wait_for(agent_log, CONNECTED, offset).group(1)
        if again != code:
            raise Failed(f"restarted with code {again}, not {code}")
        if code_table(config) != saved:
            raise Failed("the unchanged code was written again")

        size = os.path.getsize(agent_log)
        stop(relay)
        wait_for(agent_log, r"host disconnected from the server: ", size)
        relay, _, _ = start_relay(RELAY, work, address, procs)
        back = wait_for(agent_log, CONNECTED, size).group(1)
        if back != code:
            raise Failed(f"back with code {back}, not {code}")
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        print("0 passed, 1 failed")
        return 1
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
