import { describe, expect, it } from "vitest";
import { avcC, h264CodecString, splitAnnexB, toAvc } from "./annexb";

const sps = [0x67, 0x64, 0x00, 0x1f, 0xac];
const pps = [0x68, 0xee, 0x3c];
const idr = [0x65, 0x88, 0x84];
const aud = [0x09, 0xf0];

describe("Annex B", () => {
  it.each([
    ["3-byte start codes", [0, 0, 1, ...sps, 0, 0, 1, ...pps], [sps, pps]],
    ["4-byte start codes", [0, 0, 0, 1, ...sps, 0, 0, 0, 1, ...idr], [sps, idr]],
    ["bytes before the first start code", [7, 7, 0, 0, 1, ...idr], [idr]],
    ["no start code", [1, 2, 3], []],
  ])("splits %s", (_what, data, units) => {
    expect(splitAnnexB(new Uint8Array(data)).map((u) => [...u])).toEqual(units);
  });

  it("keeps the first parameter sets, drops delimiters and prefixes the rest with lengths", () => {
    const data = new Uint8Array([0, 0, 0, 1, ...aud, 0, 0, 1, ...sps, 0, 0, 1, ...pps, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, ...idr, 0, 0, 1, 0x41, 9]);
    const avc = toAvc(data);
    expect([...avc.sps!]).toEqual(sps);
    expect([...avc.pps!]).toEqual(pps);
    expect([...avc.data]).toEqual([0, 0, 0, 3, ...idr, 0, 0, 0, 2, 0x41, 9]);
  });

  it("writes the avcC description", () => {
    expect([...avcC(new Uint8Array(sps), new Uint8Array(pps))]).toEqual([
      1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 5, ...sps, 1, 0, 3, ...pps,
    ]);
  });

  it.each([
    ["an SPS", [0, 0, 1, ...sps, 0, 0, 1, ...idr], "avc1.64001f"],
    ["no SPS", [0, 0, 1, ...idr], "avc1.640033"],
    ["a short SPS", [0, 0, 1, 0x67, 0x42, 0, 0, 1, ...idr], "avc1.640033"],
  ])("the codec string with %s", (_what, data, codec) => {
    expect(h264CodecString(new Uint8Array(data))).toBe(codec);
  });
});
