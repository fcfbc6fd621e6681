// "My devices": every computer this console connected to, newest first, with
// search, rename, forget with undo, and one-click connect.
import { useEffect, useRef, useState } from "react";
import { getLanguage, useTranslate } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { matchPreset, preferredCodec, presetSettings } from "../session/presets";
import type { RemoteSession } from "../session/remote-session";
import { statusLine } from "../session/text";
import { useSessionVersion, useStore } from "../store";
import { CrossIcon, MonitorIcon, PencilIcon, SearchIcon } from "../icons";
import { deviceMatches, deviceName, formatCode, lastUsedText, type Device } from "./devices";

export const UNDO_MS = 6000;
export const SEARCH_FROM = 7;

export function DeviceList({ page }: { page: ConsolePage }) {
  const { store, devices: glue, flow } = page;
  const t = useTranslate();
  const list = useStore(store, (s) => s.devices) as readonly Device[];
  const loaded = useStore(store, (s) => s.devicesSaved);
  const sessions = useStore(store, (s) => s.sessions);
  const busy = useStore(store, (s) => s.draft?.busy ?? false);
  const connected = useStore(store, (s) => s.server.state === "connected");
  const [query, setQuery] = useState("");
  const [undo, setUndo] = useState<Device | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => void (undoTimer.current && clearTimeout(undoTimer.current)), []);

  if (list.length === 0 && !undo) return loaded ? <div className="devices-empty">{t("devices.empty")}</div> : null;

  const forget = (d: Device) => {
    glue.forget(d.code);
    if (undoTimer.current) clearTimeout(undoTimer.current);
    setUndo(d);
    undoTimer.current = setTimeout(() => setUndo(null), UNDO_MS);
  };
  const restore = () => {
    if (undo) glue.restore(undo);
    if (undoTimer.current) clearTimeout(undoTimer.current);
    setUndo(null);
  };
  const open = (d: Device) => {
    const s = store.get();
    const settings = d.quality ?? presetSettings(s.draft?.preset ?? "balanced", preferredCodec(s.decoders));
    void flow.openSession(d.code, settings);
  };
  const rows = list.filter((d) => deviceMatches(d, query));

  return (
    <section className="device-list">
      <div className="device-title">
        <MonitorIcon />
        <h3>{t("devices.title")}</h3>
        <span className="badge">{list.length}</span>
      </div>
      {list.length >= SEARCH_FROM ? (
        <label className="search">
          <SearchIcon size={16} />
          <input
          className="search-field"
          type="search"
          placeholder={t("devices.search")}
          value={query}
          onChange={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Escape" && setQuery("")}
          />
        </label>
      ) : (
        <div className="hint">{t(loaded ? "devices.hint" : "devices.hintWeb")}</div>
      )}
      {rows.length === 0 && <div className="hint">{t("devices.noMatch")}</div>}
      {rows.map((d) => (
        <DeviceRow
          key={d.code}
          device={d}
          session={sessions.find((s) => s.code === d.code) ?? null}
          disabled={busy || !connected}
          renaming={renaming === d.code}
          onOpen={() => open(d)}
          onRename={() => setRenaming(d.code)}
          onRenamed={(text) => {
            if (text !== null) glue.rename(d.code, text);
            setRenaming(null);
          }}
          onForget={() => forget(d)}
        />
      ))}
      {undo && (
        <div className="undo-bar" role="status">
          <span>{t("devices.removed", { name: deviceName(undo) })}</span>
          <button type="button" className="text-button" onClick={restore}>
            {t("devices.undo")}
          </button>
        </div>
      )}
    </section>
  );
}

function DeviceRow(p: {
  device: Device;
  session: RemoteSession | null;
  disabled: boolean;
  renaming: boolean;
  onOpen(): void;
  onRename(): void;
  onRenamed(text: string | null): void;
  onForget(): void;
}) {
  const t = useTranslate();
  useSessionVersion(p.session);
  const d = p.device;
  const shown = deviceName(d);
  const s = p.session;
  const tip = [d.name && d.name !== shown ? d.name : "", d.os, formatCode(d.code)].filter(Boolean).join(" · ");
  let second = formatCode(d.code) + " · ";
  if (s) second += s.state === "live" ? t("devices.open") : statusLine(s);
  else second += lastUsedText(d.lastUsed, Date.now(), getLanguage());
  if (!s && d.quality) {
    const preset = matchPreset(d.quality);
    second += " · " + (preset ? t(`preset.${preset}`) : t("connect.customQuality"));
  }
  const disabled = p.disabled && !s;
  return (
    <div className="device-item">
      <div
        className="device-row"
        role="button"
        tabIndex={disabled || p.renaming ? -1 : 0}
        aria-disabled={disabled}
        title={tip}
        inert={p.renaming ? true : undefined}
        onClick={() => !disabled && !p.renaming && p.onOpen()}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || disabled || p.renaming) return;
          e.preventDefault();
          p.onOpen();
        }}
      >
        <span className="avatar">{shown.charAt(0).toUpperCase()}</span>
        <div className="device-text">
          <div className="device-name">{p.renaming ? "\u00a0" : shown}</div>
          <div className="device-sub">
            {s && <span className={`dot ${s.state}`} />}
            {second}
          </div>
        </div>
      </div>
      {p.renaming ? (
        <RenameField initial={shown} onDone={p.onRenamed} />
      ) : (
        <div className="device-actions">
          <button type="button" className="icon-button" title={t("devices.rename")} onClick={p.onRename}>
            <PencilIcon size={16} />
          </button>
          <button type="button" className="icon-button" title={t("devices.forget")} onClick={p.onForget}>
            <CrossIcon size={16} />
          </button>
        </div>
      )}
    </div>
  );
}

// Enter or leaving the field saves; Escape ends without a change.
function RenameField(p: { initial: string; onDone(text: string | null): void }) {
  const done = useRef(false);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    p.onDone(text);
  };
  return (
    <input
      className="rename-field"
      maxLength={60}
      defaultValue={p.initial}
      ref={field}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(e.currentTarget.value);
        else if (e.key === "Escape") finish(null);
      }}
      onClick={(e) => e.stopPropagation()}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}
