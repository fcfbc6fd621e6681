import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { markPlatformClass } from "./lib/platform";
import { DesktopConsole } from "./console/client";
import { createConsolePage, type ConsolePage } from "./console/console-page";
import { AppRoot } from "./app-root";
import "./styles.css";
// The worklets are assets of their own from the start, so the program's
// asset table and its policy's hashes keep one shape.
import "./lib/media";

declare global {
  interface Window {
    /** For the browser tests and the run driver; nothing in the page reads it. */
    __QUILLET_PAGE__?: Readonly<{
      consoleClient: DesktopConsole | null;
      store: ConsolePage["store"] | null;
      openSession: ConsolePage["openSession"] | null;
    }>;
  }
}

// The host window talks to the shell alone: no console client, no worker.
const consoleClient = window.__QUILLET_HOST__ ? null : new DesktopConsole();
const page = consoleClient ? createConsolePage(consoleClient) : null;
Object.defineProperty(window, "__QUILLET_PAGE__", {
  value: Object.freeze({ consoleClient, store: page?.store ?? null, openSession: page?.openSession ?? null }),
});

markPlatformClass();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot client={consoleClient} page={page} />
    </StrictMode>,
  );
}
