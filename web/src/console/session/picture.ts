// The picture of a session, first form: the focusable screen element with
// its first canvas, drawn by the worker's view.
import type { ConsoleClient, ViewHandle, ViewOwner } from "../client";

export interface Picture {
  screen: HTMLDivElement;
  canvas: HTMLCanvasElement;
  view: ViewHandle;
}

export function createPicture(client: Pick<ConsoleClient, "view">, owner: ViewOwner): Picture {
  const screen = document.createElement("div");
  screen.className = "remote-screen";
  screen.tabIndex = 0;
  const canvas = document.createElement("canvas");
  canvas.className = "remote-canvas";
  canvas.width = 16;
  canvas.height = 9;
  screen.append(canvas);
  return { screen, canvas, view: client.view(canvas, owner) };
}
