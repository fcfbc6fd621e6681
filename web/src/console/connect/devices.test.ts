import { describe, expect, it } from "vitest";
import {
  deviceMatches, deviceName, formatCode, lastUsedText, readDevices, rememberDevice, renameDevice, restoreDevice,
  forgetDevice, sessionTitle, type Device,
} from "./devices";

const dev = (code: string, lastUsed: number, more: Partial<Device> = {}): Device => ({
  code, alias: null, name: "", os: "", resume: null, lastUsed, quality: null, mouse: null, swapCtrlCommand: false, hostKey: null, ...more,
});
const quality = { fps: 60, bitrateKbps: 8000, maxShort: 1080, adaptive: true, codec: "h264" as const };

describe("saved device rules", () => {
  it("merges a connection into its saved record, keeps the alias and puts it first", () => {
    const saved = dev("123456", 5, { alias: "Office", name: "old", os: "Linux", quality, mouse: "game", swapCtrlCommand: true, hostKey: "k1" });
    const list = [dev("222222", 10), saved];
    const out = rememberDevice(list, { code: "123456", name: "  ", os: " Windows 11 ", resume: Array(16).fill(1) }, 100);
    expect(out.map((d) => d.code)).toEqual(["123456", "222222"]);
    expect(out[0]).toEqual({ ...saved, os: "Windows 11", resume: Array(16).fill(1), lastUsed: 100 });
    expect(rememberDevice([], { code: "654321" }, 7)).toEqual([dev("654321", 7)]);
  });

  it("keeps the 50 most recent, newest first", () => {
    const many = Array.from({ length: 50 }, (_, i) => dev(String(100000 + i), i + 1));
    const out = rememberDevice(many, { code: "999999" }, 1000);
    expect(out).toHaveLength(50);
    expect(out[0]!.code).toBe("999999");
    expect(out.at(-1)!.code).toBe("100001");
    const back = restoreDevice(forgetDevice(many, "100020"), many[20]!);
    expect(back.map((d) => d.code)).toEqual([...many].reverse().map((d) => d.code));
  });

  it.each([
    ["Office PC", "Office PC"],
    ["  Desk  ", "Desk"],
    ["host-a", null],
    ["   ", null],
  ])("renaming to %j leaves the alias %j", (text, alias) => {
    const out = renameDevice([dev("123456", 1, { name: "host-a", alias: "x" })], "123456", text);
    expect(out[0]!.alias).toBe(alias);
  });

  it.each([
    ["", true],
    ["123 4", true],
    ["2345", true],
    ["office", true],
    ["HOST", true],
    ["13", false],
    ["printer", false],
  ])("query %j matches: %s", (q, want) => {
    expect(deviceMatches(dev("123456", 1, { alias: "My OFFICE", name: "Host-B" }), q)).toBe(want);
  });

  it("names devices and sessions by alias, host name, then the written code", () => {
    expect(formatCode("123456")).toBe("123 456");
    expect(formatCode("12345")).toBe("12345");
    expect(deviceName(dev("123456", 1, { alias: " ", name: " pc " }))).toBe("pc");
    expect(deviceName(dev("123456", 1))).toBe("123 456");
    const list = [dev("123456", 1, { alias: "Desk" })];
    expect(sessionTitle({ code: "123456", hostName: "pc" }, list)).toBe("Desk");
    expect(sessionTitle({ code: "654321", hostName: "" }, list)).toBe("654 321");
  });

  it.each([
    [59, "en", "now"],
    [60, "en", "1 minute ago"],
    [3599, "en", "59 minutes ago"],
    [3600, "en", "1 hour ago"],
    [86400, "en", "yesterday"],
    [30 * 86400, "en", new Date(0).toLocaleDateString("en")],
    [59, "zh", "现在"],
    [3600, "zh", "1小时前"],
    [86400, "zh", "昨天"],
  ])("%d s ago in %s reads %j", (s, lang, want) => {
    expect(lastUsedText(0, s * 1000, lang)).toBe(want);
  });

  it("reads a stored list, keeping only well-formed records", () => {
    const got = readDevices([null, { code: "12345" }, { code: "123456", resume: [1, 2], mouse: "fast", lastUsed: "x", alias: 3 }]);
    expect(got).toEqual([dev("123456", 0)]);
  });
});
