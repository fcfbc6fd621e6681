import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { changeLanguage } from "../lib/i18n";
import type { ShellObject } from "../lib/shell";
import { formatHostCode, HostHome } from "./host-home";

// A shell whose answers and registrations the test settles by hand.
function fakeShell() {
  const handlers = new Set<(payload: unknown) => void>();
  const calls: [string, Record<string, unknown>][] = [];
  let answerStatus: (value: unknown) => void = () => {};
  let finishListen: () => void = () => {};
  const shell: ShellObject = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === "host_status") return new Promise((resolve) => (answerStatus = resolve));
      return Promise.resolve(null);
    },
    listen(_event, handler) {
      return new Promise((resolve) => {
        finishListen = () => {
          handlers.add(handler);
          resolve(() => handlers.delete(handler));
        };
      });
    },
  };
  window.__QUILLET_SHELL__ = shell;
  return {
    calls,
    handlers,
    answer: (value: unknown) => act(async () => answerStatus(value)),
    registered: () => act(async () => finishListen()),
    emit: (payload: unknown) => act(async () => handlers.forEach((h) => h(payload))),
  };
}

const shown = () => screen.getByText(/^(\d{3} \d{3}|··· ···)$/).textContent;

afterEach(() => {
  cleanup();
  delete window.__QUILLET_SHELL__;
  changeLanguage("en");
});

describe("formatHostCode", () => {
  it.each([
    [null, "··· ···"],
    [undefined, "··· ···"],
    [7, "000 007"],
    [42917, "042 917"],
    [123456, "123 456"],
  ])("%j shows as %j", (code, text) => {
    expect(formatHostCode(code)).toBe(text);
  });
});

describe("HostHome", () => {
  it("shows the status read at mount, then every event, and the dots again for null", async () => {
    const shell = fakeShell();
    render(<HostHome />);
    expect(shown()).toBe("··· ···");
    await shell.registered();
    await shell.answer({ code: 7 });
    expect(shown()).toBe("000 007");
    await shell.emit({ code: 123456 });
    expect(shown()).toBe("123 456");
    await shell.emit({ code: null });
    expect(shown()).toBe("··· ···");
  });

  it("ignores a status answer that comes after an event", async () => {
    const shell = fakeShell();
    render(<HostHome />);
    await shell.registered();
    await shell.emit({ code: 654321 });
    await shell.answer({ code: 111111 });
    expect(shown()).toBe("654 321");
  });

  it("keeps the dots when the status read fails", async () => {
    window.__QUILLET_SHELL__ = {
      invoke: () => Promise.reject({ kind: "failed", detail: "x" }),
      listen: () => Promise.resolve(() => {}),
    };
    render(<HostHome />);
    await act(async () => {});
    expect(shown()).toBe("··· ···");
  });

  it("copies through the shell, labelled 复制 whatever the language", async () => {
    const shell = fakeShell();
    render(<HostHome />);
    act(() => changeLanguage("zh"));
    act(() => changeLanguage("en"));
    fireEvent.click(screen.getByRole("button", { name: "复制" }));
    expect(shell.calls).toContainEqual(["host_action", { id: "copy_code" }]);
  });

  it("removes its listener when unmounted before the registration settled", async () => {
    const shell = fakeShell();
    const { unmount } = render(<HostHome />);
    unmount();
    await shell.registered();
    expect(shell.handlers.size).toBe(0);
  });
});
