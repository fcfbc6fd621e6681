// Enlarges a decoded picture to its box and sharpens it, on this computer's
// GPU: a bicubic pass that does not ring (only when the size changes), then
// a contrast-adaptive sharpening pass, each one triangle over the viewport,
// on an OffscreenCanvas of the worker's own.
import type { Enhance } from "../worker/messages";

/** Sharpening strength by level; negative weights on the neighbours sharpen. */
export const PEAK: Readonly<Record<Enhance, number>> = { off: 0, low: -0.06, medium: -0.1, high: -0.14 };

/** A decoded picture as the enhancer takes it. */
export type EnhanceSource = TexImageSource & { displayWidth?: number; displayHeight?: number };

export interface Enhancer {
  render(picture: EnhanceSource, w: number, h: number, level: Enhance): OffscreenCanvas | null;
  readonly lost: boolean;
}

// The corners (−1, −1), (3, −1), (−1, 3) from the vertex index alone: one
// triangle that covers the whole viewport, with no buffers.
const VERTEX = `#version 300 es
void main() {
  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}`;

// Catmull-Rom (a = −0.5) with the two middle taps of each axis merged into
// one linear fetch: nine fetches instead of sixteen. The result is held
// between the four nearest source texels, so edges get no over- or undershoot.
const UPSCALE = `#version 300 es
precision highp float;
uniform sampler2D src;
uniform vec2 srcSize;
uniform vec2 ratio;
out vec4 color;
vec3 at(vec2 p) { return texture(src, p / srcSize).rgb; }
void main() {
  vec2 q = gl_FragCoord.xy * ratio;
  vec2 t1 = floor(q - 0.5) + 0.5;
  vec2 f = q - t1;
  vec2 f2 = f * f;
  vec2 f3 = f2 * f;
  vec2 w0 = -0.5 * f + f2 - 0.5 * f3;
  vec2 w1 = 1.0 - 2.5 * f2 + 1.5 * f3;
  vec2 w2 = 0.5 * f + 2.0 * f2 - 1.5 * f3;
  vec2 w3 = -0.5 * f2 + 0.5 * f3;
  vec2 w12 = w1 + w2;
  vec2 p0 = t1 - 1.0;
  vec2 p12 = t1 + w2 / w12;
  vec2 p3 = t1 + 2.0;
  vec3 c =
      (at(vec2(p0.x, p0.y)) * w0.x + at(vec2(p12.x, p0.y)) * w12.x + at(vec2(p3.x, p0.y)) * w3.x) * w0.y +
      (at(vec2(p0.x, p12.y)) * w0.x + at(vec2(p12.x, p12.y)) * w12.x + at(vec2(p3.x, p12.y)) * w3.x) * w12.y +
      (at(vec2(p0.x, p3.y)) * w0.x + at(vec2(p12.x, p3.y)) * w12.x + at(vec2(p3.x, p3.y)) * w3.x) * w3.y;
  ivec2 last = ivec2(srcSize) - 1;
  ivec2 i0 = clamp(ivec2(floor(t1)), ivec2(0), last);
  ivec2 i1 = clamp(ivec2(floor(t1)) + 1, ivec2(0), last);
  vec3 a = texelFetch(src, i0, 0).rgb;
  vec3 b = texelFetch(src, ivec2(i1.x, i0.y), 0).rgb;
  vec3 d = texelFetch(src, ivec2(i0.x, i1.y), 0).rgb;
  vec3 e = texelFetch(src, i1, 0).rgb;
  color = vec4(clamp(c, min(min(a, b), min(d, e)), max(max(a, b), max(d, e))), 1.0);
}`;

// Contrast-adaptive sharpening of the luma; rows are read flipped so that
// the picture, stored top row first, stands upright on the canvas.
const SHARPEN = `#version 300 es
precision highp float;
uniform sampler2D img;
uniform float peak;
out vec4 color;
ivec2 last;
ivec2 here;
vec3 rgb(int dx, int dy) { return texelFetch(img, clamp(here + ivec2(dx, dy), ivec2(0), last), 0).rgb; }
float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
void main() {
  last = textureSize(img, 0) - 1;
  here = ivec2(gl_FragCoord.xy);
  here.y = last.y - here.y;
  vec3 centre = rgb(0, 0);
  float e = luma(centre);
  float a = luma(rgb(-1, -1)), b = luma(rgb(0, -1)), c = luma(rgb(1, -1));
  float d = luma(rgb(-1, 0)), f = luma(rgb(1, 0));
  float g = luma(rgb(-1, 1)), h = luma(rgb(0, 1)), i = luma(rgb(1, 1));
  float mn = min(min(min(b, d), min(e, f)), h);
  mn += min(mn, min(min(a, c), min(g, i)));
  float mx = max(max(max(b, d), max(e, f)), h);
  mx += max(mx, max(max(a, c), max(g, i)));
  float amp = clamp(sqrt(min(mn, 2.0 - mx) / max(mx, 0.00001)), 0.0, 1.0);
  float w = amp * peak;
  float l = (e + w * (b + d + f + h)) / (1.0 + 4.0 * w);
  color = vec4(clamp(centre + (l - e), 0.0, 1.0), 1.0);
}`;

