// The tables that carry this computer's identity and its console's: [code]
// (the control code and its secret), [host] (identity key, pairing code,
// pairing lock), [[paired]] (controllers that paired with this host) and
// [controller] (one console identity per account that uses the file).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/host/gate.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::config {

class Store;

// How many controllers [[paired]] keeps (the host link's own limits), and
// console identities [controller].
using link::host::kMaxPaired;
using link::host::kMaxPairedName;
inline constexpr std::size_t kMaxConsoleKeys = 32;
inline constexpr std::size_t kMaxConsoleKeyBytes = 1024;

// The host link's record of a paired controller.
using link::host::PairedController;

// [host], created with its comment block when missing. Returns its path for
// the document's setters; fails when `host` is something other than a table.
[[nodiscard]] base::Result<std::vector<std::string>> host_table(toml::Document& doc, UiLanguage language);
// [code], created without a comment block when missing; fails when `code` is
// something other than a table.
[[nodiscard]] base::Result<std::vector<std::string>> code_table(toml::Document& doc);
// Sets `code` and `secret` of [code] together (the secret already in its
// protected text form), or, with nothing, removes both and keeps the table.
[[nodiscard]] base::Result<> set_code_table(toml::Document& doc, const std::optional<SavedCodeEntry>& code);

// The paired controllers of a [[paired]] array, skipping entries without a
// usable key.
[[nodiscard]] std::vector<PairedController> parse_paired(const toml::Node& array);

// Writes [host] `pairing` (protected) and `pairing_locked`, and replaces
// [[paired]] by the first 64 controllers of `paired`.
[[nodiscard]] base::Result<> save_host_gate(Store& store, std::string_view pairing_code,
                                            std::span<const PairedController> paired, bool pairing_locked,
                                            secrets::DataProtection& dp = secrets::account_data_protection());
[[nodiscard]] base::Result<> save_host_gate(std::string_view pairing_code, std::span<const PairedController> paired,
                                            bool pairing_locked);

// Adds this account's console identity (its stored, protected form) to
// [controller] `keys`, keeping the newest 32.
[[nodiscard]] base::Result<> save_console_identity(Store& store, std::string_view text);
[[nodiscard]] base::Result<> save_console_identity(std::string_view text);

}  // namespace quillet::config
