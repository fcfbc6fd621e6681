// The remote computer's displays: one to show, all side by side, or one in a
// window of its own.
import { useTranslate } from "../../../lib/i18n";
import { PopInIcon, PopOutIcon } from "../../icons";
import { Dropdown } from "../popover";
import { MenuFooter, MenuItem, MenuSwitch, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export function DisplayMenu({ session, onClose, done, toast }: MenuProps) {
  const t = useTranslate();
  const p = session.picture;
  const marked = (i: number) => (p.allDisplays ? p.shown.includes(i) : i === p.currentDisplay);
  const limit = p.displays.length > p.maxStreams;
  const inWindow = (i: number) => p.popoutOf(i) !== null;
  return (
    <Dropdown className="display-menu" onClose={onClose}>
      {p.displays.map((d, i) => {
        const popped = session.isPopped(i);
        return (
          <div key={i} className="menu-row">
            <MenuItem
              marked={marked(i)}
              label={
                <>
                  {t("session.display", { n: i + 1 })}
                  {d.primary && <span className="menu-tag">{t("session.primary")}</span>}
                </>
              }
              hint={inWindow(i) ? t("session.inWindow") : undefined}
              side={`${d.width}×${d.height}`}
              onChoose={() => {
                if (inWindow(i)) {
                  onClose("outside");
                  session.focusPopout(i);
                } else {
                  session.selectDisplay(i);
                  done();
                }
              }}
            />
            {popped ? (
              <button
                type="button"
                className="icon-button side-button"
                title={t("session.popIn")}
                aria-label={t("session.popIn")}
                onClick={() => {
                  session.dockDisplay(i);
                  done();
                }}
              >
                <PopInIcon size={16} />
              </button>
            ) : (
              session.canPopOut(i) && (
                <button
                  type="button"
                  className="icon-button side-button"
                  title={t("session.popOut")}
                  aria-label={t("session.popOut")}
                  onClick={() => {
                    onClose("outside");
                    if (!session.popOut(i)) toast(t("session.popOutFailed"));
                  }}
                >
                  <PopOutIcon size={16} />
                </button>
              )
            )}
          </div>
        );
      })}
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
      <MenuFooter>{t("session.popOutHint")}</MenuFooter>
    </Dropdown>
  );
}
