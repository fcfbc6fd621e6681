import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dropdown, Popover, type CloseReason } from "./popover";

// A menu anchor as the toolbar and the frame make them: a button that
// toggles its panel, both inside one element.
function Anchor({ onClose }: { onClose(reason: CloseReason): void }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <span className="menu-anchor">
        <button onClick={() => setOpen((o) => !o)}>open</button>
        {open && (
          <Popover className="menu" onClose={(r) => (setOpen(false), onClose(r))}>
            <button>inside</button>
          </Popover>
        )}
      </span>
      <button>elsewhere</button>
    </div>
  );
}

function openIt() {
  const onClose = vi.fn();
  render(<Anchor onClose={onClose} />);
  const opener = screen.getByText("open");
  fireEvent.pointerDown(opener);
  fireEvent.click(opener);
  act(() => vi.runAllTimers());
  return { onClose, panel: () => document.querySelector<HTMLElement>(".popover.menu") };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("popover", () => {
  it("survives the press that opened it and a press inside its anchor; a press outside closes it", () => {
    vi.useFakeTimers();
    const t = openIt();
    expect(t.panel()).not.toBeNull();
    expect(t.panel()!.hasAttribute("data-no-drag")).toBe(true);
    fireEvent.pointerDown(screen.getByText("inside"));
    expect(t.panel()).not.toBeNull();
    fireEvent.pointerDown(screen.getByText("elsewhere"));
    expect(t.panel()).toBeNull();
    expect(t.onClose).toHaveBeenCalledWith("outside");
  });

  it("closes on Escape and gives the anchor's button its second click to close", () => {
    vi.useFakeTimers();
    const t = openIt();
    fireEvent.keyDown(screen.getByText("inside"), { key: "Escape" });
    expect(t.panel()).toBeNull();
    expect(t.onClose).toHaveBeenCalledWith("escape");
    fireEvent.click(screen.getByText("open"));
    expect(t.panel()).not.toBeNull();
    fireEvent.pointerDown(screen.getByText("open"));
    fireEvent.click(screen.getByText("open"));
    expect(t.panel()).toBeNull();
  });

  it("keeps its height 12 px above the window's bottom and never under 160 px, following resizes", () => {
    vi.useFakeTimers();
    const height = window.innerHeight;
    try {
      const t = openIt();
      const anchor = t.panel()!.parentElement!;
      vi.spyOn(anchor, "getBoundingClientRect").mockReturnValue({ top: 100 } as DOMRect);
      const maxH = () => t.panel()!.style.getPropertyValue("--pop-max-h");
      for (const [h, want] of [[700, "588px"], [250, "160px"], [1000, "888px"]] as const) {
        window.innerHeight = h;
        fireEvent(window, new Event("resize"));
        expect(maxH()).toBe(want);
      }
    } finally {
      window.innerHeight = height;
    }
  });

  it("a dropdown is a popover with its own class", () => {
    render(
      <div>
        <Dropdown className="display-menu" onClose={() => {}} />
      </div>,
    );
    expect(document.querySelector(".popover")!.className).toBe("popover dropdown display-menu");
  });
});
