// The messages between the console page and its worker, tagged by `t`.
import type { Codec } from "../../lib/media";

export type Enhance = "off" | "low" | "medium" | "high";
export interface Area {
  w: number;
  h: number;
}
export interface SyncStats {
  skewMs: number | null;
  videoDelayMs: number;
  extraMs: number;
}

export type ToWorker =
  | { t: "open"; url: string }
  | { t: "close"; reason: string }
  | { t: "send"; text: string }
  | { t: "binary"; data: ArrayBuffer }
  | { t: "view"; id: number; canvas: OffscreenCanvas }
  | { t: "bind"; ch: number; id: number }
  | { t: "unbind"; ch: number }
  | { t: "sid"; ch: number; sid: number }
  | { t: "canvas"; id: number; stream: number; canvas: OffscreenCanvas }
  | { t: "drop"; id: number }
  | { t: "sync"; id: number; on: boolean }
  | { t: "audio"; id: number; port: MessagePort | null }
  | { t: "mic"; id: number; port: MessagePort | null }
  | { t: "clock"; id: number; hostUs: number; at: number; appliedMs: number }
  | { t: "keyframe"; id: number }
  | { t: "layout"; id: number; stream: number; area: Area | null; enhance: Enhance };

export type FromWorker =
  | { t: "open" }
  | { t: "closed" }
  | { t: "text"; text: string }
  | { t: "fileData"; req: number; err: number; data: Uint8Array }
  | { t: "cursor"; id: number; pkt: Uint8Array }
  | { t: "size"; id: number; stream: number; w: number; h: number }
  | { t: "undecodable"; id: number; codec: Codec }
  | { t: "recovered"; id: number }
  | { t: "stats"; id: number; decodeMs: number; sync: SyncStats };

/** The console worker to the painter worker of one stream's canvas. */
export type ToPainter =
  | { t: "canvas"; canvas: OffscreenCanvas }
  | { t: "picture"; picture: VideoFrame }
  | { t: "layout"; area: Area | null; enhance: Enhance }
  | { t: "dispose" };

/** The console worker to the one painter worker that serves every canvas: a canvas's port. */
export type ToPainters = { t: "lane"; port: MessagePort };

/** A painter's answer to each picture, once it is drawn. */
export type FromPainter = { t: "drawn" };
