import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { downloadRemoteItems, MEMORY_LIMIT } from "./download";
import { blobBytes, bytes, dirEntry, fakeHost, fileEntry, readZip } from "./testing";
import { MAX_ZIP_ENTRIES } from "./zip-writer";

// The browser's pickers over an in-memory tree: files written through
// streams that record whether they were closed or aborted.
interface Written {
  chunks: Uint8Array[];
  state: "open" | "closed" | "aborted";
}
function memoryTree() {
  const files = new Map<string, Written>();
  const dirs = new Set<string>();
  const handle = (prefix: string): unknown => ({
    getDirectoryHandle: async (name: string) => {
      dirs.add(prefix + name);
      return handle(`${prefix}${name}/`);
    },
    getFileHandle: async (name: string) => fileHandle(prefix + name),
  });
  const fileHandle = (path: string) => ({
    createWritable: async () => {
      const w: Written = { chunks: [], state: "open" };
      files.set(path, w);
      return {
        write: async (c: Uint8Array) => void w.chunks.push(c.slice()),
        close: async () => void (w.state = "closed"),
        abort: async () => void (w.state = "aborted"),
      };
    },
  });
  return { files, dirs, root: handle(""), fileHandle };
}

const saved: { name: string; blob: Blob }[] = [];
beforeEach(() => {
  saved.length = 0;
  const blobs = new Map<string, Blob>();
  let n = 0;
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: (b: Blob) => (blobs.set(`blob:${++n}`, b), `blob:${n}`), revokeObjectURL: () => {} }));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ name: this.download, blob: blobs.get(this.getAttribute("href") ?? "")! });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const photos = () =>
  fakeHost(
    { Photos: [fileEntry(["a.jpg"], 5, 0), dirEntry(["sub"]), fileEntry(["sub", "b.jpg"], 1_500_000, 0)] },
    { "Photos/a.jpg": bytes(5, 1), "Photos/sub/b.jpg": bytes(1_500_000, 2) },
  );

describe("downloads through pickers", () => {
  it("saves one file through the save picker and a folder through the directory picker, reporting progress", async () => {
    const tree = memoryTree();
    const asked: unknown[] = [];
    vi.stubGlobal("showSaveFilePicker", async (o: unknown) => (asked.push(o), tree.fileHandle("picked")));
    vi.stubGlobal("showDirectoryPicker", async (o: unknown) => (asked.push(o), tree.root));

    const one = fakeHost({}, { "x.txt": bytes(3) });
    expect(await downloadRemoteItems(one, 1, 2, [fileEntry(["x.txt"], 3)], () => {})).toBe(true);
    expect(tree.files.get("picked")).toEqual({ chunks: [bytes(3)], state: "closed" });

    const progress: [number, number][] = [];
    expect(await downloadRemoteItems(photos(), 1, 2, [dirEntry(["Photos"])], (d, t) => progress.push([d, t]))).toBe(true);
    expect(asked).toEqual([{ suggestedName: "x.txt" }, { mode: "readwrite" }]);
    expect([...tree.dirs]).toEqual(["Photos", "Photos/sub"]);
    expect(tree.files.get("Photos/a.jpg")).toEqual({ chunks: [bytes(5, 1)], state: "closed" });
    expect(Buffer.concat(tree.files.get("Photos/sub/b.jpg")!.chunks).equals(Buffer.from(bytes(1_500_000, 2)))).toBe(true);
    expect(progress).toEqual([[0, 1_500_005], [5, 1_500_005], [1_048_581, 1_500_005], [1_500_005, 1_500_005]]);
    expect(saved).toEqual([]);
  });

  it.each([
    ["save picker", "showSaveFilePicker", [fileEntry(["x.txt"], 3)]],
    ["directory picker", "showDirectoryPicker", [dirEntry(["Photos"])]],
  ])("a cancelled %s gives false and reads nothing", async (_name, picker, items) => {
    vi.stubGlobal(picker, async () => {
      throw new DOMException("The user aborted a request.", "AbortError");
    });
    const host = photos();
    expect(await downloadRemoteItems(host, 1, 2, items, () => {})).toBe(false);
    expect(host.reads).toEqual([]);
  });

  it("a failure aborts the file being written and keeps the files before it", async () => {
    const tree = memoryTree();
    vi.stubGlobal("showDirectoryPicker", async () => tree.root);
    const host = photos();
    host.failing.set("Photos/sub/b.jpg", "denied");
    await expect(downloadRemoteItems(host, 1, 2, [dirEntry(["Photos"])], () => {})).rejects.toBe("denied");
    expect(tree.files.get("Photos/a.jpg")!.state).toBe("closed");
    expect(tree.files.get("Photos/sub/b.jpg")!.state).toBe("aborted");
    expect(host.closes.length).toBe(2);
  });

  it("another picker failure is passed on", async () => {
    const denied = new DOMException("no", "NotAllowedError");
    vi.stubGlobal("showSaveFilePicker", async () => {
      throw denied;
    });
    await expect(downloadRemoteItems(photos(), 1, 2, [fileEntry(["x.txt"], 3)], () => {})).rejects.toBe(denied);
  });
});

