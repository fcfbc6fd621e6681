// The remote computer's displays: one to show, or all side by side.
import { useTranslate } from "../../../lib/i18n";
import { Dropdown } from "../popover";
import { MenuItem, MenuSwitch, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export function DisplayMenu({ session, onClose, done }: MenuProps) {
  const t = useTranslate();
  const p = session.picture;
  const marked = (i: number) => (p.allDisplays ? p.shown.includes(i) : i === p.currentDisplay);
  const limit = p.displays.length > p.maxStreams;
  return (
    <Dropdown className="display-menu" onClose={onClose}>
      {p.displays.map((d, i) => (
        <MenuItem
          key={i}
          marked={marked(i)}
          label={
            <>
              {t("session.display", { n: i + 1 })}
              {d.primary && <span className="menu-tag">{t("session.primary")}</span>}
            </>
          }
          side={`${d.width}×${d.height}`}
          onChoose={() => (session.selectDisplay(i), done())}
        />
      ))}
      {session.canShowAll() && (
        <>
          <Separator />
          <MenuSwitch
            label={t("session.showAll")}
            lines={[t("session.showAllHint"), limit && t("session.showAllLimit", { n: p.maxStreams })]}
            checked={p.allDisplays}
            onChange={(on) => {
              session.setAllDisplays(on);
              session.input.focus();
            }}
          />
        </>
      )}
    </Dropdown>
  );
}
