import { useEffect, useState } from "react";
import { invoke, listen } from "../lib/shell";
import { formatHostCode } from "./host-code";

export { formatHostCode };

interface HostStatus {
  code?: number | null;
}

/**
 * The host window: the control code in large digits and a button that copies
 * it. The label is Chinese in both languages, as the tray's host window has
 * always shown it.
 */
export function HostHome() {
  const [code, setCode] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    // An event is always newer than the answer to the one read at mount: an
    // answer that comes after an event would bring back an older code.
    let eventSeen = false;
    const stop = listen<HostStatus>("host-status", (status) => {
      eventSeen = true;
      setCode(status?.code ?? null);
    });
    invoke<HostStatus>("host_status").then(
      (status) => {
        if (live && !eventSeen) setCode(status?.code ?? null);
      },
      () => {},
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  const copy = () => {
    invoke("host_action", { id: "copy_code" }).catch(() => {});
  };
  return (
    <div className="host-home">
      <strong className="host-code">{formatHostCode(code)}</strong>
      <button type="button" className="host-copy" onClick={copy}>
        复制
      </button>
    </div>
  );
}
