// The remote sound: playing it, and holding back sound or picture so they meet.
import { translate, useTranslate } from "../../../lib/i18n";
import type { RemoteSession } from "../remote-session";
import { Dropdown } from "../popover";
import { MenuSwitch } from "./menu-parts";
import type { MenuProps } from "./menu-props";

type SoundSource = Pick<RemoteSession, "audioEnabled" | "audioError" | "audioStats" | "avSync" | "syncStats">;

export function soundLine(s: SoundSource): string {
  if (!s.audioEnabled) return translate("audio.muted");
  if (s.audioError !== null) return translate("notice.audioFailed", { detail: s.audioError });
  const stats = s.audioStats;
  if (stats) return translate("audio.jitter", { ms: Math.round(stats.targetMs) });
  return translate("audio.remote");
}

export function syncLine(s: SoundSource): string {
  if (!s.audioEnabled) return translate("sync.needSound");
  const { skewMs, extraMs, videoDelayMs } = s.syncStats;
  if (skewMs === null) return translate("sync.waiting");
  const k = Math.round(skewMs);
  if (!s.avSync) return k >= 0 ? translate("sync.audioLate", { ms: k }) : translate("sync.videoLate", { ms: -k });
  const before = k >= 0 ? translate("sync.wasAudioLate", { ms: k }) : translate("sync.wasVideoLate", { ms: -k });
  return extraMs > 0
    ? translate("sync.audioDelayed", { ms: Math.round(extraMs), before })
    : translate("sync.videoDelayed", { ms: Math.round(videoDelayMs), before });
}

export function SoundMenu({ session, onClose }: MenuProps) {
  const t = useTranslate();
  return (
    <Dropdown className="audio-menu" onClose={onClose}>
      <MenuSwitch
        label={t("session.playSound")}
        lines={[soundLine(session)]}
        checked={session.audioEnabled}
        onChange={(on) => session.setAudioEnabled(on)}
      />
      <MenuSwitch
        label={t("session.avSync")}
        lines={[t("session.avSyncHint"), syncLine(session)]}
        checked={session.avSync}
        disabled={!session.audioEnabled}
        onChange={(on) => session.setAvSync(on)}
      />
    </Dropdown>
  );
}
