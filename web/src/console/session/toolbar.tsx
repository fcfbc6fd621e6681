// The bar over a session's picture: what it is, how it goes, and a button
// per control, each opening its menu under it.
import type { ReactNode, RefObject } from "react";
import { useTranslate } from "../../lib/i18n";
import type { Codec } from "../../lib/media";
import { formatCode, sessionTitle, type Device } from "../connect/devices";
import {
  ClipboardIcon,
  FullscreenExitIcon,
  FullscreenIcon,
  KeyboardIcon,
  MicIcon,
  MicOffIcon,
  MonitorIcon,
  PowerIcon,
  ShieldOffIcon,
  ShieldOnIcon,
  SlidersIcon,
  SpeakerIcon,
  SpeakerOffIcon,
  ViewStyleIcon,
} from "../icons";
import { useStore, type AppStore } from "../store";
import { ClipboardMenu } from "./menus/clipboard-menu";
import { DisplayMenu } from "./menus/display-menu";
import { KeysMenu } from "./menus/keys-menu";
import type { MenuProps } from "./menus/menu-props";
import { MicMenu } from "./menus/mic-menu";
import { MouseMenu, MouseModeIcon } from "./menus/mouse-menu";
import { PrivacyMenu } from "./menus/privacy-menu";
import { QualityPanel } from "./menus/quality-panel";
import { ScaleMenu } from "./menus/scale-menu";
import { SessionSwitcher } from "./menus/session-switcher";
import { SoundMenu } from "./menus/sound-menu";
import { codecNames, rateText } from "./presets";
import type { RemoteSession } from "./remote-session";
import { statusLine } from "./text";

export type MenuName = "sessions" | "display" | "quality" | "keys" | "clipboard" | "audio" | "mic" | "privacy" | "mouse" | "scale";

export const SYNC_SHOWN_FROM_MS = 5;

/** The class of a round-trip time, from the figure shown. */
export function rttClass(shownMs: number): "good" | "ok" | "bad" {
  return shownMs < 60 ? "good" : shownMs < 150 ? "ok" : "bad";
}

export interface ToolbarProps {
  session: RemoteSession;
  store: AppStore<RemoteSession>;
  menu: MenuName | null;
  revealed: boolean;
  toolbarRef: RefObject<HTMLElement | null>;
  toggleMenu(name: MenuName): void;
  /** Closes the open menu; with `focus` the picture takes the keyboard. */
  closeMenu(focus: boolean): void;
  typeClipboard(): void;
  toast(text: string): void;
  toggleFullscreen(): void;
  disconnect(): void;
}

