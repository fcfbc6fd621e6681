// A session tab's content: the stage with the session's picture, which takes
// input while the session is live.
import { useSessionVersion } from "../store";
import { CanvasHost, type PictureSession } from "./canvas-host";

export function SessionView({ session }: { session: PictureSession }) {
  useSessionVersion(session);
  return (
    <div className="session-view">
      <div className="stage">
        <CanvasHost session={session} interactive={session.state === "live"} />
      </div>
    </div>
  );
}
