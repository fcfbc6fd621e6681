// The quality button's panel: the presets, keeping the session's codec.
import { useTranslate } from "../../../lib/i18n";
import { PresetChoice } from "../../connect/preset-choice";
import { useStore } from "../../store";
import { Popover } from "../popover";
import { matchPreset, presetSettings } from "../presets";
import { MenuTitle } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export function QualityMenu({ session, store, onClose }: MenuProps) {
  const t = useTranslate();
  const decoders = useStore(store, (s) => s.decoders);
  const settings = session.settings;
  return (
    <Popover className="quality-panel" onClose={onClose}>
      <MenuTitle>{t("quality.title")}</MenuTitle>
      <PresetChoice
        value={matchPreset(settings) ?? ""}
        decoders={decoders}
        onChange={(id) => session.updateSettings(presetSettings(id, settings.codec))}
      />
    </Popover>
  );
}
