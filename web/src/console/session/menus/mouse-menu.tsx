// How the mouse drives the remote pointer, and the pointer drawn here.
import { useTranslate } from "../../../lib/i18n";
import { GamepadIcon, MouseIcon, PointerIcon } from "../../icons";
import type { MouseMode } from "../../input/input-capture";
import { useStore } from "../../store";
import { Dropdown } from "../popover";
import { MenuFooter, MenuItem, MenuSwitch, MenuTitle, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export const mouseModes: readonly MouseMode[] = ["auto", "desktop", "game"];

export function MouseModeIcon({ mode }: { mode: MouseMode }) {
  return mode === "game" ? <GamepadIcon /> : mode === "desktop" ? <PointerIcon /> : <MouseIcon />;
}

export function MouseMenu({ session, store, onClose, done }: MenuProps) {
  const t = useTranslate();
  const localCursor = useStore(store, (s) => s.localCursor);
  const game = session.mouseMode === "game";
  return (
    <Dropdown className="mouse-menu" onClose={onClose}>
      <MenuTitle>{t("mouse.title")}</MenuTitle>
      {mouseModes.map((m) => (
        <MenuItem
          key={m}
          icon={<MouseModeIcon mode={m} />}
          label={t(`mouse.${m}`)}
          hint={t(`mouse.${m}.hint`)}
          marked={session.mouseMode === m}
          onChoose={() => (session.setMouseMode(m), done())}
        />
      ))}
      <Separator />
      <MenuSwitch
        label={t("mouse.localCursor")}
        lines={[t(game ? "mouse.localCursor.game" : "mouse.localCursor.hint")]}
        checked={localCursor}
        disabled={game}
        onChange={(on) => store.setLocalCursor(on)}
      />
      <Separator />
      <MenuFooter>{t("mouse.footer")}</MenuFooter>
    </Dropdown>
  );
}
