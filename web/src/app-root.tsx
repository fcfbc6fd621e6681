import { useLanguage } from "./lib/i18n";
import { HostHome } from "./host/host-home";
import { ConsoleApp } from "./console/console-app";
import type { DesktopConsole } from "./console/client";
import type { ConsolePage } from "./console/console-page";

/** The host window shows its control code; every other window the console. */
export function AppRoot({ client = null, page = null }: { client?: DesktopConsole | null; page?: ConsolePage | null }) {
  useLanguage();
  return window.__QUILLET_HOST__ ? <HostHome /> : <ConsoleApp client={client} page={page} />;
}
