// The page's reading and writing of binary frames against the bytes the
// program's own tests hold (one file for both sides, read from where the
// program keeps it).
import { describe, expect, it } from "vitest";
import frames from "../../../quillet/link/console/testdata/frames.json";
import {
  ackFrame,
  audioPacket,
  captureUs,
  fileAnswerFrame,
  KIND_AUDIO,
  KIND_CURSOR,
  KIND_VIDEO,
  micFrame,
  NO_ERROR,
  packetKind,
  packetSeq,
  packetValid,
  payload,
  readCursorHeader,
  readVideoHeader,
  splitFrame,
} from "./media";

const bytes = (hex: string) => new Uint8Array(hex.match(/../g)?.map((b) => parseInt(b, 16)) ?? []);
const hex = (b: ArrayBuffer | Uint8Array) =>
  [...(b instanceof Uint8Array ? b : new Uint8Array(b))].map((x) => x.toString(16).padStart(2, "0")).join("");
const codecNames = ["h264", "h265", "av1"];
const fileErrors: Record<string, number> = { expired: 5 };

type Reads = Record<string, unknown> | null;
const media = Object.entries(frames.media) as [string, { hex: string; reads: Reads }][];

describe("media packets as the program writes them", () => {
  it.each(media)("%s", (_name, { hex: h, reads }) => {
    const p = bytes(h);
    expect(packetValid(p)).toBe(reads !== null);
    if (!reads) return;
    switch (reads.kind) {
      case "video":
        expect(packetKind(p)).toBe(KIND_VIDEO);
        expect(readVideoHeader(p)).toEqual({
          key: reads.keyframe,
          codec: codecNames[reads.codec as number] ?? null,
          seq: reads.seq,
          width: reads.width,
          height: reads.height,
          stream: reads.stream,
          captureUs: reads.captureUs,
        });
        expect(payload(p).byteOffset).toBe(reads.payloadOffset);
        break;
      case "cursor":
        expect(packetKind(p)).toBe(KIND_CURSOR);
        expect(readCursorHeader(p)).toEqual({
          visible: reads.visible,
          hasShape: reads.hasShape,
          useCached: reads.useSlot,
          hostDrawn: reads.inPicture,
          slot: reads.slot,
          width: reads.width,
          height: reads.height,
          hotX: reads.hotX,
          hotY: reads.hotY,
        });
        expect(payload(p).byteOffset).toBe(reads.payloadOffset);
        break;
      case "audio":
        expect(packetKind(p)).toBe(KIND_AUDIO);
        expect([packetSeq(p), captureUs(p), (p[1]! & 1) === 1]).toEqual([reads.seq, reads.captureUs, reads.start]);
        break;
      default:
        expect(packetKind(p)).toBe(reads.kind);
    }
  });
});

describe("frames the page writes, byte for byte", () => {
  const page = frames.page;
  const micPacket = bytes(page.micPacket.reads.packet);
  it.each([
    ["ack10", ackFrame(2, 77, 1), page.ack10.hex],
    ["mic5Empty", micFrame(5, new Uint8Array(0)), page.mic5Empty.hex],
    ["micPacket", micFrame(5, micPacket), page.micPacket.hex],
    ["micPacket's packet", audioPacket(1, true, 1000, micPacket.subarray(24)), page.micPacket.reads.packet],
    ["fileAnswerEmpty", fileAnswerFrame(4, NO_ERROR, new Uint8Array(0)), page.fileAnswerEmpty.hex],
    ["fileAnswerData", fileAnswerFrame(4, NO_ERROR, bytes(page.fileAnswerData.reads.data)), page.fileAnswerData.hex],
    ["fileAnswerUnnamed", fileAnswerFrame(7, 42), page.fileAnswerUnnamed.hex],
    // An error carries no data from this page: the program's case has some
    // after the header, which it ignores.
    ["fileAnswerExpired", fileAnswerFrame(6, fileErrors.expired!, bytes("78797a7a79")), page.fileAnswerExpired.hex.slice(0, 18)],
  ] as const)("%s", (_name, written, expected) => {
    expect(hex(written)).toBe(expected);
  });
});

describe("frames from the program, split without copying", () => {
  const toPage = Object.entries(frames.toPage) as [string, { hex: string; fileData?: Record<string, unknown>; media?: Record<string, unknown> }][];
  it.each(toPage)("%s", (_name, c) => {
    const buffer = bytes(c.hex).buffer;
    const got = splitFrame(buffer);
    if (c.fileData) {
      if (got.kind !== "fileData") throw new Error(got.kind);
      const error = c.fileData.error;
      expect(got.req).toBe(c.fileData.req);
      expect(got.err).toBe(error === undefined ? NO_ERROR : typeof error === "number" ? error : fileErrors[error as string]);
      expect(hex(got.data)).toBe(c.fileData.data ?? "");
      expect(got.data.buffer).toBe(buffer);
    } else {
      if (got.kind !== "media") throw new Error(got.kind);
      expect([got.ch, hex(got.packet)]).toEqual([c.media!.ch, c.media!.packet]);
      expect(got.packet.buffer).toBe(buffer);
    }
  });
});
