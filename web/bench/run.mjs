// Benchmarks of the pages.
//   npm run bench -- size    Brotli sizes of the built scripts and style sheet,
//                            beside a baseline page that only renders an
//                            empty React root, built in the same run.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { build } from "vite";

const web = fileURLToPath(new URL("..", import.meta.url));

function brotliSize(bytes) {
  return brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}

async function buildSizes(root, configFile) {
  const out = mkdtempSync(join(tmpdir(), "quillet-bench-"));
  try {
    await build({ root, configFile, logLevel: "error", build: { outDir: out, emptyOutDir: true } });
    const sizes = {};
    for (const name of readdirSync(join(out, "assets")).sort()) {
      const bytes = readFileSync(join(out, "assets", name));
      sizes[name.replace(/-[\w-]{8}\./, ".")] = { raw: bytes.length, brotli: brotliSize(bytes) };
    }
    return sizes;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

async function size() {
  const pages = await buildSizes(web, join(web, "vite.config.ts"));
  const baseline = await buildSizes(join(web, "bench", "baseline"), join(web, "vite.config.ts"));
  const rows = [...Object.entries(pages).map(([n, s]) => [n, s]), ...Object.entries(baseline).map(([n, s]) => [`baseline ${n}`, s])];
  for (const [name, s] of rows) console.log(`${name.padEnd(28)} ${String(s.raw).padStart(8)} B  brotli ${String(s.brotli).padStart(7)} B`);
  const main = pages["index.js"].brotli, base = baseline["index.js"]?.brotli ?? baseline["main.js"]?.brotli;
  console.log(`main script / baseline: ${(main / base).toFixed(3)} (aim: at most 1.5)`);
}

const benches = { size };
const which = process.argv[2] ?? "size";
if (!benches[which]) {
  console.error(`unknown benchmark ${which}; known: ${Object.keys(benches).join(", ")}`);
  process.exit(2);
}
await benches[which]();
