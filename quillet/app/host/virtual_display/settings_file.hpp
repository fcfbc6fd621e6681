// The virtual display's settings file, vdd_settings.xml: the modes it offers,
// the wanted one first, written whole before every enable. The display reads
// its first mode when it is defined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillet/app/host/virtual_display/mode.hpp"
#include "quillet/base/error.hpp"

namespace quillet::host::virtual_display {

struct ModeEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> rates;
  friend bool operator==(const ModeEntry&, const ModeEntry&) = default;
};

// The wanted mode (its rate clamped to 24..240, then 60 unless it asked for
// 60), then the common modes at 60 Hz that have another size.
[[nodiscard]] std::vector<ModeEntry> mode_list(Mode wanted);
// The whole file.
[[nodiscard]] std::string driver_settings_text(Mode wanted);

// Root's folder is machine-wide and takes nothing from the environment but
// the install root; another user's is under their data folder.
[[nodiscard]] std::filesystem::path driver_settings_dir();
[[nodiscard]] base::Result<void> write_driver_settings(Mode wanted);
// The same into `dir`, created (0755) when missing; a folder that is a
// link or someone else's is refused.
[[nodiscard]] base::Result<void> write_driver_settings_in(const std::filesystem::path& dir, Mode wanted);
// The first mode of the file in `dir`, at its first rate.
[[nodiscard]] base::Result<Mode> read_driver_settings_mode(const std::filesystem::path& dir);

}  // namespace quillet::host::virtual_display
