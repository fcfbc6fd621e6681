// Which of the host's displays are streamed and at what cap, how several are
// arranged as on the host's desktop, and which stream a pointer is over.

export interface Display {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const MAX_STREAMS = 4;

/** The wanted displays' indices, main display first. */
export function wanted(
  displays: readonly Display[],
  o: { wantName: string | null; currentDisplay: number; maxStreams: number; allDisplays: boolean; poppedOut: ReadonlySet<string> },
): number[] {
  if (displays.length === 0) return [];
  let t = displays.findIndex((d) => d.name === o.wantName);
  if (t < 0) t = o.currentDisplay >= 0 && o.currentDisplay < displays.length ? o.currentDisplay : 0;
  const n = Math.min(o.maxStreams, MAX_STREAMS);
  if (n < 2) return [t];
  const popped = (i: number) => o.poppedOut.has(displays[i]!.name);
  const candidates = [t, ...displays.map((_, i) => i).filter((i) => i !== t && (popped(i) || o.allDisplays))];
  if (candidates.length <= n) return candidates;
  const kept = new Set<number>();
  for (const i of candidates) if (kept.size < n && (i === t || popped(i))) kept.add(i);
  for (const i of candidates) if (kept.size < n) kept.add(i);
  return candidates.filter((i) => kept.has(i));
}

/** The cap on a display's shorter side for the area it is shown in; 0 is none. */
export function capForArea(w: number, h: number, areaW: number, areaH: number): number {
  if (w <= 0 || h <= 0 || areaW <= 0 || areaH <= 0) return 0;
  const s = Math.min(areaW / w, areaH / h);
  if (s >= 1) return 0;
  return Math.max(360, Math.floor(Math.min(w, h) * s + 0.000001));
}

function overlap(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/** The displays' rectangles as on the host's desktop, from 0,0; side by side when any overlap. */
export function arrangeDisplays(displays: readonly Display[]): Rect[] {
  const rects = displays.map((d) => ({ x: d.x, y: d.y, w: Math.max(1, d.width), h: Math.max(1, d.height) }));
  const overlapping = rects.some((a, i) => rects.some((b, j) => j > i && overlap(a, b)));
  if (overlapping) {
    let x = 0;
    return rects.map((r) => {
      const placed = { x, y: 0, w: r.w, h: r.h };
      x += r.w;
      return placed;
    });
  }
  const minX = Math.min(...rects.map((r) => r.x));
  const minY = Math.min(...rects.map((r) => r.y));
  return rects.map((r) => ({ ...r, x: r.x - minX, y: r.y - minY }));
}

export interface Scaled {
  tiles: Rect[];
  w: number;
  h: number;
  factor: number;
}

/** Scales an arrangement into an area (or by `scale` without one), keeping tiles edge to edge. */
export function scaleArrangement(rects: readonly Rect[], area: { w: number; h: number } | null, scale = 1): Scaled {
  if (rects.length === 0) return { tiles: [], w: 0, h: 0, factor: 1 };
  const W = Math.max(...rects.map((r) => r.x + r.w));
  const H = Math.max(...rects.map((r) => r.y + r.h));
  const f = area && area.w > 0 && area.h > 0 ? Math.min(area.w / W, area.h / H) : scale;
  const tiles = rects.map((r) => {
    const x = Math.round(r.x * f);
    const y = Math.round(r.y * f);
    return { x, y, w: Math.max(1, Math.round((r.x + r.w) * f) - x), h: Math.max(1, Math.round((r.y + r.h) * f) - y) };
  });
  return { tiles, w: Math.max(1, Math.round(W * f)), h: Math.max(1, Math.round(H * f)), factor: f };
}

export interface Located {
  x: number;
  y: number;
  stream: number;
}

/** The nearest canvas to a point (the first on a tie), with the point relative to it, clamped. */
export function locate(
  x: number,
  y: number,
  canvases: readonly { rect: Rect; stream: number }[],
  firstStream = 0,
): Located {
  let best: { rect: Rect; stream: number } | undefined;
  let bestD = Infinity;
  for (const c of canvases) {
    const dx = Math.max(c.rect.x - x, 0, x - (c.rect.x + c.rect.w));
    const dy = Math.max(c.rect.y - y, 0, y - (c.rect.y + c.rect.h));
    const d = dx * dx + dy * dy;
    if (d < bestD) {
      bestD = d;
      best = c;
    }
  }
  if (!best) return { x: 0, y: 0, stream: firstStream };
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return {
    x: clamp((x - best.rect.x) / Math.max(1, best.rect.w)),
    y: clamp((y - best.rect.y) / Math.max(1, best.rect.h)),
    stream: best.stream,
  };
}
