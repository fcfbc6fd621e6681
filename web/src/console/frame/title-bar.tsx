// The console window's title bar: the brand, the tab strip, the relay server
// and settings buttons and the window buttons. The whole bar moves the window
// when dragged; its tabs, buttons and popovers keep their own presses.
import { nativeWindowButtons } from "../client";
import type { ConsolePage } from "../console-page";
import { AppIcon } from "../icons";
import { SettingsButton } from "./app-menu";
import type { FrameClient } from "./frame-types";
import { ServerIndicator } from "./server-indicator";
import { TabStrip } from "./tab-strip";
import { WindowButtons } from "./window-buttons";

export function TitleBar({ page, client, native = nativeWindowButtons }: { page: ConsolePage; client: FrameClient; native?: boolean }) {
  return (
    <header className={native ? "titlebar native-buttons" : "titlebar"} data-drag-region="">
      {!native && (
        <div className="brand" aria-hidden="true">
          <AppIcon size={18} />
        </div>
      )}
      <TabStrip page={page} />
      <div className="title-actions">
        <ServerIndicator page={page} />
        <SettingsButton page={page} client={client} />
      </div>
      {client.frame && !native && <WindowButtons frame={client.frame} />}
    </header>
  );
}
