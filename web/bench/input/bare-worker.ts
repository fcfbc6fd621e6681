// The browser's own path for a ping, the input benchmark's floor: a worker
// that only carries a WebSocket to the same bridge and hands the page every
// text that comes back, with none of the console's client, worker or media.
const scope = self as unknown as {
  postMessage(message: unknown): void;
  onmessage: ((ev: MessageEvent<{ open?: string; text?: string }>) => void) | null;
};
let socket: WebSocket | null = null;
scope.onmessage = (ev) => {
  const { open, text } = ev.data;
  if (open !== undefined) {
    const s = new WebSocket(open);
    s.onopen = () => scope.postMessage({ open: true });
    s.onmessage = (m) => {
      if (typeof m.data === "string") scope.postMessage({ text: m.data });
    };
    socket = s;
  } else if (text !== undefined) {
    socket?.send(text);
  }
};
