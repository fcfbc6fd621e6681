import { ViewSync } from "./av-sync";
import { paintOn } from "./paint-link";
import type { MediaFactory } from "./video-stream";
import { DecodingStream } from "./video-stream-impl";

/** The worker's real streams and syncs. */
export const decodingMedia: MediaFactory = {
  videoStream: (options) => new DecodingStream(options, paintOn(options.canvas)),
  avSync: () => new ViewSync(),
};
