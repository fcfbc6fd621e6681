// The development server's policy: the release policy with inline scripts
// (Vite's React refresh preamble) and the server's own address allowed. The
// release policy is the program's (quillet/app/shell/assets/app_context.cpp);
// this one is never served by it.
export const developmentCsp = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  "worker-src 'self' blob:",
  "connect-src 'self' ws://127.0.0.1:* ws://127.0.0.1:1420 http://127.0.0.1:1420",
].join("; ");
