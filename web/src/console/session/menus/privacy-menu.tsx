// The privacy screen: the remote screen blanked and its local input blocked.
import { translate, useTranslate } from "../../../lib/i18n";
import type { RemoteSession } from "../remote-session";
import { Dropdown } from "../popover";
import { MenuFooter, MenuSwitch, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

type PrivacySource = Pick<RemoteSession, "privacyState" | "privacyDetail" | "hostPlatform">;

export function privacyAvailable(state: string | null): boolean {
  return state !== "unavailable" && state !== "notAllowed";
}

export function privacyLine(s: PrivacySource): string {
  const mac = s.hostPlatform === "mac";
  switch (s.privacyState) {
    case "unavailable":
      return translate(mac ? "privacy.unavailableMac" : "privacy.unavailable");
    case "notAllowed":
      return translate("privacy.notAllowed");
    case "starting":
      return translate(mac ? "privacy.startingMac" : "privacy.starting");
    case "on":
      return translate("privacy.on");
    case "failed":
      return translate("privacy.failed", { detail: s.privacyDetail || "—" });
    default:
      return translate(mac ? "privacy.offMac" : "privacy.off");
  }
}

export function PrivacyMenu({ session, onClose }: MenuProps) {
  const t = useTranslate();
  const available = privacyAvailable(session.privacyState);
  const on = session.privacyState === "on" || session.privacyState === "starting";
  return (
    <Dropdown className="audio-menu" onClose={onClose}>
      <MenuSwitch
        label={t("privacy.toggle")}
        lines={[privacyLine(session)]}
        checked={on}
        disabled={!available}
        onChange={(v) => session.setPrivacy(v)}
      />
      {available && (
        <>
          <Separator />
          <MenuFooter>{t("privacy.note")}</MenuFooter>
        </>
      )}
    </Dropdown>
  );
}
