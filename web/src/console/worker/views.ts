// The worker's session views, their streams' canvases, and the bindings
// between console channels and views: acknowledgements, keyframe requests,
// A/V sync wiring and the views' statistics.
import { ackFrame, micFrame } from "../../lib/media";
import { createAudioFeed, type AudioFeed } from "../audio/audio-feed";
import { createMicEncoder, type MicEncoder } from "../audio/mic-encoder";
import type { AvSync, MediaFactory, VideoStream } from "../video/video-stream";
import { AckThrottle } from "./ack-throttle";
import type { Clock } from "./clock";
import type { Area, Enhance, FromWorker } from "./messages";

/** At most one keyframe request per stream in this time. */
export const KEYFRAME_INTERVAL_MS = 500;
export const STATS_INTERVAL_MS = 1000;

export interface ScreenSlot {
  video: VideoStream;
  keyAt: number;
  seen: boolean;
}

export interface ChannelBinding {
  ch: number;
  view: SessionViewState;
  sid: number | null;
  unacked: Map<number, number>;
  acks: Map<number, AckThrottle>;
}

export interface SessionViewState {
  id: number;
  sync: AvSync;
  audio: AudioFeed;
  mic: MicEncoder;
  screens: Map<number, ScreenSlot>;
  chan: ChannelBinding | null;
}

/** What the views need of the rest of the worker. */
export interface ViewsEnv {
  clock: Clock;
  media: MediaFactory;
  post(message: FromWorker, transfer?: Transferable[]): void;
  /** The immediate send path. */
  send(data: string | ArrayBuffer): void;
}

export class Views {
  readonly views = new Map<number, SessionViewState>();
  readonly channels = new Map<number, ChannelBinding>();

  constructor(private readonly env: ViewsEnv) {}

  view(id: number, canvas: OffscreenCanvas): void {
    const old = this.views.get(id);
    if (old) this.drop(id);
    const state: SessionViewState = {
      id,
      sync: this.env.media.avSync(),
      audio: createAudioFeed(),
      mic: createMicEncoder((packet) => {
        const chan = state.chan;
        if (chan && chan.sid !== null) this.env.send(micFrame(chan.sid, packet));
      }),
      screens: new Map(),
      chan: null,
    };
    this.views.set(id, state);
    this.addCanvas(state, 0, canvas);
  }

  canvas(id: number, stream: number, canvas: OffscreenCanvas): void {
    const view = this.views.get(id);
    if (view) this.addCanvas(view, stream, canvas);
  }

  drop(id: number): void {
    const view = this.views.get(id);
    if (!view) return;
    if (view.chan) this.unbind(view.chan.ch);
    for (const slot of view.screens.values()) slot.video.dispose();
    view.audio.setPort(null);
    view.mic.setPort(null);
    this.views.delete(id);
  }

  bind(ch: number, id: number): void {
    const view = this.views.get(id);
    if (!view) return;
    if (view.chan) this.unbind(view.chan.ch);
    for (const slot of view.screens.values()) {
      slot.video.reset();
      slot.seen = false;
    }
    view.audio.reset();
    view.sync.reset();
    // A channel bound to another view before moves here.
    if (this.channels.has(ch)) this.unbind(ch);
    const binding: ChannelBinding = { ch, view, sid: null, unacked: new Map(), acks: new Map() };
    this.channels.set(ch, binding);
    view.chan = binding;
  }

  unbind(ch: number): void {
    const binding = this.channels.get(ch);
    if (!binding) return;
    this.channels.delete(ch);
    for (const throttle of binding.acks.values()) throttle.dispose();
    const view = binding.view;
    if (view.chan === binding) {
      view.chan = null;
      for (const slot of view.screens.values()) slot.video.reset();
    }
  }

  unbindAll(): void {
    for (const ch of [...this.channels.keys()]) this.unbind(ch);
  }

