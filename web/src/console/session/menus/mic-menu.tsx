// This computer's microphone, played through a device on the remote computer.
import { translate, useTranslate } from "../../../lib/i18n";
import type { RemoteSession } from "../remote-session";
import { Dropdown } from "../popover";
import { MenuSwitch } from "./menu-parts";
import type { MenuProps } from "./menu-props";

type MicSource = Pick<RemoteSession, "micError" | "micState" | "micDetail" | "micLive" | "hostPlatform">;

export function micDeviceName(platform: string | null): string {
  return platform === "windows" ? "Steam Streaming Microphone" : "Quillet Microphone";
}

export function micLine(s: MicSource): string {
  if (s.micError !== null) return translate(`mic.local.${s.micError}`);
  const device = micDeviceName(s.hostPlatform);
  const detail = s.micDetail || "—";
  switch (s.micState) {
    case "noDevice":
      return translate("mic.noDevice");
    case "steamMissing":
      return translate("mic.steamMissing");
    case "preparing":
      return translate(s.hostPlatform === "windows" ? "mic.preparingSteam" : "mic.preparing");
    case "setupFailed":
      return translate("mic.setupFailed", { detail });
    case "busy":
      return translate("mic.busy");
    case "failed":
      return translate("mic.failed", { device, detail });
  }
  const line = translate(s.micLive ? "mic.live" : "mic.ready", { device });
  return s.hostPlatform === "mac" ? `${line} ${translate("mic.macPermission")}` : line;
}

export function MicMenu({ session, onClose }: MenuProps) {
  const t = useTranslate();
  return (
    <Dropdown className="audio-menu" onClose={onClose}>
      <MenuSwitch
        label={t("mic.send")}
        lines={[micLine(session)]}
        checked={session.micEnabled}
        onChange={(on) => session.setMicEnabled(on)}
      />
    </Dropdown>
  );
}
