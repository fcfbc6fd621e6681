// One stream of a session view: holds packets until they are due, decodes
// them with WebCodecs, hands each picture to the stream's painter and starts
// over from a keyframe when it must.
import type { Codec, VideoHeader } from "../../lib/media";
import type { Area, Enhance } from "../worker/messages";
import { avcC, h264CodecString, toAvc } from "./annexb";
import { browserDecoderEnv, type Decoder, type DecoderEnv, type Picture } from "./decoder";
import type { PaintLink } from "./paint-link";
import type { VideoStream, VideoStreamOptions } from "./video-stream";

export const MAX_WAITING = 120;
export const MAX_WAITING_BYTES = 32 * 1024 * 1024;
export const MAX_DECODE_QUEUE = 8;
const SILENT_PACKETS = 10;
const SILENT_MS = 2000;
const DUE_SLACK_MS = 1;

const codecStrings: Record<Exclude<Codec, "h264">, string> = { h265: "hvc1.1.6.L153.B0", av1: "av01.0.13M.08" };

/** H.264 as length-prefixed units once Annex B proved undecodable; for the whole worker. */
export const avcMode = { on: false };

interface Waiting {
  header: VideoHeader;
  data: Uint8Array;
  due: number;
}

export class DecodingStream implements VideoStream {
  decodeAvg = 0;
  private decoder: Decoder | null = null;
  private configKey = "";
  private codec: Codec = "h264";
  private avc = false;
  private waitKey = true;
  private chunks = 0;
  private decoded = 0;
  private configuredAt = 0;
  private pending = new Map<number, number>();
  private queue: Waiting[] = [];
  private queuedBytes = 0;
  private timer: unknown = null;
  private frameW = 0;
  private frameH = 0;

  constructor(
    private readonly o: VideoStreamOptions,
    private readonly paint: PaintLink,
    private readonly env: DecoderEnv = browserDecoderEnv,
  ) {}

  push(header: VideoHeader, data: Uint8Array): void {
    if (header.key) this.waitKey = false;
    else if (this.waitKey) {
      this.o.requestKeyframe();
      return;
    }
    const now = this.env.now();
    const due = this.o.sync.onVideo(header.captureUs, now, this.decodeAvg);
    this.pump(false);
    if (this.queue.length === 0 && due <= now + DUE_SLACK_MS) {
      this.decode(header, data);
      return;
    }
    this.queue.push({ header, data, due });
    this.queuedBytes += data.byteLength;
    if (this.queue.length > MAX_WAITING || this.queuedBytes > MAX_WAITING_BYTES) {
      this.reset();
      this.o.requestKeyframe();
      return;
    }
    this.schedule();
  }

  setLayout(area: Area | null, level: Enhance): void {
    this.paint.setLayout(area, level);
  }

  flush(): void {
    this.clearTimer();
    while (this.queue.length > 0) {
      const w = this.queue.shift()!;
      this.queuedBytes -= w.data.byteLength;
      this.decode(w.header, w.data);
    }
  }

  reset(): void {
    this.clearTimer();
    this.queue = [];
    this.queuedBytes = 0;
    this.closeDecoder();
    this.pending.clear();
    this.chunks = 0;
    this.decoded = 0;
    this.waitKey = true;
  }

  dispose(): void {
    this.reset();
    this.paint.dispose();
  }

  // ---- the due-time pump ----

  private pump(schedule = true): void {
    this.clearTimer();
    const limit = this.env.now() + DUE_SLACK_MS;
    while (this.queue.length > 0 && this.queue[0]!.due <= limit) {
      const w = this.queue.shift()!;
      this.queuedBytes -= w.data.byteLength;
      this.decode(w.header, w.data);
    }
    if (schedule) this.schedule();
  }

