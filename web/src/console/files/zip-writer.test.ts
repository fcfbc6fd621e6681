// @vitest-environment node
import { describe, expect, it } from "vitest";
import { crc32, dosTime, ZipWriter } from "./zip-writer";

const text = (s: string) => new TextEncoder().encode(s);

describe("ZipWriter", () => {
  it("writes stored entries with UTF-8 names, DOS times, CRC-32 and an end record that finds the directory", async () => {
    const mtime = new Date(1975, 5, 14, 13, 45, 59).getTime();
    const now = new Date(2024, 0, 2, 3, 4, 6).getTime();
    const zip = new ZipWriter(() => now);
    zip.dir("Photos");
    zip.file("Photos/ä.txt", [text("1234"), text("56789")], mtime);
    const bytes = new Uint8Array(await zip.finish().arrayBuffer());
    const v = new DataView(bytes.buffer);

    // Photos/: a local header, its name, no data
    expect(v.getUint32(0, true)).toBe(0x04034b50);
    expect([v.getUint16(4, true), v.getUint16(6, true), v.getUint16(8, true)]).toEqual([20, 0x0800, 0]);
    expect(v.getUint16(10, true)).toBe(3 * 2048 + 4 * 32 + 3);
    expect(v.getUint16(12, true)).toBe(44 * 512 + 1 * 32 + 2);
    expect([v.getUint32(14, true), v.getUint32(18, true), v.getUint32(22, true)]).toEqual([0, 0, 0]);
    expect([v.getUint16(26, true), v.getUint16(28, true)]).toEqual([7, 0]);
    expect(new TextDecoder().decode(bytes.subarray(30, 37))).toBe("Photos/");

    // the file: 1975 becomes 1980 with June 14; the name is 13 UTF-8 bytes
    const file = 37;
    expect(v.getUint16(file + 10, true)).toBe(13 * 2048 + 45 * 32 + 29);
    expect(v.getUint16(file + 12, true)).toBe(0 * 512 + 6 * 32 + 14);
    expect(v.getUint32(file + 14, true)).toBe(0xcbf43926);
    expect([v.getUint32(file + 18, true), v.getUint32(file + 22, true), v.getUint16(file + 26, true)]).toEqual([9, 9, 13]);
    expect(new TextDecoder().decode(bytes.subarray(file + 30 + 13, file + 30 + 13 + 9))).toBe("123456789");

    // the central directory: the same fields, the attributes and each local header's offset
    const central = file + 30 + 13 + 9;
    expect(v.getUint32(central, true)).toBe(0x02014b50);
    expect([v.getUint16(central + 4, true), v.getUint16(central + 6, true), v.getUint16(central + 8, true)]).toEqual([20, 20, 0x0800]);
    expect([v.getUint32(central + 38, true), v.getUint32(central + 42, true)]).toEqual([16, 0]);
    const second = central + 46 + 7;
    expect(v.getUint32(second + 16, true)).toBe(0xcbf43926);
    expect([v.getUint32(second + 38, true), v.getUint32(second + 42, true)]).toEqual([0, file]);

    const end = second + 46 + 13;
    expect(bytes.length).toBe(end + 22);
    expect(v.getUint32(end, true)).toBe(0x06054b50);
    expect([v.getUint16(end + 8, true), v.getUint16(end + 10, true)]).toEqual([2, 2]);
    expect([v.getUint32(end + 12, true), v.getUint32(end + 16, true), v.getUint16(end + 20, true)]).toEqual([end - central, central, 0]);
  });

  it("computes CRC-32 over chunks as over one block", () => {
    expect(crc32([text("123456789")])).toBe(0xcbf43926);
    expect(crc32([])).toBe(0);
    expect(crc32([text("12"), new Uint8Array(0), text("3456789")])).toBe(0xcbf43926);
  });

  it.each([
    ["1975 keeps its month and day", new Date(1975, 11, 31, 23, 59, 58), 0, 12, 31],
    ["1980 starts the range", new Date(1980, 0, 1, 0, 0, 0), 0, 1, 1],
    ["2150 stays within the 7-bit year", new Date(2150, 2, 3, 0, 0, 0), 127, 3, 3],
  ])("dates: %s", (_name, d, year, month, day) => {
    const { date } = dosTime(d.getTime());
    expect([date >> 9, (date >> 5) & 15, date & 31]).toEqual([year, month, day]);
  });
});
