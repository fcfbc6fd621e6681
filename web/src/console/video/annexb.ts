// H.264 in Annex B form (start codes), and its conversion to the AVC form
// (length-prefixed units with an avcC description) for decoders that only
// take that.

/** The units of Annex B data; bytes before the first start code are ignored. */
export function splitAnnexB(data: Uint8Array): Uint8Array[] {
  const units: Uint8Array[] = [];
  let start = -1;
  let i = 0;
  while (i + 2 < data.length) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      if (start >= 0) {
        // Zero bytes just before a start code belong to it.
        let end = i;
        while (end > start && data[end - 1] === 0) end--;
        units.push(data.subarray(start, end));
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && start < data.length) units.push(data.subarray(start));
  return units;
}

export function nalType(unit: Uint8Array): number {
  return (unit[0] ?? 0) & 0x1f;
}

export const NAL_SPS = 7;
export const NAL_PPS = 8;
export const NAL_AUD = 9;

export interface Avc {
  sps: Uint8Array | null;
  pps: Uint8Array | null;
  /** Every other unit, each behind a 4-byte big-endian length. */
  data: Uint8Array;
}

export function toAvc(annexB: Uint8Array): Avc {
  let sps: Uint8Array | null = null;
  let pps: Uint8Array | null = null;
  const kept: Uint8Array[] = [];
  let size = 0;
  for (const unit of splitAnnexB(annexB)) {
    const type = nalType(unit);
    if (type === NAL_SPS) sps ??= unit;
    else if (type === NAL_PPS) pps ??= unit;
    else if (type !== NAL_AUD) {
      kept.push(unit);
      size += 4 + unit.length;
    }
  }
  const data = new Uint8Array(size);
  const v = new DataView(data.buffer);
  let at = 0;
  for (const unit of kept) {
    v.setUint32(at, unit.length);
    data.set(unit, at + 4);
    at += 4 + unit.length;
  }
  return { sps, pps, data };
}

/** The avcC description: 11 bytes and both parameter sets. */
export function avcC(sps: Uint8Array, pps: Uint8Array): Uint8Array {
  const d = new Uint8Array(11 + sps.length + pps.length);
  d.set([1, sps[1] ?? 0, sps[2] ?? 0, sps[3] ?? 0, 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);
  d.set(sps, 8);
  const at = 8 + sps.length;
  d.set([1, pps.length >> 8, pps.length & 0xff], at);
  d.set(pps, at + 3);
  return d;
}

const hex2 = (b: number) => b.toString(16).padStart(2, "0");

/** "avc1." and the profile, constraint and level bytes of the keyframe's SPS. */
export function h264CodecString(keyframe: Uint8Array): string {
  const sps = splitAnnexB(keyframe).find((u) => nalType(u) === NAL_SPS);
  if (!sps || sps.length < 4) return "avc1.640033";
  return `avc1.${hex2(sps[1]!)}${hex2(sps[2]!)}${hex2(sps[3]!)}`;
}
