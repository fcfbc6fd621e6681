// Protection of secrets for the account the process runs as: what only this
// account on this computer can open again. The operating-system layer
// provides it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"

namespace quillet::secrets {

using base::Result;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `data` for this account; `entropy` must be given again to open it.
  [[nodiscard]] virtual Result<Bytes> protect(ByteView data, std::u16string_view description,
                                              ByteView entropy) = 0;
  // Opens a sealed blob; fails for another account, computer or entropy, or
  // a damaged blob.
  [[nodiscard]] virtual Result<base::SecretBytes> unprotect(ByteView blob, ByteView entropy) = 0;
};

// The protection of the account this process runs as.
[[nodiscard]] DataProtection& account_data_protection();

}  // namespace quillet::secrets
