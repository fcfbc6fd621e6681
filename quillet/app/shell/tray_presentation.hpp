// What the tray shows of the status: its tooltip and its picture, dimmed
// while the host isn't reachable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

inline constexpr std::string_view kTrayId = "quillet";
inline constexpr std::string_view kTrayTitle = "SorvelDesk";

// "Control code 012 345", or its Chinese form.
[[nodiscard]] std::string tray_tooltip(std::uint32_t code, config::UiLanguage language);

// The whole tooltip: the title and the status on the first line, then the
// control code and an available update, each on a line of its own.
[[nodiscard]] std::string tray_tooltip_text(const link::host::HostStatus& host, const UpdateStatus& update,
                                            const std::optional<ServiceLink>& service, config::UiLanguage language);

// The normal picture only while the relay has the host and, for a client of
// the host service, its pipe is up.
[[nodiscard]] bool tray_icon_dimmed(const link::host::HostStatus& host, const std::optional<ServiceLink>& service);

// 64 x 64 RGBA, decoded once; empty when the embedded picture can't be read.
[[nodiscard]] const TrayImage& tray_icon_image();
// The same in grey and more transparent, computed once.
[[nodiscard]] const TrayImage& dim_icon();
[[nodiscard]] std::array<std::uint8_t, 4> dim_pixel(std::array<std::uint8_t, 4> rgba);

}  // namespace quillet::shell
