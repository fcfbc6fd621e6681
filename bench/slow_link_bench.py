"""A folder copy beside the host's changing screen at 2.4 Mbit/s (64 KiB
drop-tail queue), through quillet-relay and on the direct path over the same
slow link: seconds to fetch the four 600,000-byte files and the frames per
second shown during the copy and after it (tests/slow_link_test.py, which
prints them). Needs root for its network namespaces; builds of the
optimised tree:

    python3 bench/slow_link_bench.py build [--rates 2400] [--after 10]
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    extra = sys.argv[2:] or ["--rates", "2400", "--after", "10"]
    programs = [os.path.join(build, p) for p in ("quillet/app/quillet", "tools/relay/quillet-relay",
                                                 "tools/connect/quillet-connect", "tools/xpattern/quillet-xpattern",
                                                 "tests/x_clipboard_peer")]
    status = 0
    for mode in ([], ["--direct"]):
        print(f"--- {'direct path' if mode else 'through the relay'}", flush=True)
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "slow_link_test.py"), *programs,
                               *extra, *mode])
        status = status or done.returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