export function Toolbar(p: ToolbarProps) {
  const t = useTranslate();
  const { session, store, menu } = p;
  const immersive = useStore(store, (s) => s.immersive);
  const several = useStore(store, (s) => s.sessions.length > 1);
  const devices = useStore(store, (s) => s.devices) as readonly Device[];
  const picture = session.picture;
  const menuProps: MenuProps = {
    session,
    store,
    onClose: () => p.closeMenu(true),
    done: () => p.closeMenu(true),
    toast: p.toast,
  };

  const anchor = (name: MenuName, button: ReactNode, content: ReactNode) => (
    <span className="menu-anchor" key={name}>
      {button}
      {menu === name && content}
    </span>
  );
  const tool = (name: MenuName, title: string, icon: ReactNode, o: { on?: boolean; dot?: "dot" | "warn" | null; label?: string } = {}) => (
    <button
      type="button"
      className={`tool${o.on || menu === name ? " on" : ""}${o.label ? " labelled" : ""}`}
      title={title}
      aria-expanded={menu === name}
      onClick={() => p.toggleMenu(name)}
    >
      {icon}
      {o.label && <span>{o.label}</span>}
      {o.dot && <span className={o.dot === "warn" ? "mark-dot warn" : "mark-dot"} />}
    </button>
  );

  const title = sessionTitle(session, devices);
  const switcher = immersive && several;
  const allShown = picture.allDisplays && picture.streamCount > 1;
  const soundDot = session.audioEnabled && session.audioError !== null ? "warn" : session.audioEnabled && session.avSync ? "dot" : null;
  const micShown = session.micState !== null && session.micState !== "unsupported";
  const micDot =
    session.micError !== null || (session.micEnabled && session.micState !== "ready") ? "warn" : session.micLive ? "dot" : null;
  const privacy = session.privacyState;
  const privacyOn = privacy === "on" || privacy === "starting";
  const mouseShown = session.hostPlatform !== "android" && session.hostPlatform !== "ios";
  const mode = session.mouseMode;

  return (
    <>
      {immersive && <div className="hot-edge" />}
      <header
        ref={p.toolbarRef as RefObject<HTMLElement>}
        className={`toolbar${p.revealed ? " revealed" : ""}${menu ? " menu-open" : ""}`}
      >
        <div className="toolbar-title">
          {switcher ? (
            anchor(
              "sessions",
              <button type="button" className="session-name switch-session" title={t("session.switchSession")} onClick={() => p.toggleMenu("sessions")}>
                <span className={`dot ${session.state}`} />
                <span className="ellipsis">{title}</span>
              </button>,
              <SessionSwitcher {...menuProps} />,
            )
          ) : (
            <span className="session-name">
              <span className={`dot ${session.state}`} />
              <span className="ellipsis">{title}</span>
            </span>
          )}
          <span
            className="session-code mono"
            title={session.safety ? `${t("session.safety", { code: session.safety })} · ${t("session.safetyHint")}` : undefined}
          >
            {formatCode(session.code)}
          </span>
          <Figures session={session} />
          <EncoderTag session={session} />
        </div>
        <div className="toolbar-buttons">
          {picture.displays.length > 1 &&
            anchor(
              "display",
              tool("display", t("session.switchDisplay"), <MonitorIcon />, {
                label: allShown ? t("session.allDisplays") : t("session.display", { n: picture.currentDisplay + 1 }),
              }),
              <DisplayMenu {...menuProps} />,
            )}
          {anchor("quality", tool("quality", t("session.quality"), <SlidersIcon />, { label: t("session.quality") }), <QualityPanel {...menuProps} />)}
          {anchor("keys", tool("keys", t("session.shortcuts"), <KeyboardIcon />), <KeysMenu {...menuProps} />)}
          {anchor(
            "clipboard",
            tool("clipboard", t("session.clipboard"), <ClipboardIcon />, { dot: session.clipboardSync ? "dot" : null }),
            <ClipboardMenu {...menuProps} typeClipboard={p.typeClipboard} />,
          )}
          {anchor(
            "audio",
            tool("audio", t(session.audioEnabled ? "session.sound" : "session.soundMuted"), session.audioEnabled ? <SpeakerIcon /> : <SpeakerOffIcon />, {
              dot: soundDot,
            }),
            <SoundMenu {...menuProps} />,
          )}
          {micShown &&
            anchor(
              "mic",
              tool("mic", t(session.micLive ? "session.micOn" : "session.mic"), session.micEnabled ? <MicIcon /> : <MicOffIcon />, { dot: micDot }),
              <MicMenu {...menuProps} />,
            )}
          {privacy !== null &&
            anchor(
              "privacy",
              tool("privacy", t(privacyOn ? "session.privacyOn" : "session.privacy"), privacyOn ? <ShieldOnIcon /> : <ShieldOffIcon />, {
                on: privacyOn,
                dot: privacy === "failed" ? "warn" : privacy === "on" ? "dot" : null,
              }),
              <PrivacyMenu {...menuProps} />,
            )}
          {mouseShown &&
            anchor(
              "mouse",
              tool("mouse", t("session.mouse", { mode: t(`mouse.${mode}`) }), <MouseModeIcon mode={mode} />, { on: mode === "game" }),
              <MouseMenu {...menuProps} />,
            )}
          {anchor(
            "scale",
            tool("scale", t("scale.title"), <ViewStyleIcon />, { on: picture.scaleMode === "native" }),
            <ScaleMenu {...menuProps} />,
          )}
          <button
            type="button"
            className={immersive ? "tool on" : "tool"}
            title={t(immersive ? "session.exitFullscreen" : "session.fullscreen")}
            onClick={p.toggleFullscreen}
          >
            {immersive ? <FullscreenExitIcon /> : <FullscreenIcon />}
          </button>
          <span className="tool-sep" />
          <button type="button" className="tool danger-tool" title={t("session.disconnect")} onClick={p.disconnect}>
            <PowerIcon />
          </button>
        </div>
      </header>
    </>
  );
}

/** The live figures, or the state line while not live. */
export function Figures({ session }: { session: RemoteSession }) {
  const t = useTranslate();
  if (session.state !== "live") return <span className="status-line">{statusLine(session)}</span>;
  const s = session.stats;
  const sized = s.width > 0 && s.height > 0;
  const rtt = s.rttMs === null ? null : Math.round(s.rttMs);
  const delay = session.syncStats.videoDelayMs;
  return (
    <span className="figures">
      <span className="fps">{Math.round(s.fps)} fps</span>
      <span className="rate">{rateText(s.kbps)}</span>
      <span className={rtt === null ? "rtt" : `rtt ${rttClass(rtt)}`}>{rtt ?? "—"} ms</span>
      {sized && (
        <span className="path" title={t("session.pathTitle")}>
          {t(s.direct ? "session.direct" : "session.relayed")}
        </span>
      )}
      {session.syncActive && delay >= SYNC_SHOWN_FROM_MS && (
        <span className="sync" title={t("session.syncTitle")}>
          {t("session.sync", { ms: Math.round(delay) })}
        </span>
      )}
      {sized && (
        <span className="size">
          {s.width}×{s.height}
        </span>
      )}
    </span>
  );
}

export function EncoderTag({ session }: { session: RemoteSession }) {
  const t = useTranslate();
  const e = session.encoder;
  if (session.state !== "live" || !e || typeof e.codec !== "string") return null;
  const hw = e.hardware === true;
  return (
    <span className={hw ? "encoder-tag hw" : "encoder-tag"} title={typeof e.name === "string" ? e.name : undefined}>
      {codecNames[e.codec as Codec] ?? e.codec} · {t(hw ? "session.hwEncoding" : "session.swEncoding")}
    </span>
  );
}
