// Scrolling a picture larger than its host by the pointer: proportionally
// ("auto"), at the edges ("edge"), or with the scroll bars alone ("bar").
// Until pointer input is built here it binds nothing; the style it would
// follow is already decided by its owner.
import type { ScrollStyle } from "../store";

export interface EdgeScrollerOptions {
  /** The style to scroll by, asked on every pointer move. */
  mode(): ScrollStyle;
  /** The picture moved under a still pointer at this client position. */
  moved(p: { x: number; y: number }): void;
  /** Moves the system pointer to a client position. */
  warp?(x: number, y: number): Promise<unknown>;
}

/**
 * The style of a session's picture: the user's style while the picture is
 * at its natural size and the pointer moves absolutely; a zoomed picture
 * and a captured pointer scroll with the bars.
 */
export function scrollStyleFor(o: {
  nativeScale: boolean;
  zoom: number;
  relative: boolean;
  gamePaused: boolean;
  style: ScrollStyle;
}): ScrollStyle {
  return o.nativeScale && o.zoom === 1 && !o.relative && !o.gamePaused ? o.style : "bar";
}

export class EdgeScroller {
  host: HTMLElement | null = null;

  constructor(readonly options: EdgeScrollerOptions) {}

  attach(host: HTMLElement): void {
    this.host = host;
  }

  detach(): void {
    this.host = null;
  }
}
