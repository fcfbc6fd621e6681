"""A controller admitted by `quillet --agent` through quillet-relay, all as
processes on loopback.

The host runs with a fixed pairing code; the test's controller pairs with
it, then comes back with the host key it learnt (a known controller). Each
time both sides show the same safety code, the host greets the controller
with its Hello, and the session ends on the host once the controller left.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from processes import Failed, host_folder, start_relay, stop, wait_for

PROGRAM, RELAY, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
PAIRING = "314159"


def main():
    work = tempfile.mkdtemp(prefix="quillet-session-")
    procs = []
    try:
        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)

        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent_log = os.path.join(work, "agent.log")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        agent = subprocess.Popen([program, "--agent"], stdout=open(agent_log, "w"), stderr=subprocess.STDOUT,
                                 env=env)
        procs.append(agent)
        code = wait_for(agent_log, r"host connected to the server code=(\d+)").group(1)

        def connect(*extra, admission):
            offset = os.path.getsize(agent_log)
            done = subprocess.run([PROBE, address, fingerprint, code, *extra], capture_output=True, text=True,
                                  timeout=60)
            if done.returncode != 0:
                raise Failed(f"the controller failed: {done.stdout}{done.stderr}\n"
                             f"host log:\n{open(agent_log, encoding='utf-8').read()}")
            got = re.search(r"established safety=(\d{3}-\d{3}) host_key=([0-9a-f]{64})\nhello host=", done.stdout)
            if not got:
                raise Failed(f"unexpected controller output: {done.stdout!r}")
            safety, host_key = got.group(1), got.group(2)
            wait_for(agent_log, rf"end-to-end session established .*admission={admission} .*safety={safety}",
                     offset)
            wait_for(agent_log, r"session (ended|failed)", offset)
            return host_key, offset

        host_key, _ = connect("--pairing", PAIRING, admission="Paired")
        _, offset = connect("--host-key", host_key, admission="Known")
        wait_for(agent_log, r"a known controller connected", offset)
        print("1 passed, 0 failed")
        return 0
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"FAILED: {e}")
        print("0 passed, 1 failed")
        return 1
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
