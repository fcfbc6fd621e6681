import { afterEach, describe, expect, it } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import { AttemptGate } from "./attempt-gate";
import { codecUsable, matchPreset, preferredCodec, presetSettings, probeCodecs, rateText } from "./presets";
import { errorText, noticeText, problemText, statusLine, toProblem, updateProblemText } from "./text";

afterEach(() => changeLanguage("en"));

describe("presets", () => {
  it("gives a preset's values with the codec, balanced for an unknown id", () => {
    expect(presetSettings("hd", "av1")).toEqual({ fps: 60, bitrateKbps: 16000, maxShort: 1440, adaptive: true, codec: "av1" });
    expect(presetSettings("nope", "h264")).toEqual({ fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" });
  });

  it.each([
    [{ fps: 24, bitrateKbps: 1200, maxShort: 720 }, "saver"],
    [{ fps: 60, bitrateKbps: 30000, maxShort: 0 }, "native"],
    [{ fps: 60, bitrateKbps: 8000, maxShort: 1080 }, "smooth"],
    [{ fps: 60, bitrateKbps: 8001, maxShort: 1080 }, null],
  ])("%j matches %s", (settings, id) => {
    expect(matchPreset(settings)).toBe(id);
  });
});

describe("rate text", () => {
  it.each([
    [800, "800 kbps"],
    [999.6, "1000 kbps"],
    [1000, "1.0 Mbps"],
    [4000, "4.0 Mbps"],
    [9960, "10.0 Mbps"],
    [12000, "12 Mbps"],
    [16400, "16 Mbps"],
  ])("%s kbps reads %s", (kbps, text) => {
    expect(rateText(kbps)).toBe(text);
  });
});

describe("codecs", () => {
  it.each([
    ["h264", [], [], true],
    ["av1", ["h264", "av1"], null, true],
    ["av1", ["h264", "av1"], ["h264"], false],
    ["h265", ["h264"], ["h264", "h265"], false],
  ] as const)("%s usable with decoders %j and host %j: %s", (codec, decoders, host, usable) => {
    expect(codecUsable(codec, decoders, host)).toBe(usable);
  });

  it("prefers AV1, then H.265, then H.264", () => {
    expect(preferredCodec(["h264", "h265", "av1"], ["h264", "h265"])).toBe("h265");
    expect(preferredCodec(["h264", "av1"], null)).toBe("av1");
    expect(preferredCodec(["h264"], ["av1"])).toBe("h264");
  });

  it("probes in order, counts a throw as unsupported and puts H.264 first when missing", async () => {
    const asked: string[] = [];
    const found = await probeCodecs(async (c) => {
      asked.push(`${c.codec} ${c.hardwareAcceleration}`);
      if (c.codec.startsWith("hvc1")) throw new Error("no");
      return { supported: !c.codec.startsWith("avc1") };
    });
    expect(asked).toEqual(["avc1.640033 no-preference", "hvc1.1.6.L153.B0 prefer-hardware", "av01.0.13M.08 prefer-hardware"]);
    expect(found).toEqual(["h264", "av1"]);
  });
});

describe("texts", () => {
  it("fills a problem's fields and a notice's file reason", () => {
    expect(problemText({ kind: "serverLost", detail: "timed out" })).toBe("Lost connection to the server: timed out");
    expect(noticeText({ kind: "fileError", name: "a.txt", error: "denied" })).toBe("Couldn't transfer “a.txt”: permission denied");
    expect(noticeText({ kind: "codecFallback", codec: "AV1", to: "H.264" })).toBe("This computer can't decode AV1 video. Switched to H.264");
    expect(updateProblemText({ kind: "network", detail: "dns" })).toBe("can't reach GitHub (dns)");
  });

  it.each([
    [{ kind: "hostBusy" }, { kind: "hostBusy" }],
    [new Error("boom"), { kind: "failed", detail: "boom" }],
    ["text", { kind: "failed", detail: "text" }],
    [{ kind: 3 }, { kind: "failed", detail: "[object Object]" }],
  ])("toProblem(%j)", (value, problem) => {
    expect(toProblem(value)).toEqual(problem);
  });

  it("errorText goes through toProblem", () => {
    expect(errorText(new Error("x"))).toBe("Error: x");
  });

  it.each([
    [{ state: "live", closedReason: null, stats: { fps: 29.6, rttMs: 12.4 } }, "30 fps · 12 ms"],
    [{ state: "live", closedReason: null, stats: { fps: 0, rttMs: null } }, "0 fps · — ms"],
    [{ state: "waiting", closedReason: null, stats: { fps: 0, rttMs: null } }, "Waiting for it to come back"],
    [{ state: "closed", closedReason: { kind: "kicked" }, stats: { fps: 0, rttMs: null } }, "The remote user disconnected you"],
    [{ state: "closed", closedReason: null, stats: { fps: 0, rttMs: null } }, "Disconnected"],
  ] as const)("statusLine %#", (session, line) => {
    expect(statusLine(session)).toBe(line);
  });
});

describe("AttemptGate", () => {
  it("accepts only the newest attempt and forgets all at invalidate", () => {
    const gate = new AttemptGate();
    const a = gate.begin();
    expect(gate.attempting).toBe(true);
    const b = gate.begin();
    expect([gate.accepts(a), gate.accepts(b)]).toEqual([false, true]);
    gate.finish(a);
    expect(gate.attempting).toBe(true);
    gate.finish(b);
    expect(gate.attempting).toBe(false);
    const c = gate.begin();
    gate.invalidate();
    expect(gate.accepts(c)).toBe(false);
    expect(gate.attempting).toBe(false);
  });
});
