// The tools archive the launcher carries inside itself: the 7-Zip program
// that unpacks the game, and the remote desktop program support staff use.
// It is unpacked beside the launcher at every start and before each remote
// assistance.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/base/message_boxes.hpp"

namespace sorvel::engine {

inline constexpr std::string_view kSevenZipProgram = "7z";
inline constexpr std::string_view kRemoteDeskProgram = "SorvelDesk";

// Whether an entry (its part after the last '/' or '\') is the remote desktop
// program, letter case ignored.
[[nodiscard]] bool IsSoftToolName(std::string_view entry);

// Unpacks `archive` into `softFolder` (ends with '/'): the remote desktop
// program and every other file each time, the 7-Zip files only when missing.
// Both programs get the execute bit. Outcomes are log lines (tag
// "SoftTools"); nothing here stops the launcher.
void ExtractSoftTools(std::span<const std::uint8_t> archive, const std::string& softFolder, base::LauncherLog& log);

// Starts the remote desktop program of `softFolder` in that folder, or shows
// the box that says it is missing (`caption`, else "远程协助").
using DetachedSpawner = std::function<bool(const std::vector<std::string>& argv, const std::string& folder)>;
using BoxShower = std::function<void(const base::MessageBoxSpec&)>;
void StartRemoteAssistance(const std::string& softFolder, const std::string& caption, const BoxShower& box,
                           const DetachedSpawner& spawn);
// The same with the platform's detached start.
void StartRemoteAssistance(const std::string& softFolder, const std::string& caption, const BoxShower& box);

}  // namespace sorvel::engine
