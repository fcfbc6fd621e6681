// Fitted or actual size with its zoom steps, and how a larger picture scrolls.
import { useTranslate } from "../../../lib/i18n";
import { useStore, type ScrollStyle } from "../../store";
import { ZOOM_STEPS } from "../picture";
import { Dropdown } from "../popover";
import { MenuItem, MenuTitle, Separator } from "./menu-parts";
import type { MenuProps } from "./menu-props";

const scrollStyles: readonly ScrollStyle[] = ["auto", "bar", "edge"];

export function ScaleMenu({ session, store, onClose, done }: MenuProps) {
  const t = useTranslate();
  const scrollStyle = useStore(store, (s) => s.scrollStyle);
  const { scaleMode, zoom } = session.picture;
  const native = scaleMode === "native";
  // A zoomed picture always scrolls with scroll bars.
  const zoomed = native && zoom > 1;
  return (
    <Dropdown className="scale-menu" onClose={onClose}>
      <MenuItem label={t("scale.fit")} marked={scaleMode === "fit"} onChoose={() => (session.setScaleMode("fit"), done())} />
      <MenuItem
        label={t("scale.native")}
        marked={native && zoom === 1}
        onChoose={() => (session.setScaleMode("native"), done())}
      />
      <Separator />
      {ZOOM_STEPS.map((z) => (
        <MenuItem
          key={z}
          label={t("scale.zoomPercent", { n: Math.round(z * 100) })}
          marked={native && zoom === z}
          onChoose={() => (session.setScaleMode("native", z), done())}
        />
      ))}
      <Separator />
      <MenuTitle>{t("scale.scrollStyle")}</MenuTitle>
      {scrollStyles.map((s) => (
        <MenuItem
          key={s}
          label={t(`scroll.${s}`)}
          marked={scrollStyle === s}
          disabled={zoomed}
          {...(zoomed ? { title: t("scale.zoomScrollbar") } : {})}
          onChoose={() => (store.setScrollStyle(s), done())}
        />
      ))}
    </Dropdown>
  );
}
