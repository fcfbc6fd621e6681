import { ViewSync } from "./av-sync";
import type { PaintLink } from "./paint-link";
import { painting } from "./shared-paint";
import type { MediaFactory } from "./video-stream";
import { DecodingStream } from "./video-stream-impl";

// Chosen at the first stream, not when a painter worker loads this module.
let paintOn: ((canvas: OffscreenCanvas) => PaintLink) | null = null;

/** The worker's real streams and syncs. */
export const decodingMedia: MediaFactory = {
  videoStream: (options) => new DecodingStream(options, (paintOn ??= painting())(options.canvas)),
  avSync: () => new ViewSync(),
};
