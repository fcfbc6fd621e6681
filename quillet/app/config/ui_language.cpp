/*
 * Decides which of two languages the process uses and keeps that choice in one atomic byte. The
 * first resolve asks the settings, then the environment, and stores the answer; later calls read
 * the byte alone. An exchange overwrites it at once, and a resolution still under way then gives
 * up its own result for the stored one.
 */
#include "quillet/app/config/ui_language.hpp"

#include <cstdlib>
#include <string_view>

#include "quillet/app/config/settings.hpp"

namespace quillet::config {
namespace {

// The shift by one keeps 0 free for unresolved: Zh is stored as 1, En as 2. decode must therefore
// not be given 0.
std::uint8_t encode(UiLanguage l) { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(l) + 1); }
UiLanguage decode(std::uint8_t v) { return static_cast<UiLanguage>(v - 1); }

const char* set_value(const GetEnv& getenv, const char* name) {
  const char* value = getenv(name);
  // An empty variable counts as unset, so an empty LC_ALL lets LC_MESSAGES or LANG decide.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The language code of a locale or LANGUAGE entry: what stands before its
// territory, code set and modifier.
bool is_chinese(std::string_view name) {
  // The colon ends the first entry of a LANGUAGE list: both "zh_CN.UTF-8" and "zh:en" leave "zh".
  // With none of these characters the whole name is compared.
  const auto end = name.find_first_of("_.@:");
  return name.substr(0, end) == "zh";
}

}  // namespace

std::string_view language_text(UiLanguage l) { return l == UiLanguage::Zh ? "zh" : "en"; }

std::optional<UiLanguage> language_from_text(std::string_view text) {
  if (text == "zh") return UiLanguage::Zh;
  if (text == "en") return UiLanguage::En;
  return std::nullopt;
}

UiLanguage system_ui_language(const GetEnv& getenv) {
  const char* locale = set_value(getenv, "LC_ALL");
  if (locale == nullptr) locale = set_value(getenv, "LC_MESSAGES");
  if (locale == nullptr) locale = set_value(getenv, "LANG");
  const std::string_view name = locale != nullptr ? locale : "C";
  // Without a real locale gettext translates nothing, whatever LANGUAGE says.
  if (name == "C" || name.starts_with("C.") || name == "POSIX") return UiLanguage::En;
  if (const char* list = set_value(getenv, "LANGUAGE")) return is_chinese(list) ? UiLanguage::Zh : UiLanguage::En;
  return is_chinese(name) ? UiLanguage::Zh : UiLanguage::En;
}

UiLanguage system_ui_language() {
  return system_ui_language([](const char* name) { return std::getenv(name); });
}

UiLanguage UiLanguageCell::resolve(const std::function<std::optional<UiLanguage>()>& configured,
                                   const std::function<UiLanguage()>& system) {
  if (const std::uint8_t v = value_.load(); v != 0) return decode(v);
  const std::optional<UiLanguage> wanted = configured();
  std::uint8_t resolved = encode(wanted ? *wanted : system());
  std::uint8_t expected = 0;
  // Several threads may get this far and each ask configured, but only the first store succeeds. A
  // failed exchange puts the stored value into expected, and the loser returns that.
  if (!value_.compare_exchange_strong(expected, resolved)) resolved = expected;
  return decode(resolved);
}

std::optional<UiLanguage> UiLanguageCell::exchange(UiLanguage language) {
  const std::uint8_t previous = value_.exchange(encode(language));
  if (previous == 0) return std::nullopt;
  return decode(previous);
}

std::optional<UiLanguage> UiLanguageCell::current() const {
  const std::uint8_t v = value_.load();
  if (v == 0) return std::nullopt;
  return decode(v);
}

UiLanguageCell& ui_language_cell() {
  static UiLanguageCell cell;
  return cell;
}

UiLanguage resolve_ui_language() {
  return ui_language_cell().resolve([] { return settings().language; },
                                    [] { return system_ui_language(); });
}

std::optional<UiLanguage> exchange_ui_language(UiLanguage language) { return ui_language_cell().exchange(language); }

}  // namespace quillet::config
