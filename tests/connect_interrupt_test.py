"""quillet-connect ends at once on Ctrl-C or SIGTERM while it is still
connecting: its relay here is a UDP port that takes its packets and never
answers, so connecting alone would go on for many seconds."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from processes import Controller, Failed, controller_args, wait_exit

CONNECT = sys.argv[1]
# Far below the time connecting takes to give up, far above the time an
# interrupted one takes to end on a loaded machine.
ENDS_WITHIN = 10.0


def interrupt_while_connecting(work, signum):
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(60)
    port = silent.getsockname()[1]
    log = open(os.path.join(work, f"connect-{signum}.log"), "w")
    connect = Controller(CONNECT, controller_args(work, f"127.0.0.1:{port}", "00" * 32, "123456"), log)
    try:
        # Its first packet: it is connecting now.
        silent.recvfrom(65536)
        os.kill(connect.proc.pid, signum)
        told = time.monotonic()
        status = wait_exit(connect.proc, "quillet-connect interrupted while connecting", ENDS_WITHIN, log.name)
        took = time.monotonic() - told
        if status != 1:
            raise Failed(f"an interrupted connect ended with {status}, not 1")
        failed = connect.wait(lambda k, v: k == "failed", "failed line")
        if "interrupted while connecting" not in str(failed):
            raise Failed(f"the failed line doesn't name the interruption: {failed}")
        print(f"ok {signal.Signals(signum).name} while connecting ends it in {took:.2f} s")
    finally:
        if connect.proc.poll() is None:
            connect.proc.kill()
            connect.proc.wait()
        silent.close()
        log.close()


def main():
    work = tempfile.mkdtemp(prefix="quillet-connect-interrupt-")
    try:
        for signum in (signal.SIGINT, signal.SIGTERM):
            interrupt_while_connecting(work, signum)
        print("2 passed, 0 failed")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
