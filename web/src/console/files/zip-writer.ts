// A ZIP archive built in memory: entries stored as they are (no compression),
// names in UTF-8, without ZIP64 records or data descriptors, so every size
// and count must fit the classic fields (the caller keeps to 1 GiB and
// MAX_ZIP_ENTRIES).

/** The end record counts entries in 16 bits. */
export const MAX_ZIP_ENTRIES = 65535;
const DIR_ATTRIBUTES = 16;
const UTF8_NAMES = 0x0800;
const VERSION = 20;

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(chunks: readonly Uint8Array[]): number {
  let crc = 0xffffffff;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++) crc = crcTable[(crc ^ chunk[i]!) & 0xff]! ^ (crc >>> 8);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

/** MS-DOS time and date in local time; years before 1980 become 1980, after 2107 become 2107. */
export function dosTime(ms: number): { time: number; date: number } {
  const d = new Date(ms);
  const year = Math.min(Math.max(d.getFullYear(), 1980), 2107);
  return {
    time: d.getHours() * 2048 + d.getMinutes() * 32 + Math.floor(d.getSeconds() / 2),
    date: (year - 1980) * 512 + (d.getMonth() + 1) * 32 + d.getDate(),
  };
}

export class ZipWriter {
  private readonly parts: Uint8Array[] = [];
  private readonly central: Uint8Array[] = [];
  private offset = 0;
  private count = 0;

  constructor(private readonly now: () => number = Date.now) {}

  dir(name: string): void {
    this.entry(`${name}/`, [], null, DIR_ATTRIBUTES);
  }

  file(name: string, chunks: readonly Uint8Array[], mtime: number | null): void {
    this.entry(name, chunks, mtime, 0);
  }

  private entry(name: string, chunks: readonly Uint8Array[], mtime: number | null, attributes: number): void {
    const nameBytes = new TextEncoder().encode(name);
    const size = chunks.reduce((n, c) => n + c.length, 0);
    const crc = crc32(chunks);
    const { time, date } = dosTime(mtime ?? this.now());

    const local = new Uint8Array(30);
    const l = new DataView(local.buffer);
    l.setUint32(0, 0x04034b50, true);
    l.setUint16(4, VERSION, true);
    l.setUint16(6, UTF8_NAMES, true);
    l.setUint16(8, 0, true);
    l.setUint16(10, time, true);
    l.setUint16(12, date, true);
    l.setUint32(14, crc, true);
    l.setUint32(18, size, true);
    l.setUint32(22, size, true);
    l.setUint16(26, nameBytes.length, true);
    l.setUint16(28, 0, true);
    this.parts.push(local, nameBytes, ...chunks);

    const head = new Uint8Array(46);
    const c = new DataView(head.buffer);
    c.setUint32(0, 0x02014b50, true);
    c.setUint16(4, VERSION, true);
    c.setUint16(6, VERSION, true);
    c.setUint16(8, UTF8_NAMES, true);
    c.setUint16(10, 0, true);
    c.setUint16(12, time, true);
    c.setUint16(14, date, true);
    c.setUint32(16, crc, true);
    c.setUint32(20, size, true);
    c.setUint32(24, size, true);
    c.setUint16(28, nameBytes.length, true);
    // extra, comment, disk and internal attributes stay 0
    c.setUint32(38, attributes, true);
    c.setUint32(42, this.offset, true);
    this.central.push(head, nameBytes);

    this.offset += 30 + nameBytes.length + size;
    this.count += 1;
  }

  finish(): Blob {
    const centralSize = this.central.reduce((n, b) => n + b.length, 0);
    const end = new Uint8Array(22);
    const e = new DataView(end.buffer);
    e.setUint32(0, 0x06054b50, true);
    e.setUint16(8, this.count, true);
    e.setUint16(10, this.count, true);
    e.setUint32(12, centralSize, true);
    e.setUint32(16, this.offset, true);
    return new Blob([...this.parts, ...this.central, end] as BlobPart[], { type: "application/zip" });
  }
}
