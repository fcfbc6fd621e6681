// One remote file read chunk after chunk, one chunk in flight, under a file
// number of its own for the whole read so that the bridge keeps one reader.
import type { DownloadEntry, RemoteFiles } from "./expand";

export const READ_CHUNK = 1048576;

// Page-wide: two downloads never share a file number.
let nextRemoteFile = 1;

export async function readRemoteFile(
  files: RemoteFiles,
  sid: number,
  clip: number,
  entry: DownloadEntry,
  write: (chunk: Uint8Array) => unknown,
  progress: (bytes: number) => void,
): Promise<void> {
  const file = nextRemoteFile++;
  try {
    let offset = 0;
    while (offset < entry.size) {
      const len = Math.min(READ_CHUNK, entry.size - offset);
      const chunk = await files.remoteRead(sid, clip, file, entry.path, entry.size, entry.mtime, offset, len);
      // A file shorter than its listing: what was read can't be trusted whole.
      if (chunk.length === 0) throw "io";
      await write(chunk);
      offset += chunk.length;
      progress(chunk.length);
    }
  } finally {
    files.remoteClose(sid, file);
  }
}
