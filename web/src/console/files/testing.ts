// A host's offer as the download sees it through the client: listings by
// folder and file contents by path, every call recorded.
import type { RemoteFiles } from "./expand";

export interface FakeHost extends RemoteFiles {
  reads: { file: number; path: string; offset: number; len: number }[];
  closes: number[];
  lists: string[];
  /** Fails the reads of a path with this error. */
  failing: Map<string, unknown>;
}

export function fakeHost(listings: Record<string, unknown[]>, contents: Record<string, Uint8Array>): FakeHost {
  const host: FakeHost = {
    reads: [],
    closes: [],
    lists: [],
    failing: new Map(),
    remoteList: async (_sid, _clip, path) => {
      const key = path.join("/");
      host.lists.push(key);
      const listing = listings[key];
      if (!listing) throw "notFound";
      return listing;
    },
    remoteRead: async (_sid, _clip, file, path, _size, _mtime, offset, len) => {
      const key = path.join("/");
      host.reads.push({ file, path: key, offset, len });
      const error = host.failing.get(key);
      if (error !== undefined) throw error;
      const data = contents[key];
      if (!data) throw "notFound";
      return data.slice(offset, offset + len);
    },
    remoteClose: (_sid, file) => void host.closes.push(file),
  };
  return host;
}

export const fileEntry = (path: string[], size: number, mtime: number | null = null) => ({ path, kind: "file", size, mtime });
export const dirEntry = (path: string[]) => ({ path, kind: "dir", size: 0, mtime: null });

export function bytes(n: number, seed = 1): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + seed) & 0xff;
  return out;
}

/** The entries of a stored ZIP archive, walked by its local headers. */
export function readZip(zip: Uint8Array): { name: string; data: Uint8Array }[] {
  const v = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const out: { name: string; data: Uint8Array }[] = [];
  let at = 0;
  while (v.getUint32(at, true) === 0x04034b50) {
    const size = v.getUint32(at + 18, true);
    const nameLen = v.getUint16(at + 26, true);
    const name = new TextDecoder().decode(zip.subarray(at + 30, at + 30 + nameLen));
    out.push({ name, data: zip.slice(at + 30 + nameLen, at + 30 + nameLen + size) });
    at += 30 + nameLen + size;
  }
  return out;
}

/** A blob's bytes; jsdom's blobs can only be read through a FileReader. */
export function blobBytes(blob: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}
