// The saved devices: the record the shell stores for every computer this
// console connected to, and the pure rules that merge, rename, forget and
// find them.
import type { MouseMode } from "../input/input-capture";
import type { QualitySettings } from "../session/presets";

export interface Device {
  code: string;
  alias: string | null;
  name: string;
  os: string;
  /** The last session's resume token: 16 numbers. */
  resume: number[] | null;
  lastUsed: number;
  quality: QualitySettings | null;
  mouse: MouseMode | null;
  swapCtrlCommand: boolean;
  hostKey: string | null;
}

/** What a successful connection tells about its device. */
export interface Connected {
  code: string;
  name?: string;
  os?: string;
  resume?: number[] | null;
  quality?: QualitySettings | null;
  mouse?: MouseMode | null;
  swapCtrlCommand?: boolean;
  hostKey?: string | null;
}

export const DEVICE_LIMIT = 50;

export function formatCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function deviceName(d: Pick<Device, "alias" | "name" | "code">): string {
  return d.alias?.trim() || d.name?.trim() || formatCode(d.code);
}

export function sessionTitle(s: { code: string; hostName: string }, devices: readonly Device[]): string {
  const alias = devices.find((d) => d.code === s.code)?.alias;
  return alias || s.hostName || formatCode(s.code);
}

function sortAndCut(list: Device[]): Device[] {
  return list.sort((a, b) => b.lastUsed - a.lastUsed).slice(0, DEVICE_LIMIT);
}

export function rememberDevice(list: readonly Device[], rec: Connected, now: number): Device[] {
  const old = list.find((d) => d.code === rec.code);
  const text = (v: string | undefined, was: string | undefined) => v?.trim() || was || "";
  const merged: Device = {
    code: rec.code,
    alias: old?.alias ?? null,
    name: text(rec.name, old?.name),
    os: text(rec.os, old?.os),
    resume: rec.resume ?? old?.resume ?? null,
    lastUsed: now,
    quality: rec.quality ?? old?.quality ?? null,
    mouse: rec.mouse ?? old?.mouse ?? null,
    swapCtrlCommand: rec.swapCtrlCommand ?? old?.swapCtrlCommand ?? false,
    hostKey: rec.hostKey ?? old?.hostKey ?? null,
  };
  return sortAndCut([merged, ...list.filter((d) => d.code !== rec.code)]);
}

export function patchDevice(list: readonly Device[], code: string, fields: Partial<Device>): readonly Device[] {
  if (!list.some((d) => d.code === code)) return list;
  return list.map((d) => (d.code === code ? { ...d, ...fields } : d));
}

export function renameDevice(list: readonly Device[], code: string, text: string): readonly Device[] {
  const d = list.find((x) => x.code === code);
  if (!d) return list;
  const t = text.trim();
  return patchDevice(list, code, { alias: t && t !== d.name ? t : null });
}

export function forgetDevice(list: readonly Device[], code: string): Device[] {
  return list.filter((d) => d.code !== code);
}

export function restoreDevice(list: readonly Device[], rec: Device): Device[] {
  return sortAndCut([...list.filter((d) => d.code !== rec.code), rec]);
}

export function deviceMatches(d: Device, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  if (deviceName(d).toLowerCase().includes(q) || (d.name ?? "").toLowerCase().includes(q)) return true;
  const digits = q.replace(/\s+/g, "");
  return /^\d+$/.test(digits) && d.code.includes(digits);
}

export function lastUsedText(time: number | null | undefined, now: number, language: string): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return "";
  const locale = language === "zh" ? "zh-CN" : "en";
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  const s = Math.max(0, (now - time) / 1000);
  if (s < 60) return rtf.format(0, "second");
  if (s < 3600) return rtf.format(-Math.floor(s / 60), "minute");
  if (s < 86400) return rtf.format(-Math.floor(s / 3600), "hour");
  if (s < 2592000) return rtf.format(-Math.floor(s / 86400), "day");
  return new Date(time).toLocaleDateString(locale);
}

// A stored list is outside input: keep only records that have a code, with
// every field of its type.
export function readDevices(raw: readonly unknown[]): Device[] {
  const out: Device[] = [];
  for (const r of raw) {
    if (!r || typeof r !== "object") continue;
    const o = r as Record<string, unknown>;
    if (typeof o.code !== "string" || !/^\d{6}$/.test(o.code)) continue;
    const str = (v: unknown) => (typeof v === "string" ? v : null);
    const resume = Array.isArray(o.resume) && o.resume.length === 16 && o.resume.every((n) => typeof n === "number") ? (o.resume as number[]) : null;
    const mouse = o.mouse === "auto" || o.mouse === "desktop" || o.mouse === "game" ? o.mouse : null;
    out.push({
      code: o.code,
      alias: str(o.alias),
      name: str(o.name) ?? "",
      os: str(o.os) ?? "",
      resume,
      lastUsed: typeof o.lastUsed === "number" && Number.isFinite(o.lastUsed) ? o.lastUsed : 0,
      quality: o.quality && typeof o.quality === "object" ? (o.quality as QualitySettings) : null,
      mouse,
      swapCtrlCommand: o.swapCtrlCommand === true,
      hostKey: str(o.hostKey),
    });
  }
  return out;
}
