// A game's versions: the installed one in its version.txt, the published one
// at the head of its file list (or in a version.txt beside its files), and
// the two texts the version panel shows.
#pragma once

#include <string>
#include <string_view>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"

namespace sorvel::engine {

// Without the blanks (space, TAB, CR, LF) around it.
[[nodiscard]] std::string TrimSpaces(std::string_view text);
void Trim(std::string& text);
// The value of a leading ";VERSION=" (exact case) up to the first '|',
// trimmed; "" without one.
[[nodiscard]] std::string ParseVersionTag(std::string_view text);
// The first 127 bytes of folder + "version.txt", trimmed; "" when unreadable.
[[nodiscard]] std::u16string ReadLocalVersion(const std::string& folder);
// The file list's tag, else the trimmed upgradePath/version.txt; "" when
// neither answers.
[[nodiscard]] std::string FetchRemoteVersion(const std::string& upgradeLink, const std::string& upgradePath,
                                             base::LauncherLog& log, quillet::base::Clock& clock);
// "当前版本:<local>" and "最新版本:<remote>" ("--" for an unknown one); both
// empty when neither is known.
void FormatVersionTexts(const std::u16string& local, const std::u16string& remote, std::u16string& current,
                        std::u16string& latest);

}  // namespace sorvel::engine
