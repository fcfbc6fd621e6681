// The window's own minimise, maximise or restore, and close buttons, for a
// frameless window whose system draws none.
import { useEffect, useState } from "react";
import { useTranslate } from "../../lib/i18n";
import type { FrameClient } from "./frame-types";
import { keepFocus } from "./session-tab";

type WindowFrame = NonNullable<FrameClient["frame"]>;

export function WindowButtons({ frame }: { frame: WindowFrame }) {
  const t = useTranslate();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const ask = () =>
      frame.isMaximized().then(
        (on) => {
          if (!live) return;
          setMaximized(on);
          document.documentElement.classList.toggle("maximized", on);
        },
        () => {},
      );
    void ask();
    const stop = frame.onResized(() => void ask());
    return () => {
      live = false;
      stop();
    };
  }, [frame]);

  const run = (action: () => Promise<unknown>) => () => void action().catch(() => {});
  return (
    <div className="win-buttons">
      <button type="button" className="win-btn" title={t("window.minimize")} aria-label={t("window.minimize")} onMouseDown={keepFocus} onClick={run(frame.minimize)}>
        <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
          <path d="M0 5.5h10" stroke="currentColor" strokeWidth="1" />
        </svg>
      </button>
      <button
        type="button"
        className="win-btn"
        title={t(maximized ? "window.restore" : "window.maximize")}
        aria-label={t(maximized ? "window.restore" : "window.maximize")}
        onMouseDown={keepFocus}
        onClick={run(frame.toggleMaximize)}
      >
        <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1">
          {maximized ? (
            <>
              <rect x="0.5" y="2.5" width="7" height="7" rx="1" />
              <path d="M2.5 2.5V1.5a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1" />
            </>
          ) : (
            <rect x="0.5" y="0.5" width="9" height="9" rx="1.2" />
          )}
        </svg>
      </button>
      <button type="button" className="win-btn close" title={t("window.close")} aria-label={t("window.close")} onClick={run(frame.close)}>
        <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
          <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" stroke="currentColor" strokeWidth="1" />
        </svg>
      </button>
    </div>
  );
}
