// The bar of a display's own window, rendered by the console page into the
// window's overlay layer: what it shows and how it goes, full screen and
// back into the console; over the picture, the session's state while it
// isn't live and the hint to click for the mouse lock.
import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { useTranslate } from "../../lib/i18n";
import { sessionTitle, type Device } from "../connect/devices";
import { FullscreenExitIcon, FullscreenIcon, PopInIcon, WarningIcon } from "../icons";
import { useSessionVersion, useStore, type AppStore } from "../store";
import { useHotEdge } from "./hot-edge";
import type { PopoutEntry, RemoteSession } from "./remote-session";
import { statusLine } from "./text";

export interface PopoutBarProps {
  session: RemoteSession;
  store: AppStore<RemoteSession>;
  entry: PopoutEntry;
  /** Brings the console window forward. */
  focusMain(): void;
}

export function PopoutBar({ session, store, entry, focusMain }: PopoutBarProps) {
  const t = useTranslate();
  const devices = useStore(store, (s) => s.devices) as readonly Device[];
  const { popout, display } = entry;
  const bar = useRef<HTMLElement | null>(null);
  const revealed = useHotEdge(popout.fullscreen, bar, popout.win);
  const title = `${sessionTitle(session, devices)} · ${t("session.display", { n: display + 1 })}`;
  useEffect(() => popout.setTitle(title), [popout, title]);
  const live = session.state === "live";
  const closed = session.state === "closed";
  return (
    <>
      {popout.fullscreen && <div className="hot-edge" />}
      <header ref={bar} className={revealed ? "popout-bar revealed" : "popout-bar"}>
        <span className={`dot ${session.state}`} />
        <span className="popout-title ellipsis">{title}</span>
        <span className="popout-figures">{statusLine(session)}</span>
        <button
          type="button"
          className={popout.fullscreen ? "tool on" : "tool"}
          title={t(popout.fullscreen ? "session.exitFullscreen" : "session.fullscreen")}
          onClick={() => void popout.setFullscreen(!popout.fullscreen)}
        >
          {popout.fullscreen ? <FullscreenExitIcon /> : <FullscreenIcon />}
        </button>
        <button
          type="button"
          className="tool"
          title={t("session.popIn")}
          onClick={() => {
            session.dockDisplay(display);
            focusMain();
            store.setView(session.id);
            session.input.focus();
          }}
        >
          <PopInIcon />
        </button>
      </header>
      {!live && (
        <div className="popout-card">
          {closed ? <WarningIcon size={28} /> : <span className="spinner large" />}
          <p>{statusLine(session)}</p>
          {closed && <p className="muted">{t("session.popoutClosedHint")}</p>}
        </div>
      )}
      {live && entry.gamePaused && <div className="lock-hint">{t("session.clickToLock")}</div>}
    </>
  );
}

/** Every attached pop-out of a session gets its bar, keyed by the window's label. */
export function PopoutPortals({ session, store }: { session: RemoteSession; store: AppStore<RemoteSession> }) {
  useSessionVersion(session);
  return (
    <>
      {session.popoutWindows().map((entry) =>
        entry.popout.ui
          ? createPortal(
              <PopoutBar session={session} store={store} entry={entry} focusMain={() => window.focus()} />,
              entry.popout.ui,
              entry.popout.label,
            )
          : null,
      )}
    </>
  );
}
