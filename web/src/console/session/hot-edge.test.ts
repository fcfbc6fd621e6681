import { describe, expect, it } from "vitest";
import { afterLeave, afterPointer } from "./hot-edge";

// A toolbar 200 px from each side of a 1000 px window, 46 px high.
const bar = { left: 200, right: 800, bottom: 46 };
const at = (x: number, y: number, buttons = 0, type = "pointermove") => ({ type, x, y, buttons });

describe("hot edge", () => {
  it.each([
    // revealed before, pointer → revealed after
    [false, at(500, 6), true],
    [false, at(500, 7), false],
    [false, at(500, 3, 1), false],
    [false, at(500, 3, 1, "pointerdown"), true],
    [true, at(500, 300), false],
    [true, at(170, 70), true],
    [true, at(167, 70), false],
    [true, at(832, 78), true],
    [true, at(833, 78), false],
    [true, at(500, 79), false],
  ] as const)("revealed %s, pointer %j → %s", (before, p, after) => {
    expect(afterPointer(before, p, bar)).toBe(after);
  });

  it.each([
    [at(500, 48), true],
    [at(500, 49), false],
    [at(500, 10, 1), false],
  ] as const)("leaving the document at %j reveals: %s", (p, revealed) => {
    expect(afterLeave(p)).toBe(revealed);
  });
});
