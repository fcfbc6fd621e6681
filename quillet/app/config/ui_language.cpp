#include "quillet/app/config/ui_language.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "quillet/app/config/settings.hpp"

namespace quillet::config {
namespace {

// 0 while unresolved, else the language plus one.
std::atomic<int> g_current{0};

int encode(UiLanguage l) { return static_cast<int>(l) + 1; }

}  // namespace

UiLanguage system_ui_language(const GetEnv& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return std::string_view(value).starts_with("zh") ? UiLanguage::Zh : UiLanguage::En;
  }
  return UiLanguage::En;
}

UiLanguage system_ui_language() {
  return system_ui_language([](const char* name) { return std::getenv(name); });
}

UiLanguage ui_language() {
  if (const int v = g_current.load(); v != 0) return static_cast<UiLanguage>(v - 1);
  const auto configured = settings().language;
  int resolved = encode(configured ? *configured : system_ui_language());
  int expected = 0;
  // The first writer wins; a switch made meanwhile stays.
  if (!g_current.compare_exchange_strong(expected, resolved)) resolved = expected;
  return static_cast<UiLanguage>(resolved - 1);
}

void switch_ui_language(UiLanguage language) { g_current.store(encode(language)); }

}  // namespace quillet::config
