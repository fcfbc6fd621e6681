// The pages' texts in Simplified Chinese and English, looked up by key with
// named parameters, and the page's UI language. The program owns the
// language setting; the page only follows it and never stores it.
import { useSyncExternalStore } from "react";
import { en } from "./en";
import { zh } from "./zh";
import { plural } from "./types";
import type { Entry, Language, Params } from "./types";

export type { Language, Params } from "./types";
export { plural };

const tables: Record<Language, Readonly<Record<string, Entry>>> = { zh, en };
const listeners = new Set<() => void>();

/** "zh" for a tag that is "zh" alone or "zh" followed by "-", "_", "." or "@". */
export function languageOfTag(tag: string): Language {
  return /^zh(?:$|[-_.@])/i.test(tag.trim()) ? "zh" : "en";
}

function chooseAtLoad(): Language {
  const given = typeof window === "undefined" ? undefined : window.__QUILLET_LANG__;
  if (given === "zh" || given === "en") return given;
  const tag = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return languageOfTag(tag);
}

let current: Language = chooseAtLoad();
applyToDocument();

function applyToDocument(): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = current === "zh" ? "zh-CN" : "en";
  document.title = translate("app.title");
}

function render(text: string, params: Params): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

/** The current language's text for the key; the key itself when there is none. */
export function translate(key: string, params?: Params): string {
  const entry = tables[current][key];
  if (entry === undefined) return key;
  if (typeof entry === "function") return entry(params ?? {});
  return params === undefined ? entry : render(entry, params);
}

export function getLanguage(): Language {
  return current;
}

export function changeLanguage(lang: Language): void {
  if (lang === current) return;
  current = lang;
  applyToDocument();
  for (const listener of [...listeners]) listener();
}

export function onLanguageChange(listener: () => void): () => void {
  // A function added twice is still called once per change and removed once.
  const wrapped = () => listener();
  listeners.add(wrapped);
  return () => {
    listeners.delete(wrapped);
  };
}

export function useLanguage(): Language {
  return useSyncExternalStore(onLanguageChange, getLanguage, getLanguage);
}

export function useTranslate(): typeof translate {
  useLanguage();
  return translate;
}