interface Pass {
  program: WebGLProgram;
  uniforms: Record<string, WebGLUniformLocation | null>;
}

export class PictureEnhancer implements Enhancer {
  readonly canvas: OffscreenCanvas;
  readonly maxSize: number;
  private readonly gl: WebGL2RenderingContext;
  private readonly upscale: Pass;
  private readonly sharpen: Pass;
  private readonly src: WebGLTexture;
  private readonly mid: WebGLTexture;
  private readonly fbo: WebGLFramebuffer;
  private srcW = 0;
  private srcH = 0;
  /** The size `mid` was allocated at. */
  midW = 0;
  midH = 0;

  constructor(canvas: OffscreenCanvas = new OffscreenCanvas(16, 16)) {
    this.canvas = canvas;
    const gl = canvas.getContext("webgl2", {
      alpha: false,
      antialias: false,
      depth: false,
      stencil: false,
      premultipliedAlpha: false,
      preserveDrawingBuffer: false,
    });
    if (!gl) throw new Error("no WebGL2");
    this.gl = gl;
    this.maxSize = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE) as number, gl.getParameter(gl.MAX_RENDERBUFFER_SIZE) as number);
    this.upscale = this.pass(UPSCALE, ["src", "srcSize", "ratio"]);
    this.sharpen = this.pass(SHARPEN, ["img", "peak"]);
    this.src = this.texture(gl.LINEAR);
    this.mid = this.texture(gl.NEAREST);
    this.fbo = gl.createFramebuffer()!;
    // Drawing without attributes still wants a vertex array bound.
    gl.bindVertexArray(gl.createVertexArray());
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.useProgram(this.upscale.program);
    gl.uniform1i(this.upscale.uniforms.src!, 0);
    gl.useProgram(this.sharpen.program);
    gl.uniform1i(this.sharpen.uniforms.img!, 0);
    gl.activeTexture(gl.TEXTURE0);
  }

  get lost(): boolean {
    return this.gl.isContextLost();
  }

  /** The picture at w × h on the enhancer's canvas; null when a size is beyond the GPU's. */
  render(picture: EnhanceSource, w: number, h: number, level: Enhance): OffscreenCanvas | null {
    const { gl } = this;
    const [a, o] = sizeOf(picture);
    if (w > this.maxSize || h > this.maxSize || a > this.maxSize || o > this.maxSize) return null;
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    gl.bindTexture(gl.TEXTURE_2D, this.src);
    if (a !== this.srcW || o !== this.srcH) {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, picture);
      this.srcW = a;
      this.srcH = o;
    } else {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, gl.RGBA, gl.UNSIGNED_BYTE, picture);
    }
    let input = this.src;
    if (w !== a || h !== o) {
      if (w !== this.midW || h !== this.midH) {
        gl.bindTexture(gl.TEXTURE_2D, this.mid);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
        gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
        gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.mid, 0);
        this.midW = w;
        this.midH = h;
        gl.bindTexture(gl.TEXTURE_2D, this.src);
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
      gl.viewport(0, 0, w, h);
      gl.useProgram(this.upscale.program);
      gl.uniform2f(this.upscale.uniforms.srcSize!, a, o);
      gl.uniform2f(this.upscale.uniforms.ratio!, a / w, o / h);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      input = this.mid;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    gl.bindTexture(gl.TEXTURE_2D, input);
    gl.useProgram(this.sharpen.program);
    gl.uniform1f(this.sharpen.uniforms.peak!, PEAK[level]);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (gl.isContextLost()) throw new Error("WebGL context lost");
    return this.canvas;
  }

  private texture(filter: number): WebGLTexture {
    const { gl } = this;
    const t = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }

  private pass(fragment: string, names: string[]): Pass {
    const { gl } = this;
    const program = gl.createProgram()!;
    gl.attachShader(program, this.shader(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(program, this.shader(gl.FRAGMENT_SHADER, fragment));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) {
      throw new Error(`program: ${gl.getProgramInfoLog(program) ?? ""}`);
    }
    const uniforms: Pass["uniforms"] = {};
    for (const n of names) uniforms[n] = gl.getUniformLocation(program, n);
    return { program, uniforms };
  }

  private shader(type: number, source: string): WebGLShader {
    const { gl } = this;
    const s = gl.createShader(type)!;
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      throw new Error(`shader: ${gl.getShaderInfoLog(s) ?? ""}`);
    }
    return s;
  }
}

/** The picture's display size: a video frame's, else an image's own. */
export function sizeOf(picture: EnhanceSource): [number, number] {
  const p = picture as { displayWidth?: number; displayHeight?: number; width?: number; height?: number };
  return [p.displayWidth ?? p.width ?? 0, p.displayHeight ?? p.height ?? 0];
}
