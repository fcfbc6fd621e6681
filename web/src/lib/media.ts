// The binary frames of the console socket and the media packet header, read
// and written in place through little-endian views: nothing is copied.
import audioWorkletUrl from "../audio-worklet.ts?worker&url";
import micWorkletUrl from "../mic-worklet.ts?worker&url";

/** Addresses of the two audio worklet modules, each an asset of its own. */
export { audioWorkletUrl, micWorkletUrl };

export const HEADER_LEN = 24;
export const KIND_VIDEO = 1;
export const KIND_CURSOR = 2;
export const KIND_AUDIO = 3;
/** The first u32 of a file-data frame: never a channel number. */
export const FILE_DATA_MARK = 0xffffffff;
/** A file frame's error field when there is no error. */
export const NO_ERROR = 0xffffffff;

export type Codec = "h264" | "h265" | "av1";
const codecs: readonly Codec[] = ["h264", "h265", "av1"];

/** A media packet: a view on the bytes of the frame it arrived in. */
export type Packet = Uint8Array;

function view(p: Uint8Array): DataView {
  return new DataView(p.buffer, p.byteOffset, p.byteLength);
}

/** At least 24 bytes, and a header length from 24 to the packet's length. */
export function packetValid(p: Packet): boolean {
  return p.byteLength >= HEADER_LEN && p[3]! >= HEADER_LEN && p[3]! <= p.byteLength;
}

export function packetKind(p: Packet): number {
  return p[0]!;
}

export interface VideoHeader {
  key: boolean;
  /** null for a codec byte this page doesn't know */
  codec: Codec | null;
  seq: number;
  width: number;
  height: number;
  stream: number;
  captureUs: number;
}

/** The header of a valid video packet. */
export function readVideoHeader(p: Packet): VideoHeader {
  const v = view(p);
  return {
    key: (p[1]! & 1) !== 0,
    codec: codecs[p[2]!] ?? null,
    seq: v.getUint32(4, true),
    width: v.getUint16(8, true),
    height: v.getUint16(10, true),
    stream: p[12]!,
    captureUs: Number(v.getBigUint64(16, true)),
  };
}

export function packetSeq(p: Packet): number {
  return view(p).getUint32(4, true);
}

export function captureUs(p: Packet): number {
  return Number(view(p).getBigUint64(16, true));
}

/** The bytes after the header. */
export function payload(p: Packet): Uint8Array {
  return p.subarray(p[3]!);
}

export interface CursorHeader {
  visible: boolean;
  hasShape: boolean;
  useCached: boolean;
  hostDrawn: boolean;
  slot: number;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
}

export function readCursorHeader(p: Packet): CursorHeader {
  const v = view(p);
  const flags = p[1]!;
  return {
    visible: (flags & 1) !== 0,
    hasShape: (flags & 2) !== 0,
    useCached: (flags & 4) !== 0,
    hostDrawn: (flags & 8) !== 0,
    slot: p[2]!,
    width: v.getUint16(8, true),
    height: v.getUint16(10, true),
    hotX: v.getUint16(12, true),
    hotY: v.getUint16(14, true),
  };
}

/** Acknowledges the newest video packet of a stream: always 10 bytes. */
export function ackFrame(sid: number, seq: number, stream: number): ArrayBuffer {
  const b = new ArrayBuffer(10);
  const v = new DataView(b);
  v.setUint8(0, 1);
  v.setUint32(1, sid, true);
  v.setUint32(5, seq, true);
  v.setUint8(9, stream);
  return b;
}

/** Carries one microphone packet (header and Opus) to the session. */
export function micFrame(sid: number, packet: Uint8Array): ArrayBuffer {
  const b = new Uint8Array(5 + packet.byteLength);
  b[0] = 2;
  new DataView(b.buffer).setUint32(1, sid, true);
  b.set(packet, 5);
  return b.buffer;
}

/** Answers the program's file read: the data when `err` is NO_ERROR, else none. */
export function fileAnswerFrame(req: number, err: number, data?: Uint8Array): ArrayBuffer {
  const body = err === NO_ERROR && data ? data : new Uint8Array(0);
  const b = new Uint8Array(9 + body.byteLength);
  const v = new DataView(b.buffer);
  v.setUint8(0, 3);
  v.setUint32(1, req, true);
  v.setUint32(5, err, true);
  b.set(body, 9);
  return b.buffer;
}

/** A microphone packet header: kind 3, header length 24. */
export function audioPacket(seq: number, start: boolean, captureUs: number, opus: Uint8Array): Uint8Array {
  const p = new Uint8Array(HEADER_LEN + opus.byteLength);
  const v = new DataView(p.buffer);
  p[0] = KIND_AUDIO;
  p[1] = start ? 1 : 0;
  p[3] = HEADER_LEN;
  v.setUint32(4, seq, true);
  v.setBigUint64(16, BigInt(Math.max(0, Math.floor(captureUs))), true);
  p.set(opus, HEADER_LEN);
  return p;
}

/** What a binary frame from the bridge is. */
export type Incoming =
  | { kind: "fileData"; req: number; err: number; data: Uint8Array }
  | { kind: "media"; ch: number; packet: Packet }
  | { kind: "ignored" };

export function splitFrame(frame: ArrayBuffer): Incoming {
  if (frame.byteLength < 4) return { kind: "ignored" };
  const v = new DataView(frame);
  const first = v.getUint32(0, true);
  if (first === FILE_DATA_MARK) {
    if (frame.byteLength < 12) return { kind: "ignored" };
    return { kind: "fileData", req: v.getUint32(4, true), err: v.getUint32(8, true), data: new Uint8Array(frame, 12) };
  }
  return { kind: "media", ch: first, packet: new Uint8Array(frame, 4) };
}
