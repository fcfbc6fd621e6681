#include "quillet/app/shell/popout_windows.hpp"

#include <algorithm>
#include <cmath>

#include "quillet/app/shell/console_window.hpp"
#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kPopoutLog{"quillet_lib::popout"};
constexpr std::size_t kMaxPopoutLabel = 64;

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool contains(std::span<const Monitor> list, const Monitor& m) {
  return std::ranges::any_of(list, [&](const Monitor& o) { return o.area == m.area; });
}

int scaled_80(int length) { return static_cast<int>(std::lround(static_cast<double>(length) * 0.8)); }

}  // namespace

bool is_popout_label(std::string_view label) {
  if (label.size() <= kPopoutPrefix.size() || label.size() > kMaxPopoutLabel) return false;
  if (!label.starts_with(kPopoutPrefix)) return false;
  return std::ranges::all_of(label.substr(kPopoutPrefix.size()), label_char);
}

std::optional<std::string> popout_label_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(url.substr(0, colon), "about")) return std::nullopt;
  const std::string_view rest = url.substr(colon + 1);
  const auto hash = rest.find('#');
  if (hash == std::string_view::npos || rest.substr(0, hash) != "blank") return std::nullopt;
  const std::string_view fragment = rest.substr(hash + 1);
  if (!is_popout_label(fragment)) return std::nullopt;
  return std::string(fragment);
}

std::optional<Monitor> choose_popout_monitor(std::span<const Monitor> candidates, const std::optional<Monitor>& console,
                                             std::span<const Monitor> occupied) {
  const auto first = [&](auto&& pred) -> std::optional<Monitor> {
    const auto it = std::ranges::find_if(candidates, pred);
    if (it == candidates.end()) return std::nullopt;
    return *it;
  };
  if (console) {
    const auto not_console = [&](const Monitor& m) { return m.area != console->area; };
    if (auto m = first([&](const Monitor& c) { return not_console(c) && !contains(occupied, c); })) return m;
    if (auto m = first(not_console)) return m;
    return console;
  }
  if (auto m = first([&](const Monitor& c) { return !contains(occupied, c); })) return m;
  if (!candidates.empty()) return candidates.front();
  return std::nullopt;
}

Rect popout_placement(const Rect& work_area) {
  const int width = scaled_80(work_area.width);
  const int height = scaled_80(work_area.height);
  return {work_area.x + (work_area.width - width) / 2, work_area.y + (work_area.height - height) / 2, width, height};
}

bool finds_popout(Shell& shell, std::string_view label) {
  return label.size() >= kPopoutPrefix.size() && label.starts_with(kPopoutPrefix) && shell.exists(label);
}

std::optional<WindowSpec> open_popout_window(Shell& shell, std::string_view url) {
  const auto label = popout_label_of(url);
  if (!label) {
    QLOG_WARN_F(kPopoutLog, (base::log::Fields{base::log::field("url", url)}), "refusing to open a window");
    return std::nullopt;
  }
  if (shell.exists(*label)) {
    QLOG_WARN_F(kPopoutLog, (base::log::Fields{base::log::field("label", *label)}), "popout window already exists");
    return std::nullopt;
  }
  return WindowSpec{
      .label = *label,
      .page = "about:blank",
      .title = "Quillet",
      .inner_size = {960, 600},
      .min_inner_size = Size{480, 300},
      .background = {5, 6, 10, 255},
      .title_follows_document = true,
      .on_ready = [&shell, label = *label] { place_popout(shell, label); },
  };
}

void place_popout(Shell& shell, std::string_view label) {
  auto candidates = shell.all_monitors();
  const std::optional<Monitor> console = shell.current_monitor(kConsoleLabel);
  std::vector<Monitor> occupied;
  for (const auto& other : shell.labels_with_prefix(kPopoutPrefix)) {
    if (other == label) continue;
    if (auto m = shell.current_monitor(other)) occupied.push_back(*m);
  }
  const std::span<const Monitor> listed = candidates ? std::span<const Monitor>(*candidates) : std::span<const Monitor>();
  if (const auto chosen = choose_popout_monitor(listed, console, occupied)) {
    (void)shell.set_outer_rect(label, popout_placement(chosen->work_area));
  }
  (void)shell.show(label);
  (void)shell.focus(label);
}

}  // namespace quillet::shell
