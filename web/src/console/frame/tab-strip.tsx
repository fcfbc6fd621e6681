// The title bar's tabs: the grid tab, one tab per session, the "new
// connection" tab and the new-tab button. The strip scrolls sideways, also
// under a vertical wheel, and keeps the active tab in view.
import { useEffect, useRef } from "react";
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { GridIcon, MonitorIcon, PlusIcon } from "../icons";
import { showGridTab, useStore } from "../store";
import { keepFocus, SessionTab, TabCloseButton } from "./session-tab";

export function TabStrip({ page }: { page: ConsolePage }) {
  const t = useTranslate();
  const { store } = page;
  const sessions = useStore(store, (s) => s.sessions);
  const view = useStore(store, (s) => s.view);
  const grid = useStore(store, showGridTab);
  const draft = useStore(store, (s) => s.draft !== null);
  const draftBusy = useStore(store, (s) => s.draft?.busy ?? false);
  const strip = useRef<HTMLDivElement>(null);

  // A vertical wheel scrolls a strip that overflows sideways; React's wheel
  // listener is passive and could not keep the page from scrolling.
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (el.scrollWidth <= el.clientWidth || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
      e.preventDefault();
      el.scrollLeft += e.deltaY;
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  useEffect(() => {
    strip.current?.querySelector(".tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [view, sessions.length]);

  const primary = (e: { button: number }, go: () => void) => e.button === 0 && go();

  return (
    <div className="tabstrip" role="tablist" ref={strip} onMouseDown={keepFocus}>
      {grid && (
        <div
          role="tab"
          aria-selected={view === "grid"}
          data-no-drag=""
          className={view === "grid" ? "tab pinned active" : "tab pinned"}
          title={t("tabs.grid")}
          onPointerDown={(e) => primary(e, () => store.setView("grid"))}
        >
          <GridIcon size={15} />
          <span className="tab-count">{sessions.length}</span>
        </div>
      )}
      {sessions.map((s) => (
        <SessionTab key={s.id} page={page} session={s} />
      ))}
      {draft && (
        <div
          role="tab"
          aria-selected={view === "new"}
          data-no-drag=""
          className={view === "new" ? "tab draft active" : "tab draft"}
          title={t("tabs.new")}
          onPointerDown={(e) => primary(e, () => store.setView("new"))}
          onAuxClick={(e) => e.button === 1 && page.ops.closeTab("new")}
        >
          {draftBusy ? <span className="spinner tiny" /> : <MonitorIcon size={15} />}
          <span className="tab-title">{t("tabs.new")}</span>
          {sessions.length > 0 && <TabCloseButton page={page} view="new" tip={t("tabs.closeDraft")} />}
        </div>
      )}
      <button
        type="button"
        className="tab-add"
        title={t("tabs.newTip")}
        aria-label={t("tabs.newTip")}
        onClick={() => store.newTab()}
      >
        <PlusIcon size={16} />
      </button>
    </div>
  );
}
