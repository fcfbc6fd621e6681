import { describe, expect, it } from "vitest";
import { OPEN_KEY, rememberedCodes, rememberOpenSessions } from "./reopen";

function memory(initial: string | null = null) {
  const data = new Map<string, string>();
  if (initial !== null) data.set(OPEN_KEY, initial);
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

function watched() {
  let sessions: { code: string; state: string }[] = [];
  const listeners = new Set<() => void>();
  return {
    get: () => ({ sessions }),
    subscribe: (l: () => void) => (listeners.add(l), () => void listeners.delete(l)),
    set(next: typeof sessions) {
      sessions = next;
      for (const l of listeners) l();
    },
  };
}

describe("the open sessions across a reload", () => {
  it("reads only a list of codes, each once", () => {
    const cases: [string | null, string[]][] = [
      [null, []],
      ["not json", []],
      ['{"code":"123456"}', []],
      ['["123456", 42, "12a456", "", "654321", "123456"]', ["123456", "654321"]],
    ];
    for (const [stored, codes] of cases) expect(rememberedCodes(memory(stored)), String(stored)).toEqual(codes);
    expect(rememberedCodes(null)).toEqual([]);
    const many = JSON.stringify(Array.from({ length: 100 }, (_, i) => String(100000 + i)));
    expect(rememberedCodes(memory(many))).toHaveLength(32);
  });

  it("keeps the codes of the tabs not closed, and a failing storage changes nothing", () => {
    const store = watched();
    const storage = memory();
    const stop = rememberOpenSessions(store, storage);
    expect(storage.data.get(OPEN_KEY)).toBe("[]");
    store.set([{ code: "111111", state: "live" }, { code: "222222", state: "closed" }, { code: "333333", state: "reconnecting" }]);
    expect(rememberedCodes(storage)).toEqual(["111111", "333333"]);
    stop();
    store.set([]);
    expect(rememberedCodes(storage)).toEqual(["111111", "333333"]);
    const failing = { getItem: () => null, setItem: () => { throw new Error("full"); } };
    expect(() => rememberOpenSessions(store, failing)).not.toThrow();
  });
});
