// The quality button's panel: the session's preset, size cap, frame rate,
// bit-rate ceiling, adaptive switch and codec, each sent to the host as it
// changes, this computer's picture enhancement, and the host's encoder.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslate } from "../../../lib/i18n";
import type { Codec } from "../../../lib/media";
import { InfoIcon } from "../../icons";
import { useStore } from "../../store";
import type { Enhance } from "../../worker/messages";
import { Popover } from "../popover";
import {
  bitrateToSlider, codecNames, codecPreference, codecUsable, matchPreset, presets, presetSettings, rateText,
  sliderToBitrate, type QualitySettings,
} from "../presets";
import { MenuTitle } from "./menu-parts";
import type { MenuProps } from "./menu-props";

/** The bit rate is sent once the slider has rested this long. */
export const BITRATE_REST_MS = 250;

export const resolutionChoices: readonly { value: number; label: string | null }[] = [
  { value: 720, label: "720p" },
  { value: 1080, label: "1080p" },
  { value: 1440, label: "1440p" },
  { value: 2160, label: "4K" },
  { value: 0, label: null },
];
export const fpsChoices: readonly number[] = [15, 24, 30, 60, 90, 120];
export const enhanceLevels: readonly Enhance[] = ["off", "low", "medium", "high"];

function Choice(p: { label: ReactNode; marked: boolean; title?: string; disabled?: boolean; onChoose(): void }) {
  return (
    <button
      type="button"
      className={p.marked ? "active" : ""}
      aria-pressed={p.marked}
      title={p.title}
      disabled={p.disabled}
      onClick={p.onChoose}
    >
      {p.label}
    </button>
  );
}

/** A labelled row; a hint shows as an information icon and the label's tooltip. */
function Row(p: { label: string; hint?: string; htmlFor?: string; children: ReactNode }) {
  const head = (
    <>
      {p.label}
      {p.hint && <InfoIcon size={13} className="info-icon" />}
    </>
  );
  return (
    <div className="quality-row">
      {p.htmlFor ? (
        <label className="quality-label" htmlFor={p.htmlFor} title={p.hint}>
          {head}
        </label>
      ) : (
        <span className="quality-label" title={p.hint}>
          {head}
        </span>
      )}
      {p.children}
    </div>
  );
}

export function QualityPanel({ session, store, onClose }: MenuProps) {
  const t = useTranslate();
  const decoders = useStore(store, (s) => s.decoders);
  const enhance = useStore(store, (s) => s.enhance);
  const settings = session.settings;
  const change = (fields: Partial<QualitySettings>) => session.updateSettings({ ...session.settings, ...fields });

  // The slider shows the panel's own value, which follows the session's.
  const [kbps, setKbps] = useState(settings.bitrateKbps);
  useEffect(() => setKbps(settings.bitrateKbps), [settings.bitrateKbps]);
  const rest = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (rest.current !== null && clearTimeout(rest.current)), []);
  const slide = (position: number) => {
    const value = sliderToBitrate(position);
    setKbps(value);
    if (rest.current !== null) clearTimeout(rest.current);
    rest.current = setTimeout(() => {
      rest.current = null;
      if (value !== session.settings.bitrateKbps) change({ bitrateKbps: value });
    }, BITRATE_REST_MS);
  };

  const preset = matchPreset(settings);
  const encoder = session.encoder;
  const encoderCodec = typeof encoder?.codec === "string" && codecPreference.includes(encoder.codec as Codec) ? (encoder.codec as Codec) : null;
  const markedCodec = encoderCodec ?? settings.codec;
  const slider = useId();
  const adaptive = useId();
  const encoderText =
    encoder &&
    t("quality.encoder", {
      name: String(encoder.name ?? ""),
      kind: t(encoder.hardware === true ? "quality.hardware" : "quality.software"),
      size: `${Number(encoder.width ?? 0)}×${Number(encoder.height ?? 0)}`,
    });

  return (
    <Popover className="quality-panel" onClose={onClose}>
      <MenuTitle>{t("quality.title")}</MenuTitle>
      <div className="segmented" role="group" aria-label={t("quality.preset")}>
        {presets.map(({ id }) => (
          <Choice
            key={id}
            label={t(`preset.${id}`)}
            title={t(`preset.${id}.desc`)}
            marked={id === preset}
            onChoose={() => session.updateSettings(presetSettings(id, session.settings.codec))}
          />
        ))}
        {/* Marks settings that match no preset; there is nothing to choose. */}
        <Choice label={t("quality.custom")} marked={preset === null} disabled onChoose={() => {}} />
      </div>
      <Row label={t("quality.resolution")}>
        <div className="segmented" role="group" aria-label={t("quality.resolution")}>
          {resolutionChoices.map(({ value, label }) => (
            <Choice
              key={value}
              label={label ?? t("quality.native")}
              marked={settings.maxShort === value}
              onChoose={() => change({ maxShort: value })}
            />
          ))}
        </div>
      </Row>
      <Row label={t("quality.fps")}>
        <div className="segmented" role="group" aria-label={t("quality.fps")}>
          {fpsChoices.map((fps) => (
            <Choice key={fps} label={fps} marked={settings.fps === fps} onChoose={() => change({ fps })} />
          ))}
        </div>
      </Row>
      <Row label={t("quality.bitrate")} hint={`0.5 ~ 100 Mbps · ${t("quality.idleHint")}`} htmlFor={slider}>
        <div className="bitrate">
          <input
            id={slider}
            type="range"
            min={0}
            max={100}
            step={0.5}
            value={Math.round(bitrateToSlider(kbps) * 2) / 2}
            onChange={(e) => slide(Number(e.currentTarget.value))}
          />
          <span className="bitrate-value">{rateText(kbps)}</span>
        </div>
      </Row>
      <Row label={t("quality.adaptive")} hint={t("quality.adaptiveHint")} htmlFor={adaptive}>
        <button
          id={adaptive}
          type="button"
          role="switch"
          aria-checked={settings.adaptive}
          className={settings.adaptive ? "switch checked" : "switch"}
          onClick={() => change({ adaptive: !session.settings.adaptive })}
        />
      </Row>
      <Row label={t("quality.codec")}>
        <div className="segmented" role="group" aria-label={t("quality.codec")}>
          {codecPreference.map((codec) => {
            const usable = codecUsable(codec, decoders, session.hostCodecs);
            const title = usable
              ? t(`codec.hint.${codec}`)
              : t(decoders.includes(codec) ? "quality.noEncoder" : "quality.noDecoder");
            return (
              <Choice
                key={codec}
                label={codecNames[codec]}
                title={title}
                marked={codec === markedCodec}
                disabled={!usable}
                onChoose={() => change({ codec })}
              />
            );
          })}
        </div>
      </Row>
      <div className="menu-sep" role="separator" />
      <MenuTitle>{t("quality.local")}</MenuTitle>
      <Row label={t("quality.enhance")} hint={t("quality.enhance.hint")}>
        <div className="segmented" role="group" aria-label={t("quality.enhance")}>
          {enhanceLevels.map((level) => (
            <Choice
              key={level}
              label={t(`quality.enhance.${level}`)}
              marked={enhance === level}
              onChoose={() => store.setEnhance(level)}
            />
          ))}
        </div>
      </Row>
      {encoderText && (
        <div className="menu-foot quality-foot" title={encoderText}>
          {encoderText}
        </div>
      )}
    </Popover>
  );
}
