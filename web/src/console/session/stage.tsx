// The picture, and what lies over it: the connection's overlay while not
// live, the one notice, the pointer-lock hint, the remote files and a toast.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../../lib/i18n";
import { pairingProblems } from "../connect/new-connection";
import { CrossIcon, WarningIcon } from "../icons";
import { CanvasHost } from "./canvas-host";
import type { RemoteSession } from "./remote-session";
import { noticeText, problemText } from "./text";

export interface StageProps {
  session: RemoteSession;
  toast: string | null;
  closeTab(): void;
}

export function Stage({ session, toast, closeTab }: StageProps) {
  const t = useTranslate();
  const live = session.state === "live";
  return (
    <div className="stage">
      <CanvasHost session={session} interactive={live} />
      {!live && <ConnectionOverlay session={session} closeTab={closeTab} />}
      {session.notice && (
        <button type="button" className="notice" onClick={() => session.dismissNotice()}>
          <WarningIcon />
          <span>{noticeText(session.notice)}</span>
        </button>
      )}
      {live && session.input.gamePaused && <div className="lock-hint">{t("session.clickToLock")}</div>}
      {session.remoteFiles && <RemoteFilesBar session={session} />}
      {toast !== null && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}

function ConnectionOverlay({ session, closeTab }: { session: RemoteSession; closeTab(): void }) {
  const t = useTranslate();
  const reason = session.closedReason;
  const close = (
    <button type="button" className="ghost" onClick={closeTab}>
      {t("session.close")}
    </button>
  );
  if (session.state === "closed") {
    return (
      <div className="overlay closed">
        <WarningIcon size={30} />
        <h3>{t(session.retries > 0 ? "session.reconnectFailed" : "session.lost")}</h3>
        <p className="muted">{reason ? problemText(reason) : t("session.ended")}</p>
        <div className="overlay-actions">
          {reason && pairingProblems.includes(reason.kind) ? (
            <PairAgain session={session} />
          ) : (
            <button type="button" className="primary" onClick={() => session.reconnect()}>
              {t("session.reconnect")}
            </button>
          )}
          {close}
        </div>
      </div>
    );
  }
  if (session.state === "waiting") {
    return (
      <div className="overlay waiting">
        <span className="spinner large" />
        <h3>{t("session.waiting")}</h3>
        <p className="muted">{t("session.waitingHint")}</p>
        <div className="overlay-actions">{close}</div>
      </div>
    );
  }
  return (
    <div className="overlay connecting">
      <span className="spinner large" />
      <h3>{t(session.state === "reconnecting" ? "session.reconnecting" : "session.connecting")}</h3>
      {reason && <p className="muted">{problemText(reason)}</p>}
      {session.retries > 0 && <p className="muted small">{t("session.attempt", { n: session.retries })}</p>}
    </div>
  );
}

function PairAgain({ session }: { session: RemoteSession }) {
  const t = useTranslate();
  const [digits, setDigits] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const ready = digits.length === 6;
  const pair = () => ready && session.pairWith(digits);
  return (
    <>
      <input
        ref={field}
        className="pairing-field mono"
        placeholder="000 000"
        inputMode="numeric"
        autoComplete="off"
        value={digits}
        onChange={(e) => setDigits(e.target.value.replace(/\D/g, "").slice(0, 6))}
        onKeyDown={(e) => {
          if (e.key === "Enter") pair();
        }}
      />
      <button type="button" className="primary" disabled={!ready} onClick={pair}>
        {t("session.pairAndReconnect")}
      </button>
    </>
  );
}

/** The first path element of up to three offered items, "…" when there are more. */
export function offeredNames(items: readonly unknown[]): string {
  const names = items.slice(0, 3).map((i) => String((i as { path?: unknown[] })?.path?.[0] ?? ""));
  return names.join("、") + (items.length > 3 ? "…" : "");
}

export function downloadPercent(d: { done: number; total: number }): number {
  return d.total > 0 ? Math.floor((d.done * 100) / d.total) : 0;
}

function RemoteFilesBar({ session }: { session: RemoteSession }) {
  const t = useTranslate();
  const offer = session.remoteFiles!;
  const busy = session.download !== null;
  return (
    <div className="files-bar">
      <span className="ellipsis">
        {session.download
          ? t("session.downloading", { pct: downloadPercent(session.download) })
          : t("session.remoteFiles", { n: offer.items.length, names: offeredNames(offer.items) })}
      </span>
      <button type="button" className="primary" disabled={busy} onClick={() => void session.downloadRemoteFiles()}>
        {t("session.download")}
      </button>
      <button type="button" className="icon-button" aria-label="✕" disabled={busy} onClick={() => session.dismissRemoteFiles()}>
        <CrossIcon size={14} />
      </button>
    </div>
  );
}