  private schedule(): void {
    if (this.timer !== null || this.queue.length === 0) return;
    const wait = Math.max(0, this.queue[0]!.due - this.env.now());
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      this.pump();
    }, wait);
  }

  private clearTimer(): void {
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
  }

  // ---- decoding ----

  private usable(): boolean {
    return this.decoder !== null && this.decoder.state !== "closed";
  }

  private decode(header: VideoHeader, data: Uint8Array): void {
    const codec = header.codec!;
    if (header.key) {
      let description: Uint8Array | undefined;
      let codecString: string;
      if (codec === "h264") {
        codecString = h264CodecString(data);
        if (avcMode.on) {
          const avc = toAvc(data);
          if (!avc.sps || !avc.pps) {
            this.waitKey = true;
            this.o.requestKeyframe();
            return;
          }
          description = avcC(avc.sps, avc.pps);
        }
      } else {
        codecString = codecStrings[codec];
      }
      const key = `${codecString}/${header.width}x${header.height}/${description ? description.join(",") : "annexb"}`;
      if (!this.usable() || key !== this.configKey) {
        if (!this.configure(codec, codecString, header, description, key)) return;
      }
    } else if (this.waitKey || !this.usable()) {
      this.waitKey = true;
      this.o.requestKeyframe();
      return;
    }
    const decoder = this.decoder!;
    if (this.decoded === 0 && this.chunks >= SILENT_PACKETS && this.env.now() - this.configuredAt > SILENT_MS) {
      this.unsupported(this.codec);
      return;
    }
    if (decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.reset();
      this.o.requestKeyframe();
      return;
    }
    const bytes = this.avc && codec === "h264" ? toAvc(data).data : data;
    this.chunks++;
    const timestamp = header.seq * 1000;
    this.pending.set(timestamp, this.env.now());
    try {
      decoder.decode({ type: header.key ? "key" : "delta", timestamp, data: bytes });
    } catch {
      // Before its first picture a decoder that refuses a chunk refuses the
      // codec (a configuration that fails later reports it no other way).
      if (this.decoded === 0) {
        this.unsupported(this.codec);
      } else {
        this.reset();
        this.o.requestKeyframe();
      }
    }
  }

  private configure(
    codec: Codec,
    codecString: string,
    header: VideoHeader,
    description: Uint8Array | undefined,
    key: string,
  ): boolean {
    this.closeDecoder();
    this.pending.clear();
    this.codec = codec;
    this.avc = description !== undefined;
    this.chunks = 0;
    this.decoded = 0;
    this.configuredAt = this.env.now();
    try {
      const decoder: Decoder = this.env.makeDecoder(
        (picture) => {
          if (decoder !== this.decoder) {
            picture.close();
            return;
          }
          this.decoded++;
          if (this.decoded === 1) this.o.recovered();
          this.draw(picture);
        },
        (e) => {
          console.warn("video decoder error", e);
          if (decoder !== this.decoder) return;
          if (this.decoded === 0) this.unsupported(this.codec);
          else {
            this.reset();
            this.o.requestKeyframe();
          }
        },
      );
      this.decoder = decoder;
      decoder.configure({
        codec: codecString,
        codedWidth: header.width,
        codedHeight: header.height,
        optimizeForLatency: true,
        hardwareAcceleration: "no-preference",
        ...(description ? { description } : {}),
      });
    } catch (e) {
      console.warn("can't configure video decoder", e);
      this.unsupported(codec);
      return false;
    }
    this.configKey = key;
    this.waitKey = false;
    return true;
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    this.configKey = "";
    if (d && d.state !== "closed") {
      try {
        d.close();
      } catch {
        // already closed by an error
      }
    }
  }

  private unsupported(codec: Codec): void {
    this.reset();
    if (codec === "h264" && !avcMode.on) {
      avcMode.on = true;
      console.warn("Annex-B H.264 isn't supported here, decoding as AVC");
    } else {
      this.o.unsupported(codec);
    }
    this.o.requestKeyframe();
  }

  // ---- pictures ----

  private draw(picture: Picture): void {
    const started = this.pending.get(picture.timestamp);
    if (started !== undefined) {
      const took = this.env.now() - started;
      this.decodeAvg = this.decodeAvg === 0 ? took : 0.9 * this.decodeAvg + 0.1 * took;
      this.pending.delete(picture.timestamp);
      if (this.pending.size > 32) this.pending.clear();
    }
    if (picture.displayWidth !== this.frameW || picture.displayHeight !== this.frameH) {
      this.frameW = picture.displayWidth;
      this.frameH = picture.displayHeight;
      this.o.resized(this.frameW, this.frameH);
    }
    this.paint.show(picture);
  }
}
