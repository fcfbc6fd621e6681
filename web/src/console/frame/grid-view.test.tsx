import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import { gridColumns, GridView } from "./grid-view";
import { framePage } from "./testing";

beforeEach(() => changeLanguage("en"));
afterEach(cleanup);

describe("grid view", () => {
  it.each([
    [0, 1],
    [1, 2],
    [3, 2],
    [4, 3],
    [8, 3],
    [9, 4],
    [20, 4],
  ])("%i sessions and the add tile take %i columns", (n, columns) => {
    expect(gridColumns(n)).toBe(columns);
  });

  function renderGrid(n: number) {
    const t = framePage(n);
    act(() => t.store.setView("grid"));
    render(<GridView page={t.page} />);
    const tile = (id: string) => document.querySelector(`.tile[data-session="${id}"]`) as HTMLElement;
    return { ...t, tile };
  }

  it("lays out the sessions in tab order with the add tile, and a click on a tile opens its tab", () => {
    const t = renderGrid(3);
    expect(screen.getByText("3 devices · Click a screen to take control")).toBeTruthy();
    const grid = document.querySelector(".grid") as HTMLElement;
    expect([grid.style.gridTemplateColumns, grid.style.gridTemplateRows]).toEqual([
      "repeat(2, minmax(0, 1fr))",
      "repeat(2, minmax(0, 1fr))",
    ]);
    expect([...grid.children].map((c) => c.querySelector(".tile-title")?.textContent ?? c.textContent)).toEqual([
      "host-s1", "host-s2", "host-s3", "Add a connection",
    ]);
    fireEvent.click(t.tile("s2"));
    expect(t.store.get().view).toBe("s2");
    act(() => t.store.setView("grid"));
    fireEvent.click(screen.getByText("Add a connection"));
    expect(t.store.get().view).toBe("new");
  });

  it("a tile's disconnect button closes its tab without opening it", () => {
    const t = renderGrid(2);
    fireEvent.click(t.tile("s1").querySelector(".tile-close")!);
    expect([t.ops.closeTab.mock.calls, t.store.get().view]).toEqual([[["s1"]], "grid"]);
  });

  it("shows the state line over a closed or waiting tile, a spinner over a connecting one, and never makes the picture interactive", () => {
    const t = renderGrid(2);
    const [s1, s2] = t.sessions;
    expect(t.tile("s1").querySelector(".tile-overlay")).toBeNull();
    expect(t.tile("s1").querySelector(".tile-status")?.textContent).toBe("30 fps · 20 ms");
    act(() => {
      s1!.set({ state: "waiting" });
      s2!.set({ state: "connecting" });
    });
    expect(t.tile("s1").querySelector(".tile-overlay")?.textContent).toBe("Waiting for it to come back");
    expect(t.tile("s1").querySelector(".tile-status")?.textContent).toBe("123 451");
    expect(t.tile("s2").querySelector(".tile-overlay .spinner")).not.toBeNull();
    act(() => s2!.set({ state: "closed", closedReason: null }));
    expect(t.tile("s2").querySelector(".tile-overlay")?.textContent).toBe("Disconnected");
    expect(t.tile("s2").className).toBe("tile closed");
    expect(s1!.picture.hostEl?.className).toBe("canvas-host");
    expect(s1!.picture.hostEl?.closest(".tile")).toBe(t.tile("s1"));
    expect([s1!.interactive, s2!.interactive]).toEqual([[false], [false]]);
  });
});
