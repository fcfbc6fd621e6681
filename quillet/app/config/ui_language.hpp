// The language of the program's own texts: Chinese or English, one choice
// for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quillet::config {

enum class UiLanguage : std::uint8_t { Zh, En };

// "zh" or "en": the form of config.toml, the pages and their events.
[[nodiscard]] std::string_view language_text(UiLanguage l);
// The text form back; none for anything else.
[[nodiscard]] std::optional<UiLanguage> language_from_text(std::string_view text);

// Reads one environment variable; null when unset.
using GetEnv = std::function<const char*(const char*)>;

// The language the desktop session asks for, as gettext picks it: LC_ALL,
// else LC_MESSAGES, else LANG names the locale; LANGUAGE's first entry
// counts only when that locale isn't C or POSIX. The language code "zh",
// with any region, is Chinese; everything else English.
[[nodiscard]] UiLanguage system_ui_language(const GetEnv& getenv);
[[nodiscard]] UiLanguage system_ui_language();

// One byte: unresolved, or a language. Once resolved it never goes back.
class UiLanguageCell {
 public:
  // The current language, resolving it first from the configured one, else
  // the system's. A language stored meanwhile (a switch) wins over the
  // resolution, and every caller sees the winner.
  [[nodiscard]] UiLanguage resolve(const std::function<std::optional<UiLanguage>()>& configured,
                                   const std::function<UiLanguage()>& system);
  // Stores `language`; the previous value, none when it was unresolved.
  std::optional<UiLanguage> exchange(UiLanguage language);
  [[nodiscard]] std::optional<UiLanguage> current() const;

 private:
  std::atomic<std::uint8_t> value_{0};  // 0 unresolved, else the language plus one
};

// The process's cell.
[[nodiscard]] UiLanguageCell& ui_language_cell();
// The process's language: config.toml's `language`, else the system's.
[[nodiscard]] UiLanguage resolve_ui_language();
// Makes `language` the process's; the previous value.
std::optional<UiLanguage> exchange_ui_language(UiLanguage language);

}  // namespace quillet::config
