// The game panel's pure helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sorvel/engine/launcher_state.hpp"

namespace sorvel::window {

// The version part of a version text ("当前版本:1.0.3" gives "1.0.3"): the
// text after its first ':', "--" for an empty one; a text without ':' as it is.
[[nodiscard]] std::u16string DisplayVersion(const std::u16string& text);

// The title zone 0 shows when its game has no name.
inline constexpr const char* kDefaultZoneTitle = "Sorvel";

// What the window says while the server is asked for Config.ini, the
// launcher's own update and the game slots (no panel yet).
inline constexpr std::string_view kConnectingText = "正在连接服务器…";
inline constexpr std::string_view kNewsLoadingText = "正在加载新闻…";
// Beside the zone's state once the built-in Config.ini is in use.
inline constexpr std::string_view kBuiltInConfigText = "未能从服务器获取配置，已使用内置配置";
// A zone whose Config.ini section was refused.
inline constexpr std::string_view kUnavailableText = "[不可用]";

// The link of the marquee item at `x`: the first item's for x < 0, else the
// item whose range holds x, else the one whose range's centre is nearest
// (the first of equals); "" without items.
[[nodiscard]] std::string CurrentMarqueeItem(const std::vector<engine::NewsItem>& news, int x);

}  // namespace sorvel::window
