/** Starts the console worker, a module worker of its own asset. */
export function spawnConsoleWorker(): Worker {
  return new Worker(new URL("../../console-worker.ts", import.meta.url), { type: "module" });
}
