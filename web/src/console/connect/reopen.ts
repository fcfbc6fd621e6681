// The open connections outlive a reload of the page: the window loads the
// page again when the web engine's page process died, and its sessions then
// come back by their codes as after a lost console link. The codes live in
// the page's session storage, which the engine keeps outside that process
// and drops with the window.
export const OPEN_KEY = "quillet.openSessions";
const OPEN_LIMIT = 32;

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

interface Watched {
  get(): { sessions: readonly { code: string; state: string }[] };
  subscribe(listener: () => void): () => void;
}

/** The codes a page that went before this one had open, oldest tab first. */
export function rememberedCodes(storage: Storage | null): string[] {
  let value: unknown;
  try {
    value = JSON.parse(storage?.getItem(OPEN_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const codes = value.filter((c): c is string => typeof c === "string" && /^\d{1,16}$/.test(c));
  return [...new Set(codes)].slice(0, OPEN_LIMIT);
}

/** Keeps the open sessions' codes in `storage` as the store changes. */
export function rememberOpenSessions(store: Watched, storage: Storage | null): () => void {
  let last: string | null = null;
  const save = () => {
    const text = JSON.stringify(store.get().sessions.filter((s) => s.state !== "closed").map((s) => s.code));
    if (text === last) return;
    last = text;
    try {
      storage?.setItem(OPEN_KEY, text);
    } catch {
      // a page that can't keep them starts empty after a reload
    }
  };
  save();
  return store.subscribe(save);
}

export function pageSessionStorage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}
