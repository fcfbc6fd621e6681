/*
 * A progress bar that paints a fore image over its filled share and a moving light band on top.
 * SetProgress only sets a target; the shown value moves there in EaseStep, which painting itself
 * calls, so the glide's speed depends on how often the bar is painted or stepped. The "value"
 * attribute skips the glide, and the cache value is stored without being drawn.
 */
#include "sorvel/window/download_progress.hpp"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sorvel/skin/render.hpp"

namespace sorvel::window {
namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr std::uint64_t kBandPeriodMs = 2400;

}  // namespace

int ReadPercent(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap also keeps a long run of digits from overflowing, since v is at most 1000 before the
    // next multiplication.
    v = std::min<long long>(v * 10 + (text[i] - '0'), 1000);  // past 100 it clamps anyway
  }
  if (negative) v = -v;
  return static_cast<int>(std::clamp<long long>(v, 0, 100));
}

DownloadProgress::DownloadProgress(std::function<std::uint64_t()> now_ms)
    : Control("DownloadProgress"), now_ms_(now_ms ? std::move(now_ms) : steady_ms) {
  Control::SetAttribute("height", "36");
  Control::SetAttribute("isstretchfore", "true");
  Control::SetAttribute("progresscolor", "");
  Control::SetAttribute("bkimage", "file='../basic/progress_bg.png'");
  Control::SetAttribute("foreimage", "file='../basic/progress_fg.png'");
}

void DownloadProgress::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "cachevalue") {
    const int v = ReadPercent(value);
    // An unchanged number returns early and asks for no repaint.
    if (v == cache_) return;
    cache_ = v;
    RequestRepaint();
    return;
  }
  if (name == "value") {
    target_ = ReadPercent(value);
    shown_ = target_;
    RequestRepaint();
    return;
  }
  Control::SetAttribute(name, value);
}

void DownloadProgress::SetProgress(int percent, bool snap) {
  target_ = std::clamp(percent, 0, 100);
  RequestRepaint();
  if (snap || target_ < shown_) shown_ = target_;
}

void DownloadProgress::EaseStep() {
  const double target = static_cast<int>(target_ + 0.5);
  if (shown_ < target) {
    const double gap = target - shown_;
    // Without the jump below half a percent the value would creep toward the target for many more
    // steps. From 0 toward 50 it goes to 17.5, then to 17.5 + 32.5 * 0.35 = 28.875.
    shown_ = gap < 0.5 ? target : shown_ + gap * 0.35;
  } else if (shown_ > target) {
    shown_ = target;
  }
}

int DownloadProgress::shown_percent() const { return std::clamp(static_cast<int>(shown_ + 0.5), 0, 100); }

void DownloadProgress::paint_custom(void* cairo_context, skin::ImageCache& images) {
  auto* cr = static_cast<cairo_t*>(cairo_context);
  // PaintFill steps again when the bar is over 2 pixels each way, so one paint can move the value
  // twice: the fore image shows the first step, the band the second.
  EaseStep();
  // The fore image over the filled share (the background image is the
  // painter's).
  const skin::Rect& r = rect();
  const int fill = r.width() * shown_percent() / 100;
  if (fill > 0) {
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, fill, r.height());
    cairo_clip(cr);
    const bool stretch = attribute_or("isstretchfore", "true") == "true";
    // Stretched, the whole image is squeezed into the filled part; otherwise it is laid out over
    // the full bar and the clip uncovers its left share.
    const skin::Rect area = stretch ? skin::Rect{r.left, r.top, r.left + fill, r.bottom} : r;
    skin::PaintImage(cr, area, attribute_or("foreimage"), images);
    cairo_restore(cr);
  }
  PaintFill(cairo_context);
}

void DownloadProgress::PaintFill(void* cairo_context) {
  auto* cr = static_cast<cairo_t*>(cairo_context);
  const skin::Rect& r = rect();
  const int w = r.width(), h = r.height();
  if (w <= 2 || h <= 2) return;
  EaseStep();
  if (shown_ <= 0) return;
  const int fill_w = std::max(2, static_cast<int>(w * shown_ / 100 + 0.5));
  const float band_w = static_cast<float>(fill_w) * 0.28f;
  const double phase = static_cast<double>(now_ms_() % kBandPeriodMs) / kBandPeriodMs;
  // The band enters from one band width left of the bar and leaves at the end of the filled part.
  // With 60 pixels filled it is 16.8 wide, and at half the period it starts at 76.8 * 0.5 - 16.8 =
  // 21.6 from the left edge.
  const double band_x = (fill_w + band_w) * phase + r.left - band_w;
  const double band_draw_w = std::max(10.0, static_cast<double>(band_w));
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  // The clip keeps the band inside the filled part while it enters and leaves.
  cairo_rectangle(cr, r.left, r.top, fill_w, h);
  cairo_clip(cr);
  cairo_pattern_t* band = cairo_pattern_create_linear(band_x, 0, band_x + band_draw_w, 0);
  cairo_pattern_add_color_stop_rgba(band, 0, 0xDC / 255.0, 0xE1 / 255.0, 0xE6 / 255.0, 0);
  cairo_pattern_add_color_stop_rgba(band, 0.5, 0xF5 / 255.0, 0xF8 / 255.0, 1, 0x46 / 255.0);
  cairo_pattern_add_color_stop_rgba(band, 1, 0xDC / 255.0, 0xE1 / 255.0, 0xE6 / 255.0, 0);
  cairo_pattern_set_extend(band, CAIRO_EXTEND_REPEAT);
  cairo_set_source(cr, band);
  cairo_rectangle(cr, band_x, r.top, band_draw_w, h);
  cairo_fill(cr);
  cairo_pattern_destroy(band);
  cairo_restore(cr);
}

}  // namespace sorvel::window
