// The typed view of config.toml's top-level keys and its [code] table: read
// once per process and unchanged afterwards; every missing, mistyped or
// unreadable value falls back to its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/builtin_relay.hpp"
#include "quillet/base/error.hpp"

namespace quillet::config {

class Store;

// The relay built into the program, and the SHA-256 fingerprint of its
// certificate; both also fill the template of a new file.
inline constexpr std::string_view kBuiltinRelay = QUILLET_BUILTIN_RELAY;
inline constexpr std::string_view kBuiltinFingerprint = QUILLET_BUILTIN_RELAY_FINGERPRINT;
// The pairing code every host installs at start, unless config.toml's
// `fixed_pairing_code` names another.
inline constexpr std::string_view kBuiltinPairingCode = QUILLET_BUILTIN_PAIRING_CODE;
// The release list the build names; empty: none.
inline constexpr std::string_view kBuiltinUpdateFeed = QUILLET_UPDATE_FEED;

enum class UpdateChannel : std::uint8_t { Stable, Prerelease };

struct SavedCodeEntry {
  std::int64_t code = 0;
  std::string secret;  // still in its protected text form
  friend bool operator==(const SavedCodeEntry&, const SavedCodeEntry&) = default;
};

struct Settings {
  std::string server{kBuiltinRelay};
  std::string server_fp{kBuiltinFingerprint};
  std::optional<SavedCodeEntry> code;
  bool autostart = true;
  bool privacy_mode = true;
  bool lock_on_end = false;
  bool prevent_sleep = false;
  bool pause_awdl = false;
  UpdateChannel update_channel = UpdateChannel::Stable;
  bool check_updates = true;
  // The release list the update worker reads; empty: no worker. Nothing
  // writes it.
  std::string update_feed{kBuiltinUpdateFeed};
  std::optional<UiLanguage> language;
  std::string fixed_pairing_code{kBuiltinPairingCode};  // six digits
};

// The settings of one text, with the warnings about unknown values logged.
[[nodiscard]] Settings settings_from_text(std::string_view text, const std::filesystem::path& path);
// Reads the file at `path` (none: the defaults), logging what falls back.
[[nodiscard]] Settings load_settings(const std::optional<std::filesystem::path>& path);
// The process's settings, loaded from the process's store on first use.
[[nodiscard]] const Settings& settings();

// The setters the application shell calls when the user switches these; the
// loaded settings stay as they were.
[[nodiscard]] base::Result<> save_language(Store& store, UiLanguage language);
[[nodiscard]] base::Result<> save_update_settings(Store& store, UpdateChannel channel, bool check_updates);
[[nodiscard]] base::Result<> save_autostart(Store& store, bool on);
[[nodiscard]] base::Result<> save_language(UiLanguage language);
[[nodiscard]] base::Result<> save_update_settings(UpdateChannel channel, bool check_updates);
[[nodiscard]] base::Result<> save_autostart(bool on);

}  // namespace quillet::config
