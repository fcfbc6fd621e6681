// The store's pending confirmation (closing the console or switching to host
// mode while sessions are live): OK has the focus, Escape or a press beside
// the dialog cancels.
import { useEffect, useRef } from "react";
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { PowerIcon } from "../icons";
import { useStore } from "../store";

export function ConfirmDialog({ page }: { page: ConsolePage }) {
  const t = useTranslate();
  const { store, ops } = page;
  const confirm = useStore(store, (s) => s.confirm);
  const ok = useRef<HTMLButtonElement>(null);
  const shown = confirm !== null;

  useEffect(() => {
    if (!shown) return;
    ok.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      store.setConfirm(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, store]);

  if (!confirm) return null;
  const cancel = () => store.setConfirm(null);
  const accept = () => void ops.confirmAction(confirm.kind);
  return (
    <div
      className="modal-backdrop"
      data-no-drag=""
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) cancel();
      }}
    >
      <div className="dialog modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title">
        <div className="modal-icon">
          <PowerIcon size={20} />
        </div>
        <h3 id="confirm-title">{t(`confirm.${confirm.kind}.title`)}</h3>
        <p className="muted">{t(`confirm.${confirm.kind}.body`, { n: confirm.sessions })}</p>
        <div className="modal-buttons">
          <button type="button" className="ghost" onClick={cancel}>
            {t("confirm.cancel")}
          </button>
          <button
            type="button"
            className="danger"
            ref={ok}
            onClick={accept}
            onKeyDown={(e) => {
              // Enter on the focused button confirms at once, without waiting for the click it would make.
              if (e.key !== "Enter") return;
              e.preventDefault();
              accept();
            }}
          >
            {t(`confirm.${confirm.kind}.ok`)}
          </button>
        </div>
      </div>
    </div>
  );
}
