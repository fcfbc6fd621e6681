// The picture enhancer's modules for the browser tests and the benchmark,
// bundled on the spot (esbuild comes with vite): the CPU reference for Node,
// and the GPU enhancer as a classic script that a worker of a blank page runs.
import { buildSync } from "esbuild";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const video = fileURLToPath(new URL("../src/console/video/", import.meta.url));

function bundle(entry, format, globalName) {
  const out = buildSync({ entryPoints: [join(video, entry)], bundle: true, write: false, format, globalName, target: "es2022" });
  return out.outputFiles[0].text;
}

/** The CPU reference's functions (enhanceReference, fromRgba8, …), in Node. */
export async function loadReference() {
  const dir = mkdtempSync(join(tmpdir(), "quillet-reference-"));
  try {
    const file = join(dir, "reference.mjs");
    writeFileSync(file, bundle("enhancer-reference.ts", "esm"));
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** A script that defines `Enhancement.PictureEnhancer` where it runs. */
export function enhancerScript() {
  return bundle("picture-enhancer.ts", "iife", "Enhancement");
}
