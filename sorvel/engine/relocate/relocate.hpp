// The first run: a launcher started from anywhere offers to move itself to a
// disk with room for the game, into a folder named after itself, starts the
// copy there and ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvel/base/message_boxes.hpp"

namespace sorvel::engine {

inline constexpr std::uint64_t kInstallFreeBytes = 64'424'509'440;  // 60 GiB

struct RelocateDeps {
  // The folder picker with this title; empty when cancelled.
  std::function<std::string(const std::string& title)> choose_folder;
  // Bytes the user may still write there; nothing when it can't be told.
  std::function<std::optional<std::uint64_t>(const std::string& path)> free_bytes;
  std::function<void(const base::MessageBoxSpec&)> box;
  std::function<bool(const std::vector<std::string>& argv, const std::string& folder)> spawn;
  // Ends the process (tests record it and go on).
  std::function<void(int code)> exit_process;
};

// The folder an installation gets for the launcher's name: '/', NUL and a
// leading '.' become '_'.
[[nodiscard]] std::string InstallFolderName(const std::string& name);

// Whether the launcher at `exePath` counts as installed: no name, no folder
// in the path, its folder named after it (or "Release"/"Debug"), or a
// "Game", "soft" or "tmp" folder beside it.
[[nodiscard]] bool IsInstalled(const std::string& exePath, const std::string& name);

// False when the launcher stays; otherwise it has asked `exit_process` to
// end the launcher (after starting its copy, or after a box saying why not).
bool RelocateOnFirstRun(const std::string& exePath, const std::string& name, const RelocateDeps& deps);

// Copies a folder with its files (modes kept) and sub-folders; false at the
// first failure.
[[nodiscard]] bool CopyDirectoryTree(const std::string& source, const std::string& destination);

}  // namespace sorvel::engine
