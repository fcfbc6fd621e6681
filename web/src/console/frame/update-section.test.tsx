import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import { frameClient } from "./testing";
import { UpdateSection, type UpdateStatus } from "./update-section";

beforeEach(() => changeLanguage("en"));
afterEach(cleanup);

const release = { version: "1.2.0", prerelease: false, page: "https://example.invalid/r" };
const base = { enabled: true, current: "0.4.1", channel: "stable", autoCheck: true, canInstall: true } as const;

function updates() {
  return {
    check: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    openPage: vi.fn(async () => {}),
    setChannel: vi.fn(async () => Promise.reject(new Error("refused"))),
    setAutoCheck: vi.fn(async () => {}),
  };
}

function show(status: unknown) {
  const u = updates();
  render(<UpdateSection status={status} client={frameClient({ updates: u })} />);
  const line = document.querySelector(".am-update")?.textContent ?? null;
  const buttons = [...document.querySelectorAll(".am-line > button")].map((b) => b.textContent);
  const hints = [...document.querySelectorAll(".am-hint")].map((h) => h.textContent).slice(0, -1);
  const bar = document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") ?? null;
  return { u, line, buttons, hints, bar };
}

describe("update section", () => {
  it.each([
    ["unknown", null],
    ["disabled", { ...base, enabled: false, state: "available", release }],
    ["not a status", { enabled: true, state: "later" }],
  ])("is absent when the status is %s", (_, status) => {
    show(status);
    expect(document.querySelector(".am-updates")).toBeNull();
  });

  it.each([
    // status → status line, action button, hints before the channel's, progress
    [{ state: "idle" }, "Not checked yet", ["Check now"], [], null],
    [{ state: "available", release }, "v1.2.0 is available" + "What's new", ["Update"], ["restart"], null],
    [{ state: "available", release, canInstall: false }, "v1.2.0 is available" + "What's new", ["Download"], ["manual"], null],
    [{ state: "downloading", release, received: 500, total: 0 }, "Downloading v1.2.0… 0%" + "What's new", [], [], "0"],
    [{ state: "downloading", release, received: 999, total: 1000 }, "Downloading v1.2.0… 99%" + "What's new", [], [], "99"],
    [
      { state: "failed", release, problem: { kind: "noPermission" } },
      "Couldn't update to v1.2.0: ",
      ["Download"],
      ["restart"],
      null,
    ],
    [{ state: "failed", release, problem: { kind: "corrupted" } }, "Couldn't update to v1.2.0: ", ["Retry"], ["restart"], null],
    [{ state: "failed", release: null, problem: { kind: "network", detail: "timeout" } }, "Couldn't check for updates: ", ["Check now"], [], null],
  ] as const)("%j", (fields, line, buttons, hints, bar) => {
    const r = show({ ...base, ...fields });
    expect(r.line?.startsWith(line)).toBe(true);
    expect([r.buttons, r.bar]).toEqual([buttons, bar]);
    expect(r.hints.map((h) => (h?.startsWith("Quillet restarts") ? "restart" : h?.startsWith("This copy") ? "manual" : h))).toEqual(hints);
    expect(document.querySelector(".am-update")?.getAttribute("role") ?? null).toBe(fields.state === "failed" ? "alert" : null);
  });

  it("hands the button, the notes link, the channel and the switch to the shell and waits for its status", () => {
    const r = show({ ...base, state: "available", release: { ...release, prerelease: true } });
    expect(screen.getByText("Pre-release", { selector: ".badge" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    fireEvent.click(screen.getByRole("button", { name: "What's new" }));
    fireEvent.click(screen.getByRole("button", { name: "Pre-release" }));
    fireEvent.click(screen.getByRole("switch"));
    expect([r.u.install, r.u.openPage].map((f) => f.mock.calls.length)).toEqual([1, 1]);
    expect([r.u.setChannel.mock.calls[0], r.u.setAutoCheck.mock.calls[0]]).toEqual([["prerelease"], [false]]);
    expect(screen.getByRole("button", { name: "Stable" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });

  it("checks once and is disabled while checking", () => {
    const r = show({ ...base, state: "checking" } satisfies Partial<UpdateStatus>);
    const button = screen.getByRole("button", { name: "Check now" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    cleanup();
    const s = show({ ...base, state: "upToDate" });
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    expect([r.u.check.mock.calls.length, s.u.check.mock.calls.length]).toEqual([0, 1]);
  });
});
