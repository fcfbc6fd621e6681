// One session's tab: its state, title and close button; a press selects it,
// a drag reorders it among the session tabs, a middle click closes it.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { formatCode, sessionTitle, type Device } from "../connect/devices";
import { CrossIcon, WarningIcon } from "../icons";
import type { RemoteSession } from "../session/remote-session";
import { statusLine } from "../session/text";
import { useSessionVersion, useStore } from "../store";
import { clampShift, dragSwap, DRAG_START_PX, type Span } from "./tab-drag";

/** Tabs and their buttons never take the focus from the session's picture. */
export const keepFocus = (e: { preventDefault(): void }) => e.preventDefault();

export function TabCloseButton({ page, view, tip }: { page: ConsolePage; view: string; tip: string }) {
  return (
    <button
      type="button"
      className="tab-close"
      title={tip}
      aria-label={tip}
      onPointerDown={(e) => e.stopPropagation()}
      onMouseDown={keepFocus}
      onClick={(e) => {
        e.stopPropagation();
        page.ops.closeTab(view);
      }}
    >
      <CrossIcon size={12} />
    </button>
  );
}

interface Drag {
  pointer: number;
  startX: number;
  dragging: boolean;
}

// The session tabs' places in the strip, in store order, as laid out (a
// dragged tab's shift is a transform, which layout offsets leave out).
function spansOf(tab: HTMLElement, ids: readonly string[]): Span[] | null {
  const strip = tab.parentElement;
  if (!strip) return null;
  const byId = new Map<string, HTMLElement>();
  for (const el of strip.querySelectorAll<HTMLElement>("[data-session]")) byId.set(el.dataset.session ?? "", el);
  const spans: Span[] = [];
  for (const id of ids) {
    const el = byId.get(id);
    if (!el) return null;
    spans.push({ left: el.offsetLeft, right: el.offsetLeft + el.offsetWidth });
  }
  return spans;
}

export function SessionTab({ page, session }: { page: ConsolePage; session: RemoteSession }) {
  const t = useTranslate();
  const { store } = page;
  useSessionVersion(session);
  const active = useStore(store, (s) => s.view === session.id);
  const devices = useStore(store, (s) => s.devices) as readonly Device[];
  const drag = useRef<Drag | null>(null);
  const [shift, setShift] = useState<number | null>(null);
  const title = sessionTitle(session, devices);
  const state = session.state;

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    store.setView(session.id);
    drag.current = { pointer: e.pointerId, startX: e.clientX, dragging: false };
    try {
      e.currentTarget.setPointerCapture?.(e.pointerId);
    } catch {
      // a pointer that is already gone leaves nothing to capture
    }
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    const offset = e.clientX - d.startX;
    if (!d.dragging && Math.abs(offset) < DRAG_START_PX) return;
    d.dragging = true;
    const ids = store.get().sessions.map((s) => s.id);
    const at = ids.indexOf(session.id);
    const spans = spansOf(e.currentTarget, ids);
    if (at < 0 || !spans) return;
    const drawn = clampShift(spans, at, offset);
    const swap = dragSwap(spans, at, offset);
    if (swap) {
      d.startX += swap.by;
      store.move(session.id, swap.to);
      setShift(drawn - swap.by);
    } else {
      setShift(drawn);
    }
  };
  const endDrag = () => {
    drag.current = null;
    setShift(null);
  };

  let icon;
  if (state === "connecting" || state === "reconnecting") icon = <span className="spinner tiny" />;
  else if (state === "closed") icon = <WarningIcon size={14} className="tab-warn" />;
  else icon = <span className={`avatar tiny ${state}`}>{title.charAt(0).toUpperCase()}</span>;

  const classes = ["tab", state];
  if (active) classes.push("active");
  if (shift !== null) classes.push("dragging");
  return (
    <div
      role="tab"
      aria-selected={active}
      data-session={session.id}
      data-no-drag=""
      className={classes.join(" ")}
      title={`${title} · ${formatCode(session.code)}\n${statusLine(session)}`}
      style={shift !== null ? { transform: `translateX(${shift}px)` } : undefined}
      onMouseDown={keepFocus}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onAuxClick={(e) => {
        if (e.button === 1) page.ops.closeTab(session.id);
      }}
    >
      {icon}
      <span className="tab-title">{title}</span>
      <TabCloseButton page={page} view={session.id} tip={t("tabs.closeSession")} />
    </div>
  );
}
