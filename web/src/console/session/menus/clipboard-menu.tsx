// Clipboard sharing, and typing this computer's clipboard where pasting fails.
import { useTranslate } from "../../../lib/i18n";
import { Dropdown } from "../popover";
import { MenuItem, MenuSwitch, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export function ClipboardMenu({ session, onClose, typeClipboard }: MenuProps & { typeClipboard(): void }) {
  const t = useTranslate();
  return (
    <Dropdown className="clipboard-menu" onClose={onClose}>
      <MenuSwitch
        label={t("session.clipSync")}
        lines={[t("session.clipSyncHint"), t("session.clipFilesHint")]}
        checked={session.clipboardSync}
        onChange={(on) => session.setClipboardSync(on)}
      />
      <Separator />
      <MenuItem label={t("session.clipType")} hint={t("session.clipTypeHint")} onChoose={typeClipboard} />
    </Dropdown>
  );
}
