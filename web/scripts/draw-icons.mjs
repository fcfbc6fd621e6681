// Draws the application icon (a rounded blue square with a white "Q") at
// every size the program and its pages use. Run it after changing the
// drawing and commit the files it writes:
//   node scripts/draw-icons.mjs
import { writeFileSync } from "node:fs";
import { PNG } from "pngjs";

const here = new URL("..", import.meta.url);

function inRoundedSquare(x, y) {
  const m = 0.03, r = 0.22, lo = m + r, hi = 1 - m - r;
  if (x < m || x > 1 - m || y < m || y > 1 - m) return false;
  const dx = x < lo ? lo - x : x > hi ? x - hi : 0;
  const dy = y < lo ? lo - y : y > hi ? y - hi : 0;
  return dx * dx + dy * dy <= r * r;
}

function distanceToSegment(x, y, ax, ay, bx, by) {
  const vx = bx - ax, vy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)));
  return Math.hypot(x - ax - t * vx, y - ay - t * vy);
}

function inMonogram(x, y) {
  const d = Math.hypot(x - 0.5, y - 0.47);
  if (d <= 0.27 && d >= 0.17) return true;
  return distanceToSegment(x, y, 0.56, 0.6, 0.74, 0.78) <= 0.055;
}

function draw(size) {
  const png = new PNG({ width: size, height: size });
  const n = 4; // samples per axis
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let square = 0, mark = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) / size, y = (py + (sy + 0.5) / n) / size;
          if (inRoundedSquare(x, y)) {
            square++;
            if (inMonogram(x, y)) mark++;
          }
        }
      }
      const k = (py * size + px) * 4;
      const t = (px + py) / (2 * size); // a diagonal shade of blue
      const blue = [Math.round(0x3a + 0x20 * t), Math.round(0x6f - 0x10 * t), 0xf2];
      const white = mark / Math.max(square, 1);
      for (let c = 0; c < 3; c++) png.data[k + c] = Math.round(blue[c] * (1 - white) + 255 * white);
      png.data[k + 3] = Math.round((255 * square) / (n * n));
    }
  }
  return PNG.sync.write(png, { colorType: 6 });
}

const big = draw(256);
writeFileSync(new URL("public/icon.png", here), big);
writeFileSync(new URL("icons/128x128@2x.png", here), big);
writeFileSync(new URL("icons/128x128.png", here), draw(128));
writeFileSync(new URL("icons/32x32@2x.png", here), draw(64));
writeFileSync(new URL("icons/32x32.png", here), draw(32));
