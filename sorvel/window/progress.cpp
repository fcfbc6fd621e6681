/*
 * Turns a download's numbers into what a game box shows: the bar, the percent text and the speed
 * line. SetDownloadProgress gives the bar a target, and repeated calls of OnProgressTick move it
 * there step by step. The text takes the percent the bar shows at that moment, so it follows the
 * glide and not the target. Controls are looked up by name on each call, and a missing one is
 * passed over.
 */
#include "sorvel/window/progress.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sorvel::window {
namespace {

void set_percent_text(skin::ControlTree& tree, skin::Control* text, int percent) {
  tree.SetAttribute(text, "text", fmt::format("{}%", std::clamp(percent, 0, 100)));
}

}  // namespace

std::string FormatSpeed(std::int64_t s) {
  if (s <= 0) return {};
  if (s >= 1'048'576) return fmt::format("{:.1f}MiB/s", static_cast<double>(s) / 1'048'576);
  if (s < 1024) return fmt::format("{}B/s", s);
  return fmt::format("{:.1f}KiB/s", static_cast<double>(s) / 1024);
}

std::string FormatRemaining(std::int64_t seconds) {
  if (seconds <= 0) return {};
  if (seconds >= 3600) return fmt::format("剩余 {}h{:02}m", seconds / 3600, (seconds % 3600) / 60);
  if (seconds < 60) return fmt::format("剩余 {}s", seconds);
  return fmt::format("剩余 {}m{:02}s", seconds / 60, seconds % 60);
}

DownloadProgress* FindProgressBar(skin::Control* box) {
  return dynamic_cast<DownloadProgress*>(skin::ControlTree::FindIn(box, "progressbar"));
}

void SetDownloadProgress(skin::ControlTree& tree, skin::Control* box, int percent, bool force) {
  skin::Control* text = skin::ControlTree::FindIn(box, "progresstext");
  if (box == nullptr || text == nullptr) return;
  const int p = std::clamp(percent, 0, 100);
  DownloadProgress* bar = FindProgressBar(box);
  if (bar == nullptr) {
    set_percent_text(tree, text, p);
    return;
  }
  // Read before SetProgress changes the target, and rounded to a whole percent: 41.6 gives 42.
  const int old = static_cast<int>(bar->target() + 0.5);
  // The cache value runs 15 points ahead and stops at 100, so p = 90 gives 100.
  bar->SetAttribute("cachevalue", std::to_string(std::min(p + 15, 100)));
  bar->SetProgress(p, force);
  if (force || p != old) {
    bar->EaseStep();
    set_percent_text(tree, text, bar->shown_percent());
    tree.Invalidate(bar);
  }
}

void ResetDownloadProgress(skin::ControlTree& tree, skin::Control* box) {
  if (DownloadProgress* bar = FindProgressBar(box); bar != nullptr && bar->cache_value() != 0) {
    bar->SetAttribute("cachevalue", "0");
  }
  // Forced, because a target already at 0 would count as unchanged and skip the redraw.
  SetDownloadProgress(tree, box, 0, true);
}

void ShowSpeedAndRemaining(skin::ControlTree& tree, skin::Control* box, std::int64_t speed,
                           std::int64_t downloaded, std::int64_t total, bool show) {
  skin::Control* label = skin::ControlTree::FindIn(box, "progressspeed");
  if (box == nullptr || label == nullptr) return;
  std::string text;
  if (show) {
    text = FormatSpeed(speed);
    if (!text.empty() && speed > 0 && total > downloaded) {
      // Whole seconds, rounded down: 500 bytes left at 1000 B/s gives 0, and the speed then stands
      // alone.
      const std::string left = FormatRemaining((total - downloaded) / speed);
      if (!left.empty()) text += "  " + left;
    }
  }
  tree.SetAttribute(label, "text", text);
  tree.SetVisible(label, !text.empty());
}

void OnProgressTick(skin::ControlTree& tree, skin::Control* box, int shared_percent) {
  DownloadProgress* bar = FindProgressBar(box);
  if (bar == nullptr) return;
  // A shared percent of 0 leaves the target as it is, so a tick doesn't send the bar back to the
  // start.
  if (shared_percent > 0) SetDownloadProgress(tree, box, shared_percent, false);
  bar->EaseStep();
  tree.Invalidate(bar);
  if (skin::Control* text = skin::ControlTree::FindIn(box, "progresstext")) {
    set_percent_text(tree, text, bar->shown_percent());
  }
}

}  // namespace sorvel::window
