// The "new connection" tab: six boxes for the remote computer's code, the
// pairing field when the remote device asks for one, the quality preset, the
// last attempt's error, the relay state and the Connect button.
import { useEffect, useRef, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { preferredCodec, presetSettings } from "../session/presets";
import { problemText } from "../session/text";
import { newDraft, useStore } from "../store";
import { backspace, CODE_LENGTH, fillCode, pairingDigits, validCode, type Filled } from "./code-entry";
import { deviceName } from "./devices";
import { PresetChoice } from "./preset-choice";
import { LightningIcon, MonitorIcon } from "../icons";

export const pairingProblems = ["pairingRequired", "pairingFailed", "pairingUnavailable", "hostKeyChanged"];

export function NewConnection({ page }: { page: ConsolePage }) {
  const { store, devices, flow } = page;
  const t = useTranslate();
  const draft = useStore(store, (s) => s.draft) ?? newDraft();
  const server = useStore(store, (s) => s.server);
  const serverProblem = useStore(store, (s) => s.serverProblem);
  const decoders = useStore(store, (s) => s.decoders);
  useStore(store, (s) => s.devices);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const pairingField = useRef<HTMLInputElement | null>(null);
  const { digits, busy, error, pairing } = draft;
  const code = digits.join("");
  const valid = validCode(digits);
  const connected = server.state === "connected";
  const pairingProblem = !!error && pairingProblems.includes(error.kind);
  const known = valid ? devices.find(code) : undefined;

  const focusBox = (i: number) => boxes.current[i]?.focus();
  const apply = (f: Filled | null) => {
    if (!f) return;
    store.patchDraft({ digits: f.digits, error: null, ...(f.pairing ? { pairing: f.pairing } : {}) });
    focusBox(f.focus);
  };
  const connect = () => {
    const d = store.get().draft;
    if (!d || d.busy || !validCode(d.digits) || store.get().server.state !== "connected") return;
    const settings = presetSettings(d.preset, preferredCodec(store.get().decoders));
    void flow.openSession(d.digits.join(""), settings, d.pairing.length === CODE_LENGTH ? { pairing: d.pairing } : {});
  };

  // The first empty box on opening, or the last when the row is full.
  useEffect(() => {
    const first = digits.findIndex((d) => !d);
    focusBox(first < 0 ? CODE_LENGTH - 1 : first);
  }, []); // only on opening
  // A failed attempt: the pairing field for a pairing problem, else the last box.
  useEffect(() => {
    if (!error) return;
    if (pairingProblems.includes(error.kind)) pairingField.current?.focus();
    else focusBox(CODE_LENGTH - 1);
  }, [error]);

  const onKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    const go = (to: number) => {
      e.preventDefault();
      focusBox(Math.max(0, Math.min(CODE_LENGTH - 1, to)));
    };
    if (/^\d$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      apply(fillCode(digits, i, e.key));
    } else if (e.key === "Backspace") {
      e.preventDefault();
      const b = backspace(digits, i);
      store.patchDraft({ digits: b.digits, error: null });
      focusBox(b.focus);
    } else if (e.key === "Delete") {
      e.preventDefault();
      store.patchDraft({ digits: digits.map((d, j) => (j === i ? "" : d)), error: null });
    } else if (e.key === "ArrowLeft") go(i - 1);
    else if (e.key === "ArrowRight") go(i + 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(CODE_LENGTH - 1);
    else if (e.key === "Enter") {
      e.preventDefault();
      connect();
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    apply(fillCode(digits, 0, e.clipboardData.getData("text")));
  };
  const clear = () => {
    store.patchDraft({ ...newDraft(), preset: draft.preset });
    focusBox(0);
  };

  const showPairing = pairingProblem || pairing.length > 0;
  return (
    <div className="connect">
      <h2>
        <MonitorIcon /> {t("connect.title")}
      </h2>
      <div className="connect-label">
        <span>{known ? t("devices.known", { name: deviceName(known) }) : t("connect.hint")}</span>
        {code.length > 0 && !busy && (
          <button type="button" className="text-button" onClick={clear}>
            {t("connect.clear")}
          </button>
        )}
      </div>
      <div className="code-boxes" aria-invalid={!!error} onPaste={onPaste}>
        {digits.map((d, i) => (
          <input
            key={i}
            ref={(el) => void (boxes.current[i] = el)}
            className={i === 3 ? "code-box gap" : "code-box"}
            inputMode="numeric"
            autoComplete="off"
            maxLength={1}
            value={d}
            disabled={busy}
            aria-label={t("connect.code", { n: i + 1 })}
            onFocus={(e) => e.currentTarget.select()}
            onKeyDown={(e) => onKey(i, e)}
            onChange={(e) => {
              const v = e.currentTarget.value;
              if (v === "") store.patchDraft({ digits: digits.map((x, j) => (j === i ? "" : x)), error: null });
              else apply(fillCode(digits, i, v.length > 1 && d ? v.replace(d, "") : v));
            }}
          />
        ))}
      </div>
      {showPairing && (
        <label className="pairing">
          <span>{t("connect.pairing")}</span>
          <input
            ref={pairingField}
            className="pairing-field"
            inputMode="numeric"
            autoComplete="off"
            maxLength={7}
            placeholder="000 000"
            value={pairing}
            disabled={busy}
            aria-invalid={pairingProblem && pairing.length < CODE_LENGTH}
            onChange={(e) => store.patchDraft({ pairing: pairingDigits(e.currentTarget.value) })}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              connect();
            }}
          />
          <small>{t("connect.pairingHint")}</small>
        </label>
      )}
      <PresetChoice value={draft.preset} decoders={decoders} disabled={busy} onChange={(id) => store.patchDraft({ preset: id })} />
      {error && (
        <div className="connect-error" role="alert">
          {problemText(error)}
        </div>
      )}
      {!connected && serverProblem && (
        <div className="server-box">
          <span className={`dot ${server.state === "connecting" ? "connecting" : "closed"}`} />
          <span>{problemText(serverProblem)}</span>
          <span>{t(server.state === "connecting" ? "server.retrying" : "server.retryLater")}</span>
        </div>
      )}
      <button type="button" className="primary connect-button" disabled={!valid || busy || !connected} onClick={connect}>
        {busy ? (
          <>
            <span className="spinner tiny" /> {t("connect.busy")}
          </>
        ) : connected ? (
          <>
            <LightningIcon size={16} /> {t("connect.go")}
          </>
        ) : (
          t("connect.waitServer")
        )}
      </button>
    </div>
  );
}
