import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { developmentCsp } from "./csp";

// Names carry 8-character content hashes; the program's asset table is made
// from this output and refuses a file it doesn't expect.
const named = {
  entryFileNames: "assets/[name]-[hash:8].js",
  chunkFileNames: "assets/[name]-[hash:8].js",
  // The one style sheet is named for the page, as its script is.
  assetFileNames: (asset: { names?: string[] }) =>
    asset.names?.some((n) => n.endsWith(".css")) ? "assets/index-[hash:8][extname]" : "assets/[name]-[hash:8][extname]",
};

export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    emptyOutDir: true,
    // One main chunk and nothing inline: the page may run only scripts whose
    // hashes the program's policy lists.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: { output: { ...named, inlineDynamicImports: true } },
  },
  worker: { format: "es", rollupOptions: { output: named } },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentCsp },
  },
});
