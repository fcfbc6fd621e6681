// Which desktop the page runs on: it picks the window buttons' style and the
// document's platform class.

export type Platform = "mac" | "win" | "linux";

function platformText(): string {
  if (typeof navigator === "undefined") return "";
  return navigator.platform || navigator.userAgent || "";
}

export function platformOf(text: string): Platform {
  if (text.includes("Mac")) return "mac";
  if (text.includes("Win")) return "win";
  return "linux";
}

export const localPlatform: Platform = platformOf(platformText());

/** Marks the root element with "os-" and the platform, once at start. */
export function markPlatformClass(): void {
  if (typeof document === "undefined") return;
  document.documentElement.classList.add(`os-${localPlatform}`);
}
