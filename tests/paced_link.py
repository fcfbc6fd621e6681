"""A slow link for process tests and benchmarks: two network namespaces, a
server side (`ServerSide`, where the relay and the host run) and a client
side (`PacedNamespace`, one per link), joined by a veth pair whose two ends
each send at a set rate through a drop-tail queue (the kernel's token bucket
filter, 64 KiB by default), as a user's access link. Programs run in them
with `command()`. With `relay_only` nothing but the relay's port reaches the
client side over UDP, so that no direct path can form and every session goes
through the relay.

Neither end is in this namespace: a link that comes and goes here is a
network change to every other program on the machine (a browser fails its
loads with ERR_NETWORK_CHANGED), and process tests run side by side. Needs
root (`why_not()`)."""
import os
import shutil
import subprocess

from processes import Failed


def _sh(*args, ns=None, stdin=None):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    done = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failed(f"{' '.join(cmd)}: {done.stderr.strip()}")


# Only datagrams from the relay's port come in: a host's punches don't.
RELAY_ONLY = """
table inet paced {{
  chain input {{
    type filter hook input priority filter;
    udp sport != {port} drop
  }}
}}
"""


class Namespace:
    """A network namespace `name` with its loopback up."""

    def __init__(self, name):
        self.name = name
        _sh("ip", "netns", "add", self.name)
        try:
            _sh("ip", "link", "set", "lo", "up", ns=self.name)
        except Failed:
            self.close()
            raise

    def command(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class ServerSide(Namespace):
    """The servers' end of every paced link, 127.0.0.1 among them."""

    def __init__(self, tag="s"):
        super().__init__(f"qp{os.getpid() % 100000}{tag}")


class PacedNamespace(Namespace):
    """Namespace at 10.<n>.0.2, its link's end in `server` (a ServerSide)
    at 10.<n>.0.1."""

    def __init__(self, server, n, kbit, queue=65536, relay_only=None):
        self.outside, self.inside = f"10.{n}.0.1", f"10.{n}.0.2"
        self._server = server.name
        self._link = f"lan{n}"
        super().__init__(f"qp{os.getpid() % 100000}x{n}")
        try:
            _sh("ip", "link", "add", self._link, "netns", self._server, "type", "veth", "peer", "name", "lan0",
                "netns", self.name)
            _sh("ip", "addr", "add", f"{self.outside}/24", "dev", self._link, ns=self._server)
            _sh("ip", "link", "set", self._link, "up", ns=self._server)
            _sh("ip", "addr", "add", f"{self.inside}/24", "dev", "lan0", ns=self.name)
            _sh("ip", "link", "set", "lan0", "up", ns=self.name)
            # The bucket holds two full datagrams: the rate holds over any
            # few milliseconds, and what the queue can't take is dropped.
            for dev, ns in ((self._link, self._server), ("lan0", self.name)):
                _sh("tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", f"{kbit}kbit", "burst", "3000",
                    "limit", str(queue), ns=ns)
            if relay_only is not None:
                _sh("nft", "-f", "-", ns=self.name, stdin=RELAY_ONLY.format(port=relay_only))
        except Failed:
            self.close()
            raise

    def close(self):
        subprocess.run(["ip", "netns", "exec", self._server, "ip", "link", "del", self._link], capture_output=True)
        super().close()


def why_not():
    """Why paced namespaces can't be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "tc", "nft"):
        if not shutil.which(tool):
            return f"{tool} is missing (scripts/setup installs iproute2 and nftables)"
    # A container may refuse namespaces, or have no token bucket filter.
    server = None
    try:
        server = ServerSide("probe")
        PacedNamespace(server, 99, 1000).close()
    except Failed as e:
        return f"can't make a paced network namespace: {e}"
    finally:
        if server:
            server.close()
    return None
