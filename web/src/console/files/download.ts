// Downloading the files the host offered on its clipboard: the offer expanded
// into files and folders, each file read chunk by chunk and saved straight
// into what the user picks when the browser has pickers, else collected in
// memory and saved as one file or one ZIP archive.
import { expandRemoteItems, type DownloadEntry, type RemoteFiles } from "./expand";
import { readRemoteFile } from "./read";
import { saveBlob } from "./save";
import { MAX_ZIP_ENTRIES, ZipWriter } from "./zip-writer";

/** What the in-memory road may hold at once. */
export const MEMORY_LIMIT = 1073741824;

// The parts of the browser's file system pickers used here.
interface Writable {
  write(chunk: Uint8Array): Promise<void>;
  close(): Promise<void>;
  abort(reason?: unknown): Promise<void>;
}
interface FileHandle {
  createWritable(): Promise<Writable>;
}
interface DirHandle {
  getDirectoryHandle(name: string, options: { create: boolean }): Promise<DirHandle>;
  getFileHandle(name: string, options: { create: boolean }): Promise<FileHandle>;
}
interface Pickers {
  showSaveFilePicker?: (options: { suggestedName: string }) => Promise<FileHandle>;
  showDirectoryPicker?: (options: { mode: "readwrite" }) => Promise<DirHandle>;
}

const CANCELLED = Symbol("cancelled");

// The user closing a picker is an abort, not a failure.
async function pick<T>(ask: () => Promise<T>): Promise<T | typeof CANCELLED> {
  try {
    return await ask();
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") return CANCELLED;
    throw e;
  }
}

export async function downloadRemoteItems(
  files: RemoteFiles,
  sid: number,
  clip: number,
  items: readonly unknown[],
  progress: (done: number, total: number) => void,
): Promise<boolean> {
  const entries = await expandRemoteItems(files, sid, clip, items);
  const total = entries.reduce((n, e) => n + e.size, 0);
  let done = 0;
  progress(0, total);
  const read = (entry: DownloadEntry, write: (chunk: Uint8Array) => unknown) =>
    readRemoteFile(files, sid, clip, entry, write, (n) => {
      done += n;
      progress(done, total);
    });
  const single = entries.length === 1 && entries[0]!.kind === "file" ? entries[0]! : null;
  const pickers = globalThis as unknown as Pickers;

  // The stream is aborted on a failure, so no half-written file is kept.
  const writeThrough = async (handle: FileHandle, entry: DownloadEntry) => {
    const stream = await handle.createWritable();
    try {
      await read(entry, (chunk) => stream.write(chunk));
    } catch (e) {
      await stream.abort().catch(() => undefined);
      throw e;
    }
    await stream.close();
  };

  if (single && pickers.showSaveFilePicker) {
    const save = pickers.showSaveFilePicker;
    const handle = await pick(() => save({ suggestedName: single.path[single.path.length - 1] ?? "" }));
    if (handle === CANCELLED) return false;
    await writeThrough(handle, single);
    return true;
  }
  if (!single && pickers.showDirectoryPicker) {
    const choose = pickers.showDirectoryPicker;
    const root = await pick(() => choose({ mode: "readwrite" }));
    if (root === CANCELLED) return false;
    for (const entry of entries) {
      let dir = root;
      for (const name of entry.path.slice(0, -1)) dir = await dir.getDirectoryHandle(name, { create: true });
      const last = entry.path[entry.path.length - 1] ?? "";
      if (entry.kind === "dir") await dir.getDirectoryHandle(last, { create: true });
      else await writeThrough(await dir.getFileHandle(last, { create: true }), entry);
    }
    return true;
  }

  if (total > MEMORY_LIMIT || entries.length > MAX_ZIP_ENTRIES) throw "tooLarge";
  const collect = async (entry: DownloadEntry) => {
    const chunks: Uint8Array[] = [];
    await read(entry, (chunk) => void chunks.push(chunk));
    return chunks;
  };
  if (single) {
    saveBlob(new Blob((await collect(single)) as BlobPart[]), single.path[single.path.length - 1] ?? "");
    return true;
  }
  const zip = new ZipWriter();
  for (const entry of entries) {
    const name = entry.path.join("/");
    if (entry.kind === "dir") zip.dir(name);
    else zip.file(name, await collect(entry), entry.mtime);
  }
  const first = items.length === 1 ? (items[0] as { path?: unknown[] } | null)?.path?.[0] : undefined;
  const stem = items.length === 1 ? (typeof first === "string" ? first : "files") : "quillet-files";
  saveBlob(zip.finish(), `${stem}.zip`);
  return true;
}
