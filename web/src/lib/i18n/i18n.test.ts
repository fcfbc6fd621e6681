import { afterEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, getLanguage, languageOfTag, onLanguageChange, plural, translate } from ".";

afterEach(() => changeLanguage("en"));

describe("translate", () => {
  it.each([
    ["a key the table lacks is its own text", "no.such.key", undefined, "no.such.key"],
    ["placeholders stay without parameters", "devices.removed", undefined, "Removed {name}"],
    ["a parameter fills its placeholder", "devices.removed", { name: "Studio" }, "Removed Studio"],
    [
      "a missing parameter keeps its placeholder",
      "update.failedInstall",
      { reason: "no disk" },
      "Couldn't update to v{version}: no disk",
    ],
    ["a null or undefined value is still a parameter", "devices.removed", { name: null }, "Removed null"],
    ["one is singular", "confirm.close.body", { n: 1 }, "1 remote connection will be disconnected, and this computer goes back to host mode."],
    ["one as text is singular", "grid.summary", { n: "1" }, "1 device · Click a screen to take control"],
    ["zero is plural", "session.typed", { n: 0 }, "Typed 0 characters"],
    ["two is plural", "confirm.toHost.body", { n: 2 }, "2 remote connections will be disconnected and the console will close."],
    ["a newer server", "problem.incompatible", { server: 5, client: "4" }, "Incompatible with the server: the server is newer, please update Quillet"],
    ["an older server", "problem.incompatible", { server: 3, client: 4 }, "Incompatible with the server: the server is older, please update the server"],
    ["a newer peer", "problem.peerIncompatible", { peer: "10", ours: "9" }, "Incompatible with the remote computer: it's newer, please update Quillet on this computer"],
    ["an older peer", "problem.peerIncompatible", { peer: 2, ours: 2 }, "Incompatible with the remote computer: it's older, ask its user to update Quillet"],
  ])("%s", (_what, key, params, text) => {
    expect(translate(key, params as Record<string, unknown> | undefined)).toBe(text);
  });

  it("substitutes an inherited parameter", () => {
    const params = Object.create({ name: "Laptop" }) as Record<string, unknown>;
    expect(translate("devices.removed", params)).toBe("Removed Laptop");
  });

  it.each([
    [{ screen: true, input: true }, "Screen & System Audio Recording and Accessibility"],
    [{ input: true }, "hasn't allowed Quillet Accessibility,"],
    [{ screen: true }, "hasn't allowed Quillet Screen & System Audio Recording, so"],
    [{}, "hasn't allowed Quillet Screen & System Audio Recording, so"],
  ])("missingPermissions %j", (params, part) => {
    expect(translate("notice.missingPermissions", params)).toContain(part);
  });

  it("gives the Chinese text in Chinese, functions and counts included", () => {
    changeLanguage("zh");
    expect(translate("app.title")).toBe("Quillet 控制台");
    expect(translate("session.typed", { n: 3 })).toBe("已键入 3 个字符");
    expect(translate("session.remoteFiles", { n: 2, names: "a、b" })).toBe("对方复制了 2 项：a、b");
  });

  it("plural reads the count as a number", () => {
    expect([1, "1", 0, 2, "x"].map((n) => plural(n, "item", "items"))).toEqual(["item", "item", "items", "items", "items"]);
  });
});

describe("language", () => {
  it.each([
    ["zh", "zh"], ["ZH-tw", "zh"], ["zh_CN", "zh"], ["zh.UTF-8", "zh"], ["zh@x", "zh"], [" zh-Hans ", "zh"],
    ["zhx", "en"], ["en", "en"], ["", "en"], ["fr-zh", "en"],
  ])("the tag %j gives %s", (tag, lang) => {
    expect(languageOfTag(tag)).toBe(lang);
  });

  it("follows a change in the document and tells the listeners once, in order", () => {
    const calls: string[] = [];
    const stopA = onLanguageChange(() => calls.push(`a:${getLanguage()}`));
    const stopB = onLanguageChange(() => calls.push(`b:${getLanguage()}`));
    changeLanguage("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(document.title).toBe("Quillet 控制台");
    changeLanguage("en");
    expect(document.title).toBe("Quillet Console");
    expect(document.documentElement.lang).toBe("en");
    stopA();
    stopB();
    changeLanguage("zh");
    expect(calls).toEqual(["a:zh", "b:zh", "a:en", "b:en"]);
  });

  it("a change to the current language calls no listener and leaves the title alone", () => {
    const listener = vi.fn();
    const stop = onLanguageChange(listener);
    document.title = "untouched";
    changeLanguage("en");
    expect(listener).not.toHaveBeenCalled();
    expect(document.title).toBe("untouched");
    stop();
  });
});

describe("choice at load", () => {
  async function loadWith(given: unknown, tag: string) {
    vi.resetModules();
    window.__QUILLET_LANG__ = given;
    vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
    try {
      return (await import(".")).getLanguage();
    } finally {
      delete window.__QUILLET_LANG__;
      vi.restoreAllMocks();
    }
  }

  it("takes the shell's language, else the browser's", async () => {
    expect(await loadWith("zh", "en-US")).toBe("zh");
    expect(await loadWith("en", "zh-CN")).toBe("en");
    expect(await loadWith("fr", "zh-CN")).toBe("zh");
    expect(await loadWith(undefined, "de")).toBe("en");
  });
});
