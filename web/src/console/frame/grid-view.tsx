// The grid tab: every session as a live tile, in tab order, and a tile that
// opens a new connection.
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { formatCode, sessionTitle, type Device } from "../connect/devices";
import { CrossIcon, PlusIcon } from "../icons";
import { CanvasHost } from "../session/canvas-host";
import type { RemoteSession } from "../session/remote-session";
import { statusLine } from "../session/text";
import { useSessionVersion, useStore } from "../store";

/** Columns for the sessions and the add tile: 1 for one tile, then 2 up to 4, 3 up to 9, else 4. */
export function gridColumns(sessions: number): number {
  const tiles = sessions + 1;
  if (tiles <= 1) return 1;
  if (tiles <= 4) return 2;
  if (tiles <= 9) return 3;
  return 4;
}

export function GridView({ page }: { page: ConsolePage }) {
  const t = useTranslate();
  const { store } = page;
  const sessions = useStore(store, (s) => s.sessions);
  const columns = gridColumns(sessions.length);
  const rows = Math.ceil((sessions.length + 1) / columns);
  return (
    <div className="grid-view">
      <div className="grid-head">{t("grid.summary", { n: sessions.length })}</div>
      <div
        className="grid"
        style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${rows}, minmax(0, 1fr))` }}
      >
        {sessions.map((s) => (
          <GridTile key={s.id} page={page} session={s} />
        ))}
        <button type="button" className="tile add" onClick={() => store.newTab()}>
          <PlusIcon size={28} />
          <span>{t("grid.add")}</span>
        </button>
      </div>
    </div>
  );
}

function GridTile({ page, session }: { page: ConsolePage; session: RemoteSession }) {
  const t = useTranslate();
  useSessionVersion(session);
  const devices = useStore(page.store, (s) => s.devices) as readonly Device[];
  const state = session.state;
  const live = state === "live";
  return (
    <div className={`tile ${state}`} title={t("grid.open")} data-session={session.id} onClick={() => page.store.setView(session.id)}>
      <div className="tile-screen">
        <CanvasHost session={session} interactive={false} />
        {!live && (
          <div className="tile-overlay">
            {state === "closed" || state === "waiting" ? <span>{statusLine(session)}</span> : <span className="spinner large" />}
          </div>
        )}
      </div>
      <div className="tile-bar">
        <span className={`dot ${state}`} />
        <span className="tile-title ellipsis">{sessionTitle(session, devices)}</span>
        <span className="tile-status">{live ? statusLine(session) : formatCode(session.code)}</span>
        <button
          type="button"
          className="icon-button tile-close"
          title={t("common.disconnect")}
          aria-label={t("common.disconnect")}
          onClick={(e) => {
            e.stopPropagation();
            page.ops.closeTab(session.id);
          }}
        >
          <CrossIcon size={14} />
        </button>
      </div>
    </div>
  );
}
