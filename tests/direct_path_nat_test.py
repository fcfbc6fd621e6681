"""A direct path that only hole punching can open: `quillet --agent` and
quillet-connect each in a network namespace behind a router of its own that
masquerades (nftables) and takes nothing unasked from outside, quillet-relay
in a third namespace between the two routers.

    host 10.1.0.2 - [10.1.0.1 | 100.64.1.2] - relay 100.64.1.1
                                                    100.64.2.1 - [100.64.2.2 | 10.2.0.1] - controller 10.2.0.2

Neither side can reach the other's address unless its own router has let a
datagram out to it first, so both must log "direct path established" through
the punched mappings. Needs root (network namespaces); without it, or without
nft, the test is reported as skipped with the reason.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from processes import Failed, host_folder, report_failure, start_relay, stop, wait_for

PROGRAM, RELAY, CONNECT = sys.argv[1], sys.argv[2], sys.argv[3]
PAIRING = "314159"
SKIPPED = 77

# Names unique to this run: concurrent test runs share the machine.
PREFIX = f"qd{os.getpid() % 100000}"
HOST, HOST_NAT, RELAY_NS, CTL_NAT, CTL = (f"{PREFIX}{n}" for n in ("h", "nh", "r", "nc", "c"))
NAMESPACES = (HOST, HOST_NAT, RELAY_NS, CTL_NAT, CTL)


def sh(*args, ns=None, stdin=None):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    done = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failed(f"{' '.join(cmd)}: {done.stderr.strip()}")


def veth(a, a_name, a_addr, b, b_name, b_addr):
    sh("ip", "link", "add", a_name, "netns", a, "type", "veth", "peer", "name", b_name, "netns", b)
    for ns, name, addr in ((a, a_name, a_addr), (b, b_name, b_addr)):
        sh("ip", "addr", "add", addr, "dev", name, ns=ns)
        sh("ip", "link", "set", name, "up", ns=ns)


# A router that rewrites what leaves by `outside` to its own address and
# lets in only the answers to that: what comes unasked to its own address is
# dropped before its connection tracking keeps it (which would take the port
# a later mapping needs).
NAT_RULES = """
table ip nat {{
  chain post {{
    type nat hook postrouting priority srcnat;
    oifname "{outside}" masquerade
  }}
}}
table ip filter {{
  chain input {{
    type filter hook input priority filter;
    iifname "{outside}" drop
  }}
}}
"""


def build_network():
    for ns in NAMESPACES:
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    veth(HOST, "lan0", "10.1.0.2/24", HOST_NAT, "lan1", "10.1.0.1/24")
    veth(HOST_NAT, "wan0", "100.64.1.2/24", RELAY_NS, "wan1", "100.64.1.1/24")
    veth(CTL, "lan0", "10.2.0.2/24", CTL_NAT, "lan1", "10.2.0.1/24")
    veth(CTL_NAT, "wan0", "100.64.2.2/24", RELAY_NS, "wan2", "100.64.2.1/24")
    sh("ip", "route", "add", "default", "via", "10.1.0.1", ns=HOST)
    sh("ip", "route", "add", "default", "via", "100.64.1.1", ns=HOST_NAT)
    sh("ip", "route", "add", "default", "via", "10.2.0.1", ns=CTL)
    sh("ip", "route", "add", "default", "via", "100.64.2.1", ns=CTL_NAT)
    for ns in (HOST_NAT, CTL_NAT, RELAY_NS):
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=ns)
    for ns in (HOST_NAT, CTL_NAT):
        sh("nft", "-f", "-", ns=ns, stdin=NAT_RULES.format(outside="wan0"))


def tear_down_network():
    for ns in NAMESPACES:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def why_skipped():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not shutil.which("nft"):
        return "nft is missing (scripts/setup installs nftables)"
    probe = f"{PREFIX}probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"can't make a network namespace: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def main():
    reason = why_skipped()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="quillet-nat-")
    procs = []
    try:
        build_network()
        relay_cmd = ["ip", "netns", "exec", RELAY_NS, RELAY]
        _, address, fingerprint = start_relay(relay_cmd, work, "100.64.1.1:0", procs)

        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        agent_log = os.path.join(work, "agent.log")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), NO_COLOR="1",
                   QUILLET_LOG="info,quillet_link::direct=debug")
        agent = subprocess.Popen(["ip", "netns", "exec", HOST, program, "--agent"], stdout=open(agent_log, "w"),
                                 stderr=subprocess.STDOUT, env=env)
        procs.append(agent)
        code = wait_for(agent_log, r"host connected to the server code=(\d+)").group(1)

        connect_log = os.path.join(work, "connect.log")
        controller = subprocess.Popen(
            ["ip", "netns", "exec", CTL, CONNECT, "--server", address, "--fp", fingerprint, "--code", code,
             "--pairing", PAIRING, "--identity", os.path.join(work, "controller.key")],
            stdout=subprocess.DEVNULL, stderr=open(connect_log, "w"), env=env)
        procs.append(controller)
        wait_for(agent_log, r"end-to-end session established")
        # Each side reaches the other at its router's outside address.
        wait_for(connect_log, r"direct path established session_id=\d+ peer=100\.64\.1\.2:\d+", limit=40.0)
        wait_for(agent_log, r"direct path established session_id=\d+ peer=100\.64\.2\.2:\d+", limit=40.0)
        controller.send_signal(signal.SIGINT)
        controller.wait(timeout=10)
        print("1 passed, 0 failed")
        return 0
    except Failed as e:
        return report_failure(e, work)
    finally:
        for p in procs:
            stop(p)
        tear_down_network()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
