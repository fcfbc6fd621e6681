// Quality presets and the codec choices shared by the connect form, the
// quality panel and the session.
import type { Codec } from "../../lib/media";

export interface QualitySettings {
  fps: number;
  bitrateKbps: number;
  /** Cap on the shorter side of the streamed picture; 0 is no cap. */
  maxShort: number;
  adaptive: boolean;
  codec: Codec;
}

export type PresetId = "saver" | "balanced" | "smooth" | "hd" | "native";
type PresetValues = Omit<QualitySettings, "codec">;

export const presets: readonly { id: PresetId; values: PresetValues }[] = [
  { id: "saver", values: { fps: 24, bitrateKbps: 1200, maxShort: 720, adaptive: true } },
  { id: "balanced", values: { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true } },
  { id: "smooth", values: { fps: 60, bitrateKbps: 8000, maxShort: 1080, adaptive: true } },
  { id: "hd", values: { fps: 60, bitrateKbps: 16000, maxShort: 1440, adaptive: true } },
  { id: "native", values: { fps: 60, bitrateKbps: 30000, maxShort: 0, adaptive: true } },
];

export const defaultPreset: PresetId = "balanced";

/** The preset's values with `codec`; an unknown id takes "balanced". */
export function presetSettings(id: string, codec: Codec): QualitySettings {
  const preset = presets.find((p) => p.id === id) ?? presets.find((p) => p.id === defaultPreset)!;
  return { ...preset.values, codec };
}

/** The first preset with the same fps, bit rate and size cap; null for custom settings. */
export function matchPreset(s: Pick<QualitySettings, "fps" | "bitrateKbps" | "maxShort">): PresetId | null {
  const p = presets.find(
    ({ values: v }) => v.fps === s.fps && v.bitrateKbps === s.bitrateKbps && v.maxShort === s.maxShort,
  );
  return p ? p.id : null;
}

export const codecPreference: readonly Codec[] = ["av1", "h265", "h264"];

export const codecNames: Readonly<Record<Codec, string>> = { h264: "H.264", h265: "H.265 / HEVC", av1: "AV1" };

/** H.264 always; another codec when this page decodes it and the host (if known) encodes it. */
export function codecUsable(codec: Codec, decoders: readonly Codec[], hostCodecs?: readonly Codec[] | null): boolean {
  if (codec === "h264") return true;
  return decoders.includes(codec) && (!hostCodecs || hostCodecs.includes(codec));
}

export function preferredCodec(decoders: readonly Codec[], hostCodecs?: readonly Codec[] | null): Codec {
  return codecPreference.find((c) => codecUsable(c, decoders, hostCodecs)) ?? "h264";
}

/** What the platform's video decoder says about one configuration. */
export type SupportQuery = (config: {
  codec: string;
  codedWidth: number;
  codedHeight: number;
  optimizeForLatency: boolean;
  hardwareAcceleration: "no-preference" | "prefer-hardware";
}) => Promise<{ supported?: boolean }>;

const probes: readonly [Codec, string, "no-preference" | "prefer-hardware"][] = [
  ["h264", "avc1.640033", "no-preference"],
  ["h265", "hvc1.1.6.L153.B0", "prefer-hardware"],
  ["av1", "av01.0.13M.08", "prefer-hardware"],
];

/** The codecs this page decodes, in probe order, H.264 first when missing. */
export async function probeCodecs(query: SupportQuery): Promise<Codec[]> {
  const found: Codec[] = [];
  for (const [codec, codecString, hardwareAcceleration] of probes) {
    try {
      const r = await query({ codec: codecString, codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, hardwareAcceleration });
      if (r.supported) found.push(codec);
    } catch {
      // counts as unsupported
    }
  }
  return found.includes("h264") ? found : ["h264", ...found];
}

let probed: Promise<Codec[]> | null = null;

/** The page's decoders, asked once per page. */
export function probeDecoders(): Promise<Codec[]> {
  probed ??= probeCodecs((config) =>
    typeof VideoDecoder === "undefined" ? Promise.resolve({ supported: false }) : VideoDecoder.isConfigSupported(config),
  );
  return probed;
}

export const MIN_KBPS = 500;
export const MAX_KBPS = 100000;

/** The bit-rate slider's position (0..100, logarithmic) of a rate in kbps. */
export function bitrateToSlider(kbps: number): number {
  const p = (Math.log(kbps / MIN_KBPS) / Math.log(MAX_KBPS / MIN_KBPS)) * 100;
  return Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0));
}

/** The rate in kbps at a slider position, rounded to a figure people read. */
export function sliderToBitrate(position: number): number {
  const p = Math.min(100, Math.max(0, Number.isFinite(position) ? position : 0));
  const kbps = MIN_KBPS * (MAX_KBPS / MIN_KBPS) ** (p / 100);
  const step = kbps >= 10000 ? 1000 : 100;
  return Math.round(kbps / step) * step;
}

/** A bit rate as people read it: "800 kbps", "4.0 Mbps", "16 Mbps". */
export function rateText(kbps: number): string {
  if (kbps < 1000) return `${Math.round(kbps)} kbps`;
  return `${(kbps / 1000).toFixed(kbps < 10000 ? 1 : 0)} Mbps`;
}
