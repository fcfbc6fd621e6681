// The relay server's state in the title bar, and the panel that explains it.
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { ServerIcon, WarningIcon } from "../icons";
import { Popover } from "../session/popover";
import { problemText } from "../session/text";
import { serverIndicatorState, useStore } from "../store";
import { useMenuState } from "./use-menu-state";

interface ServerInfo {
  server: string;
  pinned: boolean;
}

function serverInfo(app: Record<string, unknown> | null): ServerInfo | null {
  if (!app) return null;
  return { server: typeof app.server === "string" ? app.server : "", pinned: app.pinned !== false };
}

export function ServerIndicator({ page }: { page: ConsolePage }) {
  const t = useTranslate();
  const { store } = page;
  const menu = useMenuState(page.ops.focusCurrentSession);
  const s = useStore(store, serverIndicatorState);
  const state = useStore(store, (x) => x.server.state);
  const app = useStore(store, (x) => x.app);
  const info = serverInfo(app);

  let tip = `${t("server.title")} · ${t(`server.${state}`)}`;
  if (state === "connected" && info) tip += ` · ${info.server}`;
  const classes = ["server-ind", s];
  if (state === "connecting") classes.push("trying");
  if (menu.isOpen) classes.push("on");
  return (
    <div className="menu-anchor">
      <button type="button" className={classes.join(" ")} title={tip} aria-label={tip} onClick={menu.toggle}>
        <span className="server-dot" />
        <span className="server-short">{t(`server.short.${s}`)}</span>
      </button>
      {menu.isOpen && <ServerPanel page={page} onClose={menu.close} />}
    </div>
  );
}

export function ServerPanel({ page, onClose }: { page: ConsolePage; onClose(): void }) {
  const t = useTranslate();
  const { store } = page;
  const s = useStore(store, serverIndicatorState);
  const state = useStore(store, (x) => x.server.state);
  const problem = useStore(store, (x) => x.serverProblem);
  const info = serverInfo(useStore(store, (x) => x.app));
  return (
    <Popover className="server-panel" onClose={onClose}>
      <div className="sp-head">
        <span className={`sp-icon ${s}`}>
          <ServerIcon size={18} />
        </span>
        <div>
          <div className="sp-title">{t("server.title")}</div>
          <div className="sp-state">
            <span className={`server-dot ${s}`} />
            {t(`server.${state}`)}
          </div>
        </div>
      </div>
      {problem && s !== "connected" && (
        <div className="sp-alert" role="alert">
          <WarningIcon size={16} />
          <div>
            <div>{problemText(problem)}</div>
            <div className="sp-retry">{t(state === "connecting" ? "server.retrying" : "server.retryLater")}</div>
          </div>
        </div>
      )}
      {info && (
        <div className="sp-address">
          <div className="sp-label">
            {t("server.address")}
            {!info.pinned && (
              <span className="badge warn" title={t("server.unpinnedHint")}>
                {t("server.unpinned")}
              </span>
            )}
          </div>
          <div className="server-address mono">{info.server}</div>
        </div>
      )}
      <p className="sp-hint">{t("server.hint")}</p>
    </Popover>
  );
}
