// The settings button and its menu: version, this computer's name, the
// language, the configuration file, updates, the switch to host mode and the
// keyboard shortcuts.
import { Fragment, useEffect, useRef, useState } from "react";
import { changeLanguage, useLanguage, useTranslate, type Language } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { AppIcon, CheckIcon, ChevronDownIcon, CopyIcon, GearIcon, KeyboardIcon, SwapIcon } from "../icons";
import { Popover } from "../session/popover";
import { useStore } from "../store";
import type { FrameClient } from "./frame-types";
import { readUpdateStatus, releaseOf, UpdateSection } from "./update-section";
import { useMenuState } from "./use-menu-state";

export const COPIED_MS = 1500;

const shortcuts: readonly [readonly string[], string][] = [
  [["Ctrl", "T"], "shortcut.newTab"],
  [["Ctrl", "W"], "shortcut.closeTab"],
  [["Ctrl", "Tab"], "shortcut.nextTab"],
  [["Ctrl", "1~9"], "shortcut.nthTab"],
  [["Ctrl", "Shift", "T"], "shortcut.reopen"],
];

/** The version of an update that is on offer, else null. */
function offeredVersion(update: unknown): string | null {
  const u = readUpdateStatus(update);
  return u?.enabled && u.state === "available" ? (releaseOf(u)?.version ?? null) : null;
}

export function SettingsButton({ page, client }: { page: ConsolePage; client: FrameClient }) {
  const t = useTranslate();
  const menu = useMenuState(page.ops.focusCurrentSession);
  const offered = useStore(page.store, (s) => offeredVersion(s.update));
  const tip = offered === null ? t("menu.title") : `${t("menu.title")} · ${t("update.badge", { version: offered })}`;
  return (
    <div className="menu-anchor">
      <button
        type="button"
        className={menu.isOpen ? "title-btn settings on" : "title-btn settings"}
        title={tip}
        aria-label={tip}
        onClick={menu.toggle}
      >
        <GearIcon size={17} />
        {offered !== null && <span className="title-dot" />}
      </button>
      {menu.isOpen && <AppMenu page={page} client={client} onClose={menu.close} />}
    </div>
  );
}

export function AppMenu({ page, client, onClose }: { page: ConsolePage; client: FrameClient; onClose(): void }) {
  const t = useTranslate();
  const app = useStore(page.store, (s) => s.app);
  const update = useStore(page.store, (s) => s.update);
  const [showShortcuts, setShowShortcuts] = useState(false);
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  const version = text(app?.version) ?? "—";
  const hostname = text(app?.hostname) ?? t("common.thisComputer");
  const configPath = text(app?.configPath);
  return (
    <Popover className="app-menu" onClose={onClose}>
      <div className="am-head">
        <AppIcon size={38} />
        <div>
          <div className="am-product">Quillet</div>
          <div className="am-version">{t("menu.version", { version })}</div>
        </div>
      </div>
      <div className="am-group">
        <div className="am-row">
          <span>{t("menu.name")}</span>
          <span className="am-value ellipsis" title={hostname}>
            {hostname}
          </span>
        </div>
        <div className="am-row">
          <span>{t("menu.language")}</span>
          <LanguageSwitch client={client} />
        </div>
        {configPath && (
          <div className="am-row stacked" title={t("menu.configHint")}>
            <div className="am-line">
              <span>{t("menu.config")}</span>
              <CopyButton text={configPath} />
            </div>
            <div className="config-path mono">{breakablePath(configPath)}</div>
          </div>
        )}
      </div>
      <UpdateSection status={update} client={client} />
      <div className="am-group am-actions">
        <button
          type="button"
          className="am-item"
          onClick={() => {
            onClose();
            page.ops.requestSwitchToHost();
          }}
        >
          <SwapIcon size={16} />
          <span>
            {t("menu.toHost")}
            <small className="block muted">{t("menu.toHostHint")}</small>
          </span>
        </button>
        <button
          type="button"
          className="am-item"
          aria-expanded={showShortcuts}
          onClick={() => setShowShortcuts((was) => !was)}
        >
          <KeyboardIcon size={16} />
          <span>
            {t("menu.shortcuts")}
            <small className="block muted">{t("menu.shortcutsHint")}</small>
          </span>
          <ChevronDownIcon size={14} className={showShortcuts ? "chevron open" : "chevron"} />
        </button>
        {showShortcuts && (
          <ul className="am-shortcuts">
            {shortcuts.map(([keys, text]) => (
              <li key={text}>
                <span className="keys">
                  {keys.map((k) => (
                    <kbd key={k}>{k}</kbd>
                  ))}
                </span>
                {t(text)}
              </li>
            ))}
          </ul>
        )}
      </div>
    </Popover>
  );
}

// A long path may wrap after any separator.
function breakablePath(path: string) {
  const parts: string[] = [];
  let from = 0;
  for (let i = 0; i < path.length; i++) {
    if (path[i] === "/" || path[i] === "\\") {
      parts.push(path.slice(from, i + 1));
      from = i + 1;
    }
  }
  parts.push(path.slice(from));
  return parts.map((part, i) => (
    <Fragment key={i}>
      {i > 0 && <wbr />}
      {part}
    </Fragment>
  ));
}

export function LanguageSwitch({ client }: { client: FrameClient }) {
  const lang = useLanguage();
  const choose = (code: Language) => {
    changeLanguage(code);
    void client.setLanguage(code).catch(() => {});
  };
  const label = "Language / 语言";
  return (
    <div className="segmented lang-switch" role="group" title={label} aria-label={label}>
      {(
        [
          ["zh", "中文"],
          ["en", "EN"],
        ] as const
      ).map(([code, text]) => (
        <button
          key={code}
          type="button"
          className={lang === code ? "active" : undefined}
          aria-pressed={lang === code}
          onClick={() => choose(code)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function CopyButton({ text }: { text: string }) {
  const t = useTranslate();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    if (!live.current) return;
    if (timer.current) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" className={copied ? "chip copy copied" : "chip copy"} onClick={() => void copy()}>
      {copied ? <CheckIcon size={13} /> : <CopyIcon size={13} />}
      {t(copied ? "menu.copied" : "menu.copy")}
    </button>
  );
}
