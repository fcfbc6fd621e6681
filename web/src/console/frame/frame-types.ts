// What the console frame needs of the console client: the shell's language
// request, and the window and updater commands when the client offers them.
import type { DesktopConsole } from "../client";

export type FrameClient = Pick<DesktopConsole, "setLanguage"> & {
  readonly frame?: Pick<DesktopConsole["frame"], "minimize" | "toggleMaximize" | "isMaximized" | "onResized" | "close">;
  readonly updates?: Pick<DesktopConsole["updates"], "check" | "install" | "openPage" | "setChannel" | "setAutoCheck">;
};
