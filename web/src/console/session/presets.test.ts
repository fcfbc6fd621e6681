import { describe, expect, it } from "vitest";
import { bitrateToSlider, rateText, sliderToBitrate } from "./presets";

describe("the bit-rate scale", () => {
  it("runs from 500 kbps to 100 Mbps with the middle at 7.1 Mbps, clamped outside", () => {
    expect([0, 100, 50, -20, 140].map(sliderToBitrate)).toEqual([500, 100000, 7100, 500, 100000]);
    expect([500, 100000, 100, 10 ** 9].map(bitrateToSlider)).toEqual([0, 100, 0, 100]);
  });

  it("gives every step's value back at the step the slider shows for it", () => {
    for (let p = 0; p <= 100; p += 0.5) {
      const kbps = sliderToBitrate(p);
      const shown = Math.round(bitrateToSlider(kbps) * 2) / 2;
      expect(sliderToBitrate(shown), `step ${p}`).toBe(kbps);
    }
  });

  it("reads as people read rates", () => {
    expect([12000, 4000, 800, 1200, 16000].map(rateText)).toEqual(["12 Mbps", "4.0 Mbps", "800 kbps", "1.2 Mbps", "16 Mbps"]);
  });
});
