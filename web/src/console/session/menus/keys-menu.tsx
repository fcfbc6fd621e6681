// Key combinations and phone actions that the local system would keep for
// itself, sent to the remote computer from a menu.
import { useTranslate } from "../../../lib/i18n";
import { Dropdown } from "../popover";
import { MenuItem, MenuSwitch, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export interface Combo {
  label: string;
  keys: readonly string[];
}

const windowsCombos: readonly Combo[] = [
  { label: "combo.winStart", keys: ["MetaLeft"] },
  { label: "combo.altTab", keys: ["AltLeft", "Tab"] },
  { label: "combo.winD", keys: ["MetaLeft", "KeyD"] },
  { label: "combo.winE", keys: ["MetaLeft", "KeyE"] },
  { label: "combo.winR", keys: ["MetaLeft", "KeyR"] },
  { label: "combo.taskManager", keys: ["ControlLeft", "ShiftLeft", "Escape"] },
  { label: "combo.altF4", keys: ["AltLeft", "F4"] },
  { label: "combo.printScreen", keys: ["PrintScreen"] },
];

const linuxCombos: readonly Combo[] = [
  { label: "combo.super", keys: ["MetaLeft"] },
  { label: "combo.altTab", keys: ["AltLeft", "Tab"] },
  { label: "combo.superD", keys: ["MetaLeft", "KeyD"] },
  { label: "combo.terminal", keys: ["ControlLeft", "AltLeft", "KeyT"] },
  { label: "combo.altF2", keys: ["AltLeft", "F2"] },
  { label: "combo.superL", keys: ["MetaLeft", "KeyL"] },
  { label: "combo.altF4", keys: ["AltLeft", "F4"] },
  { label: "combo.printScreen", keys: ["PrintScreen"] },
];

const macCombos: readonly Combo[] = [
  { label: "combo.cmdTab", keys: ["MetaLeft", "Tab"] },
  { label: "combo.spotlight", keys: ["MetaLeft", "Space"] },
  { label: "combo.missionControl", keys: ["ControlLeft", "ArrowUp"] },
  { label: "combo.forceQuit", keys: ["MetaLeft", "AltLeft", "Escape"] },
  { label: "combo.cmdQ", keys: ["MetaLeft", "KeyQ"] },
  { label: "combo.lockMac", keys: ["ControlLeft", "MetaLeft", "KeyQ"] },
  { label: "combo.screenshotMac", keys: ["MetaLeft", "ShiftLeft", "Digit5"] },
];

export const comboLists = { windows: windowsCombos, linux: linuxCombos, mac: macCombos } as const;

/** The list for a host: by its platform once known, else guessed from its OS text. */
export function comboListFor(platform: string | null, os: string): keyof typeof comboLists {
  if (platform === "mac" || platform === "linux" || platform === "windows") return platform;
  const text = os.trim().toLowerCase();
  if (text === "" || text.includes("windows")) return "windows";
  if (text.startsWith("macos")) return "mac";
  return "linux";
}

export function KeysMenu({ session, onClose, done }: MenuProps) {
  const t = useTranslate();
  const actions = session.hostActions;
  return (
    <Dropdown className="keys-menu" onClose={onClose}>
      {actions.length > 0
        ? actions.map((a) => (
            <MenuItem key={a} label={t(`action.${a}`)} onChoose={() => (session.sendSystem(a), done())} />
          ))
        : comboLists[comboListFor(session.hostPlatform, session.hostOs)].map((c) => (
            <MenuItem key={c.label} label={t(c.label)} onChoose={() => (session.sendCombo([...c.keys]), done())} />
          ))}
      {session.hostPlatform === "mac" && (
        <>
          <Separator />
          <MenuSwitch
            label={t("session.swapCtrlCommand")}
            checked={session.swapCtrlCommand}
            onChange={(on) => (session.setSwapCtrlCommand(on), done())}
          />
        </>
      )}
    </Dropdown>
  );
}
