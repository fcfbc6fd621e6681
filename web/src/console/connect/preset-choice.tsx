// The quality preset choice: one button per preset, and under them the chosen
// one's description with the codec this page prefers.
import { useTranslate } from "../../lib/i18n";
import { codecNames, preferredCodec, presets } from "../session/presets";
import type { Codec } from "../../lib/media";

export function PresetChoice(p: { value: string; decoders: readonly Codec[]; disabled?: boolean; onChange(id: string): void }) {
  const t = useTranslate();
  return (
    <div className="preset-choice">
      <div className="segmented" role="group" aria-label={t("connect.quality")}>
        {presets.map(({ id }) => (
          <button
            key={id}
            type="button"
            className={id === p.value ? "active" : ""}
            aria-pressed={id === p.value}
            title={t(`preset.${id}.desc`)}
            disabled={p.disabled}
            onClick={() => p.onChange(id)}
          >
            {t(`preset.${id}`)}
          </button>
        ))}
      </div>
      {/* Settings that match no preset have nothing to describe. */}
      {presets.some(({ id }) => id === p.value) && (
        <div className="preset-desc">
          {t(`preset.${p.value}.desc`)}
          {" · "}
          {t("connect.prefer", { codec: codecNames[preferredCodec(p.decoders)] })}
        </div>
      )}
    </div>
  );
}
