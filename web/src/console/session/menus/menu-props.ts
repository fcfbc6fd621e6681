import type { AppStore } from "../../store";
import type { CloseReason } from "../popover";
import type { RemoteSession } from "../remote-session";

/** What every session menu is given by the toolbar. */
export interface MenuProps {
  session: RemoteSession;
  store: AppStore<RemoteSession>;
  /** The popover's own close: a press outside or Escape. */
  onClose(reason: CloseReason): void;
  /** A choice was made: the menu closes and the picture takes the keyboard. */
  done(): void;
  /** Shows a short text over the picture. */
  toast(text: string): void;
}
