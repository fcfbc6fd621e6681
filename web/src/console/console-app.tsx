import { useEffect, useRef } from "react";
import { changeLanguage, type Language } from "../lib/i18n";
import type { DesktopConsole } from "./client";
import type { ConsolePage } from "./console-page";
import { DeviceList } from "./connect/device-list";
import { NewConnection } from "./connect/new-connection";
import { ConfirmDialog } from "./frame/confirm-dialog";
import { GridView } from "./frame/grid-view";
import { TitleBar } from "./frame/title-bar";
import { probeDecoders } from "./session/presets";
import { PopoutPortals } from "./session/popout-bar";
import { SessionView } from "./session/session-view";
import { alwaysSuppressed, handleShortcut } from "./shortcuts";
import { useStore } from "./store";

/** The console window's content. */
export function ConsoleApp({ client, page }: { client: DesktopConsole | null; page: ConsolePage | null }) {
  if (!client || !page) return <div className="app" />;
  return <Console client={client} page={page} />;
}

function Console({ client, page }: { client: DesktopConsole; page: ConsolePage }) {
  const { store, ops, devices } = page;
  const immersive = useStore(store, (s) => s.immersive);
  const shown = useStore(store, (s) => s.sessions.find((x) => x.id === s.view) ?? null);
  const drafting = useStore(store, (s) => s.view === "new" && s.draft !== null);
  const grid = useStore(store, (s) => s.view === "grid" && s.sessions.length > 0);
  const sessions = useStore(store, (s) => s.sessions);
  const wasImmersive = useRef(immersive);

  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    stops.push(client.onLangChanged((lang) => (lang === "zh" || lang === "en") && changeLanguage(lang)));
    client.appInfo<Record<string, unknown>>().then(
      (info) => {
        if (!live) return;
        store.setApp(info);
        if (info.lang === "zh" || info.lang === "en") changeLanguage(info.lang as Language);
      },
      () => {},
    );
    void client.serverStatus().then((s) => live && store.setServer(s));
    stops.push(client.updates.onChanged((u) => store.setUpdate(u)));
    client.updates.status().then((u) => live && store.setUpdate(u), () => {});
    void devices.load().then(() => live && page.reopen());
    void probeDecoders().then((d) => live && store.setDecoders(d));
    stops.push(client.onServerStatus((s) => store.setServer(s)));
    stops.push(client.onHostOnline((code) => store.hostOnline(code)));
    stops.push(client.frame.onCloseRequested(() => ops.requestCloseConsole()));
    const endImmersive = () => store.setImmersive(false);
    const onKey = (e: KeyboardEvent) => {
      if (alwaysSuppressed(e)) {
        e.preventDefault();
        return;
      }
      const s = store.get();
      const current = s.sessions.find((x) => x.id === s.view);
      if (s.confirm || current?.state === "live") return;
      const handled = handleShortcut(e, {
        cycle: (n) => store.cycle(n),
        newTab: () => store.newTab(),
        reopenLastClosed: () => ops.reopenLastClosed(),
        closeCurrentTab: () => ops.closeTab(store.get().view),
        selectTab: (n) => store.selectTab(n),
      });
      if (handled) e.preventDefault();
    };
    const onContextMenu = (e: MouseEvent) => {
      const t = e.target as HTMLElement | null;
      if (!(t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement)) e.preventDefault();
    };
    const onFullscreen = () => {
      if (!document.fullscreenElement) endImmersive();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("contextmenu", onContextMenu);
    document.addEventListener("fullscreenchange", onFullscreen);
    stops.push(client.onWindowFullscreenExit(endImmersive));
    return () => {
      live = false;
      for (const stop of stops) stop();
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("contextmenu", onContextMenu);
      document.removeEventListener("fullscreenchange", onFullscreen);
    };
  }, [client, store, ops, devices, page]);

  useEffect(() => {
    if (wasImmersive.current && !immersive) void ops.applyFullscreen(false);
    wasImmersive.current = immersive;
  }, [immersive, ops]);

  return (
    <div className={immersive ? "app immersive" : "app"}>
      {!immersive && <TitleBar page={page} client={client} />}
      <div className="main">
        {grid && <GridView page={page} />}
        {!grid && shown && <SessionView key={shown.id} session={shown} page={page} clipboardText={() => client.localClipboardText()} />}
        {!grid && !shown && drafting && (
          <div className="new-tab">
            <NewConnection page={page} />
            <DeviceList page={page} />
          </div>
        )}
      </div>
      <ConfirmDialog page={page} />
      {/* The bars of the displays in windows of their own, rendered into those windows. */}
      {sessions.map((s) => (
        <PopoutPortals key={s.id} session={s} store={store} />
      ))}
    </div>
  );
}
