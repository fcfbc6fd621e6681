import { describe, expect, it } from "vitest";
import { backspace, fillCode, pairingDigits, validCode } from "./code-entry";

const empty = ["", "", "", "", "", ""];
const full = [..."123456"];

describe("code entry", () => {
  it.each([
    ["123456", true],
    ["012345", false],
    ["12345", false],
    ["000000", false],
  ])("%s is valid: %s", (code, want) => {
    expect(validCode([...code])).toBe(want);
  });

  it.each([
    ["a twelve-digit paste", empty, 0, "123456654321", "123456", "654321", 5],
    ["a code with a blank", empty, 0, "123 456", "123456", undefined, 5],
    ["eight digits", empty, 0, "12345678", "123456", undefined, 5],
    ["a digit over the 4th of a full row", full, 3, "9", "123956", undefined, 4],
    ["two digits from the 2nd box", empty, 1, "78", "_78___", undefined, 3],
    ["twelve digits from the 2nd box", empty, 1, "123456654321", "_12345", undefined, 5],
  ])("fills %s", (_name, digits, from, text, code, pairing, focus) => {
    const got = fillCode(digits, from, text)!;
    expect(got.digits.map((d) => d || "_").join("")).toBe(code);
    expect(got.pairing).toBe(pairing);
    expect(got.focus).toBe(focus);
  });

  it("ignores a text without digits, and keeps the pairing field to six digits", () => {
    expect(fillCode(full, 0, "abc -")).toBeNull();
    expect(pairingDigits("123 4567")).toBe("123456");
  });

  it("Backspace empties the box, or from an empty box the one before it", () => {
    expect(backspace([..."12"], 1)).toEqual({ digits: ["1", ""], focus: 1 });
    expect(backspace(["1", "2", "", "", "", ""], 2)).toEqual({ digits: ["1", "", "", "", "", ""], focus: 1 });
    expect(backspace(empty, 0)).toEqual({ digits: empty, focus: 0 });
  });
});
