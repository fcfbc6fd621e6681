// Takes Worker away from the console worker's scope before its script runs.
delete (self as unknown as { Worker?: unknown }).Worker;
