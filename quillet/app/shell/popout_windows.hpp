// The console page's pop-outs: empty windows its web view opens and keeps
// drawing into, one remote display each, spread over the monitors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

inline constexpr std::string_view kPopoutPrefix = "popout-";

// 8 to 64 characters: the prefix, then a to z, 0 to 9 and '-'.
[[nodiscard]] bool is_popout_label(std::string_view label);
// The label of "about:blank#<label>", when the fragment is one.
[[nodiscard]] std::optional<std::string> popout_label_of(std::string_view url);

// Where a new pop-out goes: a monitor other than the console's that no
// pop-out holds, else one other than the console's, else the console's.
[[nodiscard]] std::optional<Monitor> choose_popout_monitor(std::span<const Monitor> candidates,
                                                           const std::optional<Monitor>& console,
                                                           std::span<const Monitor> occupied);
// 80 % of the work area, centred.
[[nodiscard]] Rect popout_placement(const Rect& work_area);

// A window the commands may act on as a pop-out: at least the prefix long,
// starting with it, and open.
[[nodiscard]] bool finds_popout(Shell& shell, std::string_view label);

// The console's answer to window.open(): the pop-out's WindowSpec, or none with a
// warning. Runs on the event loop, which makes windows one at a time.
[[nodiscard]] std::optional<WindowSpec> open_popout_window(Shell& shell, std::string_view url);

// Once its page is ready: placed on its monitor, shown and focused.
void place_popout(Shell& shell, std::string_view label);

}  // namespace quillet::shell
