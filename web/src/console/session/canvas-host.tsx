// The element a session's picture is attached to. A session's screen lives
// in one host at a time: attaching it elsewhere moves it.
import { useLayoutEffect, useRef } from "react";
import { useSessionVersion, type StoreSession } from "../store";
import type { RemoteSession } from "./remote-session";

export type PictureSession = StoreSession & Pick<RemoteSession, "attach" | "detach" | "setInteractive" | "picture">;

export function canvasHostClass(session: Pick<RemoteSession, "picture">, interactive: boolean): string {
  const p = session.picture;
  const native = interactive && p.scaleMode === "native";
  const auto = native && p.zoom === 1 && p.preferences().scrollStyle !== "bar";
  return `canvas-host${native ? " native" : ""}${auto ? " auto-scroll" : ""}`;
}

export function CanvasHost({ session, interactive }: { session: PictureSession; interactive: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useSessionVersion(session);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    session.attach(el);
    session.setInteractive(interactive);
    if (interactive) session.picture.screen.focus({ preventScroll: true });
    return () => {
      // Another host may have taken the screen meanwhile.
      if (session.picture.hostEl !== el) return;
      session.setInteractive(false);
      session.detach();
    };
  }, [session, interactive]);

  return <div ref={ref} className={canvasHostClass(session, interactive)} />;
}
