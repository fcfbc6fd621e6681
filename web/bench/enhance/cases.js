// The enhancer's benchmark cases, run in a worker after the enhancer's
// script (which defines `Enhancement`): each frame of a case ends with a
// one-pixel read-back, so the GPU's work is counted in it.
//   (a) drawImage of a 1920 x 1080 picture at its own size
//   (b) the enhancer sharpening 1920 x 1080
//   (c) drawImage of 1280 x 720 scaled to 1920 x 1080 with high-quality smoothing
//   (d) the enhancer enlarging and sharpening 1280 x 720 to 1920 x 1080
/* global Enhancement */

/** A decoded-like picture: text, thin lines and gradients. */
function picture(w, h) {
  const c = new OffscreenCanvas(w, h);
  const g = c.getContext("2d");
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, "#203040");
  grad.addColorStop(1, "#e0d0a0");
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  g.fillStyle = "#111";
  g.font = `${Math.round(h / 60)}px sans-serif`;
  for (let y = 20; y < h; y += Math.round(h / 40)) g.fillText("The quick brown fox jumps over the lazy dog 0123456789", 10, y);
  g.strokeStyle = "#fff";
  for (let x = 0; x < w; x += 37) {
    g.beginPath();
    g.moveTo(x, 0);
    g.lineTo(w - x, h);
    g.stroke();
  }
  return new VideoFrame(c, { timestamp: 0 });
}

function timed(frames, draw, readBack) {
  const out = [];
  for (let i = 0; i < frames; i++) {
    const t0 = performance.now();
    draw();
    readBack();
    out.push(performance.now() - t0);
  }
  return out;
}

onmessage = ({ data: { frames } }) => {
  const big = picture(1920, 1080);
  const small = picture(1280, 720);
  const target = new OffscreenCanvas(1920, 1080);
  const ctx = target.getContext("2d", { alpha: false });
  const pixel2d = () => ctx.getImageData(0, 0, 1, 1);
  const enhancer = new Enhancement.PictureEnhancer();
  const gl = enhancer.gl;
  let allocations = 0;
  const texImage2D = gl.texImage2D.bind(gl);
  gl.texImage2D = (...args) => {
    allocations++;
    return texImage2D(...args);
  };
  const px = new Uint8Array(4);
  const pixelGl = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const renderer = gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER);

  const a = timed(frames, () => ctx.drawImage(big, 0, 0), pixel2d);
  const before = allocations;
  const b = timed(frames, () => enhancer.render(big, 1920, 1080, "high"), pixelGl);
  const bAllocations = allocations - before;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  const c = timed(frames, () => ctx.drawImage(small, 0, 0, 1920, 1080), pixel2d);
  const beforeD = allocations;
  const d = timed(frames, () => enhancer.render(small, 1920, 1080, "high"), pixelGl);
  postMessage({ renderer, a, b, c, d, allocations: { b: bAllocations, d: allocations - beforeD } });
};
