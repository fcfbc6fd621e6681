"""A whole session through quillet-console, driven by a WebSocket client of
another implementation (python3-websockets): quillet-xpattern's Xvfb with two
1280 x 720 monitors, quillet-relay, `quillet --agent` on that display with a
fixed pairing code, and quillet-console, each a process on loopback.

The client opens the console address from the url file with the page's
origin, asks appInfo, connects by code with both displays in view, reads the
session's events and media frames (their headers read here with `struct`,
not by our reader), acknowledges every video frame and needs both streams
past 100 frames, which the host only sends while acknowledgements reach it.
A settings command, a disconnect and the socket's close finish it.
"""
import asyncio
import json
import os
import re
import struct
import subprocess
import sys
import time

import websockets

from processes import (Failed, host_code, host_folder, run_test, start_agent, start_relay, start_xpattern, wait_for)

PROGRAM, RELAY, CONSOLE, XPATTERN = sys.argv[1:5]
PAIRING = "161803"
WIDTH, HEIGHT = 1280, 720
FRAMES = 100
LIMIT = 60.0


def read_url_file(path, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if text.endswith("\n"):
                return text.strip()
        time.sleep(0.05)
    raise Failed(f"no console address in {path}")


def media_header(packet):
    """A media packet's header by the byte table, or a reason it is invalid."""
    if len(packet) < 24:
        return f"a packet of {len(packet)} bytes"
    kind, flags, codec, length, seq, width, height, stream = struct.unpack_from("<BBBBIHHB", packet)
    capture_us, = struct.unpack_from("<Q", packet, 16)
    if length < 24 or length > len(packet):
        return f"header length {length} in a packet of {len(packet)}"
    return {"kind": kind, "key": bool(flags & 1), "codec": codec, "length": length, "seq": seq,
            "width": width, "height": height, "stream": stream, "capture_us": capture_us}


class Session:
    """The client's side of one console socket: replies by id, events and
    the video frames of each stream."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.texts = []
        self.replies = {}
        self.events = []
        self.frames = {0: [], 1: []}
        self.cursors = 0
        self.acks = 0
        self.sid = None
        self.changed = asyncio.Condition()
        self.problems = []

    async def pump(self):
        async for message in self.ws:
            if isinstance(message, str):
                self.on_text(message)
            else:
                await self.on_binary(message)
            async with self.changed:
                self.changed.notify_all()

    def on_text(self, text):
        self.texts.append(text)
        m = json.loads(text)
        if m["type"] == "reply":
            self.replies[m["id"]] = m
        elif m["type"] == "event":
            if m["ch"] != 1:
                self.problems.append(f"an event on channel {m['ch']}")
            self.events.append(m["event"])

    async def on_binary(self, frame):
        ch, = struct.unpack_from("<I", frame)
        if ch != 1:
            self.problems.append(f"a media frame on channel {ch}")
            return
        h = media_header(frame[4:])
        if isinstance(h, str):
            self.problems.append(h)
            return
        if h["kind"] == 2:
            self.cursors += 1
            return
        if h["kind"] != 1:
            return  # sound: none was asked for
        if (h["codec"], h["width"], h["height"]) != (0, WIDTH, HEIGHT) or h["stream"] not in self.frames:
            self.problems.append(f"video header {h}")
            return
        seen = self.frames[h["stream"]]
        if seen and h["seq"] <= seen[-1]["seq"]:
            self.problems.append(f"stream {h['stream']}'s sequence went from {seen[-1]['seq']} to {h['seq']}")
        seen.append(h)
        if self.sid is not None:
            await self.ws.send(struct.pack("<BIIB", 1, self.sid, h["seq"], h["stream"]))
            self.acks += 1

    async def until(self, what, test, limit=LIMIT):
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(test), limit)
            except asyncio.TimeoutError:
                raise Failed(f"no {what} within {limit} s") from None

    async def call(self, body):
        id_ = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"id": id_, **body}))
        await self.until(f"reply to {body['cmd']}", lambda: id_ in self.replies)
        return self.replies[id_]

    def event(self, type_, **fields):
        return next((e for e in self.events if e["type"] == type_ and
                     all(e.get(k) == v for k, v in fields.items())), None)


async def drive(url, page, address, code, agent_log, console_log):
    async with websockets.connect(url, origin=page, max_size=4 << 20, ping_interval=None) as ws:
        s = Session(ws)
        pump = asyncio.ensure_future(s.pump())
        await s.until("server state", lambda: len(s.texts) >= 1)
        if s.texts[0] != '{"type":"server","state":{"state":"connecting"}}':
            raise Failed(f"the first frame: {s.texts[0]}")
        await s.until("connected state", lambda: '{"type":"server","state":{"state":"connected"}}' in s.texts)

        info = await s.call({"cmd": "appInfo"})
        ok = info.get("ok")
        if not ok or list(ok) != sorted(ok) or ok.get("server") != address or ok.get("pinned") is not True:
            raise Failed(f"appInfo: {info}")

        reply = await s.call({"cmd": "connect", "code": code, "ch": 1, "pairing": PAIRING,
                              "view": [{"display": 0}, {"display": 1}]})
        ok = reply.get("ok")
        if not ok:
            raise Failed(f"connect: {reply}")
        if not (re.fullmatch(r"\d{3} \d{3}", ok.get("code", "")) and re.fullmatch(r"[0-9a-f]{64}", ok["hostKey"])
                and len(ok["resume"]) == 16 and all(0 <= n < 256 for n in ok["resume"])):
            raise Failed(f"connect's answer: {ok}")
        s.sid = ok["sid"]
        host = wait_for(agent_log, r"end-to-end session established session_id=\d+ \S+ controller=\S+ safety=(\S+)")
        if host.group(1) != ok["safety"]:
            raise Failed(f"safety codes differ: host {host.group(1)}, console {ok['safety']}")

        await s.until("hello", lambda: s.event("hello"))
        displays = [(d["index"], d["width"], d["height"]) for d in s.event("hello")["displays"]]
        if displays != [(0, WIDTH, HEIGHT), (1, WIDTH, HEIGHT)]:
            raise Failed(f"hello's displays: {s.event('hello')}")
        await s.until("both encoders", lambda: s.event("encoder", stream=0) and s.event("encoder", stream=1))
        await s.until(f"{FRAMES} frames of both streams",
                      lambda: min(len(f) for f in s.frames.values()) > FRAMES)
        stats = [e for e in s.events if e["type"] == "stats"]
        if len(stats) < 2 or not all(e["frames"] >= 0 and "fps" in e for e in stats):
            raise Failed(f"stats events: {stats}")
        if not all(f[0]["key"] for f in s.frames.values()):
            raise Failed("a stream didn't start with a keyframe")

        settings = {"fps": 15, "bitrateKbps": 2000, "maxShort": 720, "adaptive": True, "codec": "h264"}
        reply = await s.call({"cmd": "settings", "sid": s.sid, "settings": settings})
        if reply != {"type": "reply", "id": reply["id"], "ok": None}:
            raise Failed(f"settings: {reply}")
        offset = os.path.getsize(agent_log)
        reply = await s.call({"cmd": "disconnect", "sid": s.sid})
        if "ok" not in reply:
            raise Failed(f"disconnect: {reply}")
        wait_for(agent_log, r"session ended session_id=", offset)
        if s.problems:
            raise Failed(f"bad frames or events: {s.problems[:5]}")
        pump.cancel()
    wait_for(console_log, r"console disconnected")


def main():
    def body(work, procs):
        display = start_xpattern(XPATTERN, procs, "--monitors", "2", "--size", f"{WIDTH}x{HEIGHT}", "--fps", "30")

        relay, address, fingerprint = start_relay(RELAY, work, "127.0.0.1:0", procs)
        program, _ = host_folder(PROGRAM, work, address, fingerprint, f'fixed_pairing_code = "{PAIRING}"\n')
        _, agent_log = start_agent(program, work, procs, display)

        console_log = os.path.join(work, "console.log")
        url_file = os.path.join(work, "console.url")
        console = subprocess.Popen([CONSOLE, "--server", address, "--fp", fingerprint,
                                    "--identity", os.path.join(work, "console.key"), "--url-file", url_file],
                                   stdout=subprocess.PIPE, stderr=open(console_log, "w"), text=True,
                                   env=dict(os.environ, NO_COLOR="1", QUILLET_LOG="info"))
        procs.append(console)
        page = console.stdout.readline().split()[1].rstrip("/")
        url = read_url_file(url_file)
        code = host_code(agent_log)

        asyncio.run(drive(url, page, address, code, agent_log, console_log))

        console.send_signal(2)
        if console.wait(timeout=20) != 0:
            raise Failed(f"quillet-console ended with {console.returncode} after SIGINT")
        print("1 passed, 0 failed")
        return 0

    return run_test("quillet-console-bridge-", body, ("agent.log", "console.log", "relay.log"))


if __name__ == "__main__":
    sys.exit(main())
