// The comment texts config.toml explains itself with, in both languages: the
// template of a new file and the block written above each key or table the
// program adds. Every block is whole comment lines, each ending in "\n".
#pragma once

#include <string>
#include <string_view>

#include "quillet/app/config/ui_language.hpp"

namespace quillet::config::blocks {

// Blocks of top-level keys, for `set_with_comment`.
[[nodiscard]] std::string language(UiLanguage l);
[[nodiscard]] std::string autostart(UiLanguage l);
[[nodiscard]] std::string lock_on_end(UiLanguage l);
[[nodiscard]] std::string prevent_sleep(UiLanguage l);
[[nodiscard]] std::string pause_awdl(UiLanguage l);
[[nodiscard]] std::string update_channel(UiLanguage l);
[[nodiscard]] std::string check_updates(UiLanguage l);

// Blocks of tables, written above their header.
[[nodiscard]] std::string server_trust(UiLanguage l);
[[nodiscard]] std::string host(UiLanguage l);
[[nodiscard]] std::string controller(UiLanguage l);
[[nodiscard]] std::string paired(UiLanguage l);
[[nodiscard]] std::string device(UiLanguage l);

// The whole text of a new config.toml, with the built-in relay address and
// certificate fingerprint filled in.
[[nodiscard]] std::string template_text(UiLanguage l, std::string_view relay, std::string_view fingerprint);

}  // namespace quillet::config::blocks
