// Secrets kept in config.toml: protected for this account under a label of
// their purpose, stored as base64 text.
#pragma once

#include <string>
#include <string_view>

#include "quillet/app/secrets/data_protection.hpp"

namespace quillet::secrets {

// What a protected value is for; each purpose has its own fixed label.
enum class SecretPurpose {
  host_identity,
  pairing_code,
  console_identity,
  saved_device_code,
  control_code_secret,
};

// The fixed ASCII label of a purpose. Never change one: values already
// stored only open with the label they were protected under.
[[nodiscard]] std::string_view purpose_label(SecretPurpose p);

// Protects (or, with protect false, unprotects) `data` under `label`.
[[nodiscard]] Result<base::SecretBytes> dpapi_protect(ByteView data, std::string_view label,
                                                      bool protect,
                                                      DataProtection& dp = account_data_protection());

// Standard base64 with "=" padding.
[[nodiscard]] std::string base64_encode(ByteView bytes);
// Strict standard base64 with "=" padding.
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text);

// Stored text (surrounding white space ignored) to the secret of one of the
// purposes host identity, pairing code or console identity.
[[nodiscard]] Result<base::SecretBytes> decrypt_secret(std::string_view text, SecretPurpose purpose,
                                                       DataProtection& dp = account_data_protection());

// Protects a secret and gives the text to store.
[[nodiscard]] Result<std::string> protect_to_text(ByteView secret, SecretPurpose purpose,
                                                  DataProtection& dp = account_data_protection());

}  // namespace quillet::secrets
