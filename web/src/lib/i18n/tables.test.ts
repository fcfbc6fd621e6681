import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zh } from "./zh";

// Groups in table order with their number of keys.
const groups: [string, number][] = [
  ["app", 1], ["common", 6], ["tabs", 5], ["window", 4], ["server", 13], ["menu", 12], ["shortcut", 5],
  ["update", 30], ["confirm", 7], ["connect", 12], ["devices", 12], ["preset", 10], ["codec", 3], ["grid", 3],
  ["quality", 23], ["session", 65], ["mouse", 11], ["scale", 6], ["scroll", 3], ["action", 10], ["audio", 3],
  ["sync", 8], ["mic", 15], ["privacy", 11], ["combo", 20], ["notice", 14], ["fileError", 10], ["problem", 25],
];

describe("text tables", () => {
  it("hold the same 347 keys in both languages, group by group in table order", () => {
    const keys = Object.keys(en);
    expect(keys).toHaveLength(347);
    expect(Object.keys(zh)).toEqual(keys);
    const counted: [string, number][] = [];
    for (const key of keys) {
      const group = key.slice(0, key.indexOf("."));
      const last = counted[counted.length - 1];
      if (last && last[0] === group) last[1]++;
      else counted.push([group, 1]);
    }
    expect(counted).toEqual(groups);
  });

  it("use well-formed keys and placeholders, the same in both languages", () => {
    const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [key, entry] of Object.entries(en)) {
      expect(key).toMatch(/^[a-z][a-zA-Z]*(\.[a-zA-Z][a-zA-Z0-9]*)+$/);
      const other = zh[key as keyof typeof zh];
      if (typeof entry === "string" && typeof other === "string") {
        expect(placeholders(other), key).toEqual(placeholders(entry));
      }
    }
  });
});
