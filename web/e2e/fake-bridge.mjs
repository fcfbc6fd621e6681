// A fake console bridge for the browser tests: a WebSocket server on
// loopback that answers the page's calls as the program does, streams media
// packets to a connected session's channel, and records the page's keyframe
// commands and acknowledgements.
import { WebSocketServer } from "ws";

export async function startFakeBridge() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/0123456789abcdef0123456789abcdef" });
  await new Promise((resolve) => wss.once("listening", resolve));
  const bridge = {
    url: `ws://127.0.0.1:${wss.address().port}/0123456789abcdef0123456789abcdef`,
    socket: null,
    connects: [], // the connect calls, as sent
    keyframes: [], // [ms since start, command]
    acks: [], // {sid, seq, stream}
    started: Date.now(),
    sid: 1,
    onConnect: null,
    commands: [], // every other command, as sent
    micFrames: [], // {sid, packet}: the page's microphone packets
    onText: null, // (message) => void: each text from the page, as it arrives
    /** Sends a session event on channel `ch`. */
    sendEvent(ch, event) {
      bridge.socket?.send(JSON.stringify({ type: "event", ch, event }));
    },
    /** Sends one media packet on channel `ch`. */
    sendPacket(ch, packet) {
      const frame = Buffer.alloc(4 + packet.length);
      frame.writeUInt32LE(ch, 0);
      packet.copy(frame, 4);
      bridge.socket?.send(frame);
    },
    close() {
      for (const c of wss.clients) c.terminate();
      wss.close();
    },
  };
  wss.on("connection", (ws) => {
    bridge.socket = ws;
    ws.send(JSON.stringify({ type: "server", state: { state: "connected" } }));
    ws.on("message", (data, binary) => {
      if (binary) {
        const b = Buffer.from(data);
        if (b[0] === 1 && b.length === 10) {
          bridge.acks.push({ sid: b.readUInt32LE(1), seq: b.readUInt32LE(5), stream: b[9] });
        } else if (b[0] === 2 && b.length >= 5) {
          bridge.micFrames.push({ sid: b.readUInt32LE(1), packet: b.subarray(5) });
        }
        return;
      }
      const msg = JSON.parse(String(data));
      bridge.onText?.(msg);
      const reply = (ok) => ws.send(JSON.stringify({ type: "reply", id: msg.id, ok }));
      switch (msg.cmd) {
        case "connect": {
          bridge.connects.push(msg);
          reply({
            sid: bridge.sid,
            resume: new Array(16).fill(1),
            hostKey: "ab".repeat(32),
            safety: "123-456",
            hostName: "fake",
            hostOs: "linux",
          });
          bridge.onConnect?.(msg.ch);
          return;
        }
        case "keyframe":
          bridge.keyframes.push([Date.now() - bridge.started, msg]);
          if (msg.id !== undefined) reply(null);
          return;
        default:
          if (msg.cmd !== "ping" && msg.cmd !== "appInfo") bridge.commands.push(msg);
          if (msg.id !== undefined) reply(msg.cmd === "appInfo" ? { version: "0.4.1", lang: "en" } : null);
      }
    });
  });
  return bridge;
}

/** The packets h264_packets wrote, each behind a u32 little-endian length. */
export function readPackets(bytes) {
  const packets = [];
  for (let at = 0; at + 4 <= bytes.length; ) {
    const n = bytes.readUInt32LE(at);
    packets.push(bytes.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  return packets;
}

export const isKey = (packet) => (packet[1] & 1) === 1;
