// The smallest page the pages are measured against: React rendering nothing.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

createRoot(document.getElementById("root")!).render(<StrictMode />);