  sid(ch: number, sid: number): void {
    const binding = this.channels.get(ch);
    if (!binding) return;
    binding.sid = sid;
    for (const [stream, seq] of binding.unacked) this.env.send(ackFrame(sid, seq, stream));
    binding.unacked.clear();
  }

  /** Acknowledges a video packet of the binding's stream. */
  ack(binding: ChannelBinding, stream: number, seq: number): void {
    let throttle = binding.acks.get(stream);
    if (!throttle) {
      throttle = new AckThrottle((value) => {
        if (binding.sid === null) binding.unacked.set(stream, value);
        else this.env.send(ackFrame(binding.sid, value, stream));
      }, this.env.clock);
      binding.acks.set(stream, throttle);
    }
    throttle.push(seq);
  }

  requestKeyframe(view: SessionViewState, stream: number): void {
    const sid = view.chan?.sid;
    const slot = view.screens.get(stream);
    if (sid === null || sid === undefined || !slot) return;
    const now = this.env.clock.now();
    if (now - slot.keyAt < KEYFRAME_INTERVAL_MS) return;
    slot.keyAt = now;
    this.env.send(JSON.stringify(stream === 0 ? { cmd: "keyframe", sid } : { cmd: "keyframe", sid, stream }));
  }

  /** Keyframes for stream 0 and every stream that has delivered a packet. */
  keyframe(id: number): void {
    const view = this.views.get(id);
    if (!view) return;
    for (const [stream, slot] of view.screens) {
      if (stream === 0 || slot.seen) this.requestKeyframe(view, stream);
    }
  }

  setSync(id: number, on: boolean): void {
    const view = this.views.get(id);
    if (!view) return;
    view.sync.enabled = on;
    if (!on) for (const slot of view.screens.values()) slot.video.flush();
    this.updateSync(view);
  }

  /** An audio clock sample; `at` is absolute ms, `timeOrigin` the worker clock's start. */
  clockSample(id: number, hostUs: number, at: number, appliedMs: number, timeOrigin: number): void {
    const view = this.views.get(id);
    if (!view) return;
    view.sync.onAudioClock(hostUs, at - timeOrigin, appliedMs);
    this.updateSync(view);
  }

  audio(id: number, port: MessagePort | null): void {
    const view = this.views.get(id);
    if (view) view.audio.setPort(port);
    else port?.close();
  }

  mic(id: number, port: MessagePort | null): void {
    const view = this.views.get(id);
    if (view) view.mic.setPort(port);
    else port?.close();
  }

  layout(id: number, stream: number, area: Area | null, enhance: Enhance): void {
    this.views.get(id)?.screens.get(stream)?.video.setLayout(area, enhance);
  }

  /** "stats" for every bound view. */
  postStats(): void {
    for (const view of this.views.values()) {
      if (!view.chan) continue;
      let decodeMs = 0;
      for (const slot of view.screens.values()) decodeMs = Math.max(decodeMs, slot.video.decodeAvg);
      this.env.post({ t: "stats", id: view.id, decodeMs, sync: view.sync.stats() });
    }
  }

  private updateSync(view: SessionViewState): void {
    const extra = view.sync.update(this.env.clock.now());
    if (extra !== null) view.audio.setExtraDelay(extra);
  }

  private addCanvas(view: SessionViewState, stream: number, canvas: OffscreenCanvas): void {
    view.screens.get(stream)?.video.dispose();
    const slot: ScreenSlot = {
      keyAt: -Infinity,
      seen: false,
      video: this.env.media.videoStream({
        canvas,
        sync: view.sync,
        requestKeyframe: () => this.requestKeyframe(view, stream),
        unsupported: (codec) => this.env.post({ t: "undecodable", id: view.id, codec }),
        recovered: () => this.env.post({ t: "recovered", id: view.id }),
        resized: (w, h) => this.env.post({ t: "size", id: view.id, stream, w, h }),
      }),
    };
    view.screens.set(stream, slot);
  }
}
