// The language of the program's own texts: Chinese or English.
#pragma once

#include <cstdint>
#include <functional>

namespace quillet::config {

enum class UiLanguage : std::uint8_t { Zh, En };

// Reads one environment variable; null when unset.
using GetEnv = std::function<const char*(const char*)>;

// The language the desktop session asks for: the first of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG that holds a value decides, and a value starting with
// "zh" is Chinese; without any, English.
[[nodiscard]] UiLanguage system_ui_language(const GetEnv& getenv);
[[nodiscard]] UiLanguage system_ui_language();

// The current UI language: the one last switched to in this process; before
// any switch the configured `language` of the settings, else the system's.
// The first answer is kept for the rest of the process.
[[nodiscard]] UiLanguage ui_language();
void switch_ui_language(UiLanguage language);

}  // namespace quillet::config
