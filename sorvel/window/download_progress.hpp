// The game box's progress bar: it glides toward each new value (35 % of the
// gap per step, never backwards), sweeps a soft light band along the filled
// part every 2.4 s, and keeps a second "cache" value for its callers.
#pragma once

#include <cstdint>
#include <functional>

#include "sorvel/skin/control.hpp"

namespace sorvel::window {

class DownloadProgress final : public skin::Control {
 public:
  // `now_ms` gives milliseconds on a steady clock, for the band's phase.
  explicit DownloadProgress(std::function<std::uint64_t()> now_ms = {});

  // "value" and "cachevalue": leading blanks, a sign and digits, clamped to
  // 0..100 ("value" also jumps the shown value there).
  void SetAttribute(std::string_view name, std::string_view value) override;
  // The target; the shown value jumps when `snap` or when it lies above.
  void SetProgress(int percent, bool snap);
  // One step of the glide.
  void EaseStep();

  [[nodiscard]] double target() const { return target_; }
  [[nodiscard]] double shown() const { return shown_; }
  [[nodiscard]] int cache_value() const { return cache_; }
  // The shown value as the percent text and the bar draw it.
  [[nodiscard]] int shown_percent() const;

  void paint_custom(void* cairo_context, skin::ImageCache& images) override;

 private:
  void PaintFill(void* cairo_context);

  std::function<std::uint64_t()> now_ms_;
  double target_ = 0;
  double shown_ = 0;
  int cache_ = 0;
};

// The decimal number at the start of `text` (blanks, a sign, digits; 0 when
// none), clamped to 0..100.
[[nodiscard]] int ReadPercent(std::string_view text);

}  // namespace sorvel::window
