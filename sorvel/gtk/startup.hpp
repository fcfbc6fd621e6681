// The launcher's process start: its crash record, one launcher per user,
// GTK, the skin (from disk or from the program), its font, and the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sorvel/skin/skin_source.hpp"

namespace sorvel::gtk {

inline constexpr std::string_view kEmbeddedSkinFailure =
    "无法打开内嵌资源！\n\n请先运行 pack_resources.bat 并重新编译 Launcher。";
inline constexpr std::string_view kEmbeddedSkinFailureCaption = "资源加载错误";

// The skin's source: the resources folder beside the program when its
// global.xml is there, else the archive `open_embedded` opens (called only
// then); nothing when that fails.
[[nodiscard]] std::unique_ptr<skin::SkinSource> ChooseSkinSource(
    const std::string& exe_folder, const std::function<std::optional<skin::MemoryZip>()>& open_embedded);

// The whole launcher, with the tools archive the program carries; returns
// the process's exit code.
// `args`: the program's arguments; only the self-update's start marker
// (engine::kStartedArgument) is read.
int RunLauncher(std::span<const std::uint8_t> tools_archive, std::span<char*> args = {});

}  // namespace sorvel::gtk
