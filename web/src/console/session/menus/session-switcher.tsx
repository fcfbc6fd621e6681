// In full screen the session's title opens the list of every session.
import { useTranslate } from "../../../lib/i18n";
import { formatCode, sessionTitle, type Device } from "../../connect/devices";
import { useStore } from "../../store";
import { Dropdown } from "../popover";
import { statusLine } from "../text";
import { MenuItem } from "./menu-parts";
import type { MenuProps } from "./menu-props";

export function SessionSwitcher({ session, store, onClose, done }: MenuProps) {
  useTranslate();
  const sessions = useStore(store, (s) => s.sessions);
  const devices = useStore(store, (s) => s.devices) as readonly Device[];
  return (
    <Dropdown className="session-switcher left" onClose={onClose}>
      {sessions.map((s) => (
        <MenuItem
          key={s.id}
          marked={s === session}
          icon={<span className={`dot ${s.state}`} />}
          label={sessionTitle(s, devices)}
          side={s.state === "live" ? formatCode(s.code) : statusLine(s)}
          onChoose={() => {
            done();
            store.setView(s.id);
          }}
        />
      ))}
    </Dropdown>
  );
}
