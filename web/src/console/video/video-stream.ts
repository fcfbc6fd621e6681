// What the worker needs of one stream's decoder and of a view's A/V sync.
import type { Codec, VideoHeader } from "../../lib/media";
import type { Area, Enhance, SyncStats } from "../worker/messages";

export interface VideoStream {
  push(header: VideoHeader, payload: Uint8Array): void;
  reset(): void;
  dispose(): void;
  flush(): void;
  setLayout(area: Area | null, enhance: Enhance): void;
  /** Smoothed decode time in ms, 0 before any picture. */
  readonly decodeAvg: number;
}

export interface AvSync {
  enabled: boolean;
  /** The time at which to decode a picture captured at `captureUs`. */
  onVideo(captureUs: number, now: number, decodeAvg: number): number;
  onAudioClock(hostUs: number, at: number, appliedMs: number): void;
  /** A new extra audio delay in ms when it changed, else null. */
  update(now: number): number | null;
  stats(): SyncStats;
  reset(): void;
}

export interface VideoStreamOptions {
  /** The stream's canvas, which goes to its painter. */
  canvas: OffscreenCanvas;
  sync: AvSync;
  requestKeyframe(): void;
  unsupported(codec: Codec): void;
  recovered(): void;
  resized(w: number, h: number): void;
}

/** Makes the streams and syncs of the worker's views. */
export interface MediaFactory {
  videoStream(options: VideoStreamOptions): VideoStream;
  avSync(): AvSync;
}
