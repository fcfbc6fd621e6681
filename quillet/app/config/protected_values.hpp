// Reading the protected values of config.toml: a value that this account
// can't open is treated as absent and never rewritten here; the next save of
// that value replaces it.
#pragma once

#include <optional>
#include <string_view>

#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/toml/node.hpp"

namespace quillet::config {

using secrets::SecretPurpose;

// `key` of the [host] table `table`, unprotected for `purpose`. Nothing when
// the key is missing or not a string (silently), or when it can't be decoded
// or unprotected (with a warning naming the key).
[[nodiscard]] std::optional<base::SecretBytes> read_secret(
    const toml::Node& table, std::string_view key, SecretPurpose purpose,
    secrets::DataProtection& dp = secrets::account_data_protection());

}  // namespace quillet::config
