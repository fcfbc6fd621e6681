import { useLanguage } from "./lib/i18n";
import { HostHome } from "./host/host-home";
import { ConsoleApp } from "./console/console-app";

/** The host window shows its control code; every other window the console. */
export function AppRoot() {
  useLanguage();
  return window.__QUILLET_HOST__ ? <HostHome /> : <ConsoleApp />;
}
