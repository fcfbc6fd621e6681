// A session tab's content: the toolbar, and the stage with the session's
// picture, which takes input while the session is live.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslate } from "../../lib/i18n";
import { useSessionVersion, useStore, type AppStore } from "../store";
import { useHotEdge } from "./hot-edge";
import type { RemoteSession } from "./remote-session";
import { Stage } from "./stage";
import { errorText } from "./text";
import { Toolbar, type MenuName } from "./toolbar";

export const TOAST_MS = 2400;

export interface SessionViewPage {
  store: AppStore<RemoteSession>;
  ops: { closeTab(view: string): void; toggleImmersive(): void };
}

export interface SessionViewProps {
  session: RemoteSession;
  page: SessionViewPage;
  /** This computer's clipboard text. */
  clipboardText(): Promise<string>;
}

export function SessionView({ session, page, clipboardText }: SessionViewProps) {
  useSessionVersion(session);
  const t = useTranslate();
  const { store, ops } = page;
  const immersive = useStore(store, (s) => s.immersive);
  const [menu, setMenu] = useState<MenuName | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lockToastShown = useRef(false);
  const toolbarRef = useRef<HTMLElement | null>(null);
  const revealed = useHotEdge(immersive, toolbarRef);

  const showToast = useCallback((text: string) => {
    if (toastTimer.current !== null) clearTimeout(toastTimer.current);
    setToast(text);
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setToast(null);
    }, TOAST_MS);
  }, []);
  useEffect(() => () => void (toastTimer.current !== null && clearTimeout(toastTimer.current)), []);

  const locked = session.input.locked;
  useEffect(() => {
    if (!locked || lockToastShown.current) return;
    lockToastShown.current = true;
    showToast(t("session.mouseLocked"));
  }, [locked, showToast, t]);

  const focusPicture = () => session.input.focus();
  const closeMenu = (focus: boolean) => {
    setMenu(null);
    if (focus) focusPicture();
  };

  const typeClipboard = async () => {
    closeMenu(false);
    try {
      const text = await clipboardText();
      if (!text) {
        showToast(t("session.noClipboard"));
      } else {
        session.sendText(text);
        showToast(t("session.typed", { n: [...text].length }));
      }
    } catch (e) {
      showToast(errorText(e));
    }
    focusPicture();
  };

  return (
    <div className="session-view">
      <Toolbar
        session={session}
        store={store}
        menu={menu}
        revealed={revealed}
        toolbarRef={toolbarRef}
        toggleMenu={(name) => setMenu((m) => (m === name ? null : name))}
        closeMenu={closeMenu}
        typeClipboard={() => void typeClipboard()}
        toast={showToast}
        toggleFullscreen={() => {
          closeMenu(false);
          ops.toggleImmersive();
          focusPicture();
        }}
        disconnect={() => ops.closeTab(session.id)}
      />
      <Stage session={session} toast={toast} closeTab={() => ops.closeTab(session.id)} />
    </div>
  );
}
