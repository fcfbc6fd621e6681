import { describe, expect, it } from "vitest";
import { expandRemoteItems } from "./expand";
import { READ_CHUNK, readRemoteFile } from "./read";
import { bytes, dirEntry, fakeHost, fileEntry } from "./testing";

describe("expandRemoteItems", () => {
  it("lists each folder once, makes paths full, and skips links and unnamed kinds in items and listings", async () => {
    const host = fakeHost(
      {
        Photos: [fileEntry(["a.jpg"], 3, 5), dirEntry(["sub"]), { path: ["ln"], kind: "link", size: 9, mtime: null, target: "/etc" }, fileEntry(["sub", "b.jpg"], 4), { path: ["p"], kind: 7, size: 1, mtime: null }],
      },
      {},
    );
    const items = [dirEntry(["Photos"]), { path: ["l"], kind: "link", size: 5, mtime: null, target: "x" }, fileEntry(["x.txt"], 50, 1000), { path: ["q"], kind: 9, size: 2, mtime: null }];
    expect(await expandRemoteItems(host, 1, 2, items)).toEqual([
      { path: ["Photos"], kind: "dir", size: 0, mtime: null },
      { path: ["Photos", "a.jpg"], kind: "file", size: 3, mtime: 5 },
      { path: ["Photos", "sub"], kind: "dir", size: 0, mtime: null },
      { path: ["Photos", "sub", "b.jpg"], kind: "file", size: 4, mtime: null },
      { path: ["x.txt"], kind: "file", size: 50, mtime: 1000 },
    ]);
    expect(host.lists).toEqual(["Photos"]);
  });

  it("rejects with a listing's error", async () => {
    await expect(expandRemoteItems(fakeHost({}, {}), 1, 2, [dirEntry(["Gone"])])).rejects.toBe("notFound");
  });
});

describe("readRemoteFile", () => {
  const entry = (size: number) => ({ path: ["f"], kind: "file" as const, size, mtime: null });

  it("reads 1 MiB chunks from growing offsets under one file number, then closes it", async () => {
    const data = bytes(2 * READ_CHUNK + 100);
    const host = fakeHost({}, { f: data });
    const written: Uint8Array[] = [];
    const progress: number[] = [];
    await readRemoteFile(host, 1, 2, entry(data.length), (c) => written.push(c), (n) => progress.push(n));
    expect(host.reads.map((r) => [r.offset, r.len])).toEqual([[0, READ_CHUNK], [READ_CHUNK, READ_CHUNK], [2 * READ_CHUNK, 100]]);
    expect(new Set(host.reads.map((r) => r.file)).size).toBe(1);
    expect(host.closes).toEqual([host.reads[0]!.file]);
    expect(progress).toEqual([READ_CHUNK, READ_CHUNK, 100]);
    expect(Buffer.concat(written).equals(Buffer.from(data))).toBe(true);

    // the next read takes a new number
    await readRemoteFile(host, 1, 2, entry(1), () => {}, () => {});
    expect(host.reads[3]!.file).toBeGreaterThan(host.reads[0]!.file);
  });

  it.each([
    ["a 0-byte file makes no read", 0, new Uint8Array(0), undefined, 0],
    ["an empty chunk before the end is io", 10, new Uint8Array(0), "io", 1],
    ["a file that ends early is io", 10, bytes(4), "io", 2],
    ["a failed read passes its error on", 10, null, "denied", 1],
  ])("%s, and the file is closed once", async (_name, size, data, error, reads) => {
    const host = fakeHost({}, data ? { f: data } : {});
    if (!data) host.failing.set("f", "denied");
    const done = readRemoteFile(host, 1, 2, entry(size), () => {}, () => {});
    if (error === undefined) await done;
    else await expect(done).rejects.toBe(error);
    expect(host.reads.length).toBe(reads);
    expect(host.closes.length).toBe(1);
  });

  it("awaits each write before asking for the next chunk", async () => {
    const host = fakeHost({}, { f: bytes(READ_CHUNK + 1) });
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const done = readRemoteFile(host, 1, 2, entry(READ_CHUNK + 1), () => gate, () => {});
    await new Promise((r) => setTimeout(r, 0));
    expect(host.reads.length).toBe(1);
    release();
    await done;
    expect(host.reads.length).toBe(2);
  });
});