describe("downloads in memory (no pickers)", () => {
  it("one folder becomes <name>.zip holding the listing's entries in order, byte for byte", async () => {
    expect(await downloadRemoteItems(photos(), 1, 2, [dirEntry(["Photos"])], () => {})).toBe(true);
    expect(saved.map((s) => s.name)).toEqual(["Photos.zip"]);
    const entries = readZip(await blobBytes(saved[0]!.blob));
    expect(entries.map((e) => e.name)).toEqual(["Photos/", "Photos/a.jpg", "Photos/sub/", "Photos/sub/b.jpg"]);
    expect(entries[1]!.data).toEqual(bytes(5, 1));
    expect(Buffer.from(entries[3]!.data).equals(Buffer.from(bytes(1_500_000, 2)))).toBe(true);
  });

  it("two files become quillet-files.zip; one file is saved as itself, a 0-byte one without a read", async () => {
    const host = fakeHost({}, { "a.txt": bytes(2), "b.txt": bytes(3) });
    await downloadRemoteItems(host, 1, 2, [fileEntry(["a.txt"], 2), fileEntry(["b.txt"], 3)], () => {});
    await downloadRemoteItems(host, 1, 2, [fileEntry(["b.txt"], 3)], () => {});
    await downloadRemoteItems(host, 1, 2, [fileEntry(["empty"], 0)], () => {});
    expect(saved.map((s) => s.name)).toEqual(["quillet-files.zip", "b.txt", "empty"]);
    expect(readZip(await blobBytes(saved[0]!.blob)).map((e) => e.name)).toEqual(["a.txt", "b.txt"]);
    expect(await blobBytes(saved[1]!.blob)).toEqual(bytes(3));
    expect((await blobBytes(saved[2]!.blob)).length).toBe(0);
    expect(host.reads.length).toBe(3);
    expect(host.closes.length).toBe(4);
  });

  it.each([
    ["one file over 1 GiB", [fileEntry(["big"], MEMORY_LIMIT + 1)], {}],
    ["two files over 1 GiB together", [fileEntry(["a"], MEMORY_LIMIT / 2), fileEntry(["b"], MEMORY_LIMIT / 2 + 1)], {}],
    ["more entries than an archive counts", [dirEntry(["Many"])], { Many: Array.from({ length: MAX_ZIP_ENTRIES }, (_, i) => fileEntry([`f${i}`], 1)) }],
  ])("%s is tooLarge before any read", async (_name, items, listings) => {
    const host = fakeHost(listings, {});
    await expect(downloadRemoteItems(host, 1, 2, items, () => {})).rejects.toBe("tooLarge");
    expect(host.reads).toEqual([]);
    expect(saved).toEqual([]);
  });

  it("a failed read saves nothing", async () => {
    const host = photos();
    host.failing.set("Photos/sub/b.jpg", "expired");
    await expect(downloadRemoteItems(host, 1, 2, [dirEntry(["Photos"])], () => {})).rejects.toBe("expired");
    expect(saved).toEqual([]);
  });
});
