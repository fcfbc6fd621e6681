// The host's offered items made into the flat list a download works through:
// each offered folder listed once, recursively, with its entries' paths made
// full from the offer's root.

/** The client's calls on the files the host offered. */
export interface RemoteFiles {
  remoteList(sid: number, clip: number, path: string[], recursive: boolean): Promise<unknown[]>;
  remoteRead(
    sid: number, clip: number, file: number, path: string[], size: number, mtime: number | null, offset: number, len: number,
  ): Promise<Uint8Array>;
  remoteClose(sid: number, file: number): void;
}

/** A file or folder to save, its path from the offer's root. */
export interface DownloadEntry {
  path: string[];
  kind: "file" | "dir";
  size: number;
  mtime: number | null;
}

interface WireEntry {
  path: string[];
  kind: unknown;
  size: number;
  mtime: number | null;
}

function readEntry(value: unknown): WireEntry | null {
  const v = value as { path?: unknown; kind?: unknown; size?: unknown; mtime?: unknown } | null;
  if (!v || !Array.isArray(v.path) || !v.path.every((n) => typeof n === "string")) return null;
  return {
    path: v.path as string[],
    kind: v.kind,
    size: typeof v.size === "number" && v.size > 0 ? v.size : 0,
    mtime: typeof v.mtime === "number" ? v.mtime : null,
  };
}

// Links and kinds the sender doesn't name are not saved, nor counted.
export async function expandRemoteItems(files: RemoteFiles, sid: number, clip: number, items: readonly unknown[]): Promise<DownloadEntry[]> {
  const out: DownloadEntry[] = [];
  for (const raw of items) {
    const item = readEntry(raw);
    if (!item) continue;
    if (item.kind === "file") {
      out.push({ path: item.path, kind: "file", size: item.size, mtime: item.mtime });
    } else if (item.kind === "dir") {
      out.push({ path: item.path, kind: "dir", size: 0, mtime: null });
      for (const listed of await files.remoteList(sid, clip, item.path, true)) {
        const entry = readEntry(listed);
        if (!entry || (entry.kind !== "file" && entry.kind !== "dir")) continue;
        const path = [...item.path, ...entry.path];
        out.push(entry.kind === "dir" ? { path, kind: "dir", size: 0, mtime: null } : { path, kind: "file", size: entry.size, mtime: entry.mtime });
      }
    }
  }
  return out;
}
