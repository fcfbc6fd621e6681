import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { markPlatformClass } from "./lib/platform";
import { AppRoot } from "./app-root";
import "./styles.css";
// The worker and the worklets are assets of their own from the start, so the
// program's asset table and its policy's hashes keep one shape.
import "./lib/media";
import "./console/worker/spawn";

markPlatformClass();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
