/*
 * Looks up one string in a TOML table and has it decrypted for the given purpose. Each failure
 * ends as an empty optional, so callers handle one case; only a failed decryption is logged, with
 * its key and error.
 */
#include "quillet/app/config/protected_values.hpp"

#include "quillet/app/config/store.hpp"
#include "quillet/base/log.hpp"

namespace quillet::config {
namespace {

const base::log::Target kLog{kLogTarget};

}  // namespace

std::optional<base::SecretBytes> read_secret(const toml::Node& table, std::string_view key,
                                             SecretPurpose purpose, secrets::DataProtection& dp) {
  const toml::Node* value = table.find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  auto plain = secrets::decrypt_secret(*value->as_string(), purpose, dp);
  if (!plain) {
    QLOG_WARN(kLog, "config.toml: can't read [host] {} ({:#})", key, plain.error());
    return std::nullopt;
  }
  return std::move(*plain);
}

}  // namespace quillet::config
