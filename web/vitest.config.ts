import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // No test waits on real time for long; the room is for a loaded machine.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
