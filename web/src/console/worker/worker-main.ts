// The console worker: owns the console socket, splits what arrives and
// keeps the session views. Everything runs on the worker's one thread.
import { decodingMedia } from "../video/media-factory";
import type { MediaFactory } from "../video/video-stream";
import type { Clock } from "./clock";
import { demux } from "./demux";
import type { FromWorker, ToWorker } from "./messages";
import { ConsoleSocket, type SocketLike } from "./socket";
import { STATS_INTERVAL_MS, Views } from "./views";

export interface WorkerEnv {
  clock: Clock;
  /** The absolute time in ms at which `clock.now()` was 0. */
  timeOrigin: number;
  post(message: FromWorker, transfer?: Transferable[]): void;
  openSocket(url: string): SocketLike;
  media?: MediaFactory;
}

export class ConsoleWorker {
  readonly socket: ConsoleSocket;
  readonly views: Views;

  constructor(private readonly env: WorkerEnv) {
    this.socket = new ConsoleSocket(env.clock);
    this.views = new Views({
      clock: env.clock,
      media: env.media ?? decodingMedia,
      post: env.post,
      send: (data) => this.socket.sendNow(data),
    });
    env.clock.setInterval(() => this.views.postStats(), STATS_INTERVAL_MS);
  }

  handle(m: ToWorker): void {
    switch (m.t) {
      case "open":
        return this.open(m.url);
      case "close":
        return this.socket.close(m.reason);
      case "send":
        return this.socket.sendNow(m.text);
      case "binary":
        return this.socket.enqueue(m.data);
      case "view":
        return this.views.view(m.id, m.canvas);
      case "bind":
        return this.views.bind(m.ch, m.id);
      case "unbind":
        return this.views.unbind(m.ch);
      case "sid":
        return this.views.sid(m.ch, m.sid);
      case "canvas":
        return this.views.canvas(m.id, m.stream, m.canvas);
      case "drop":
        return this.views.drop(m.id);
      case "sync":
        return this.views.setSync(m.id, m.on);
      case "audio":
        return this.views.audio(m.id, m.port);
      case "mic":
        return this.views.mic(m.id, m.port);
      case "clock":
        return this.views.clockSample(m.id, m.hostUs, m.at, m.appliedMs, this.env.timeOrigin);
      case "keyframe":
        return this.views.keyframe(m.id);
      case "layout":
        return this.views.layout(m.id, m.stream, m.area, m.enhance);
    }
  }

  private open(url: string): void {
    const s = this.env.openSocket(url);
    s.binaryType = "arraybuffer";
    this.socket.current = s;
    s.onopen = () => this.env.post({ t: "open" });
    s.onmessage = (ev) => {
      if (typeof ev.data === "string") this.env.post({ t: "text", text: ev.data });
      else if (ev.data instanceof ArrayBuffer) demux(ev.data, this.views, this.env.post);
    };
    s.onclose = () => {
      if (this.socket.current !== s) return;
      this.socket.current = null;
      // Bindings go first, so the page sees no media of a dead socket after "closed".
      this.views.unbindAll();
      this.env.post({ t: "closed" });
    };
  }
}
