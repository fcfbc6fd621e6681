// The console identity of quillet-connect and quillet-console, kept in a
// file of its own: the 32-byte private key, made on first use, readable by
// its owner only.
#pragma once

#include <string>

#include "quillet/base/error.hpp"
#include "quillet/link/controller/record.hpp"

namespace quillet::tools::connect {

// Reads the key at `path`, or makes one there (mode 0600) when there is no
// file; the identity holds the private key, then its public key.
[[nodiscard]] base::Result<link::controller::Identity> load_or_create_identity(const std::string& path);

}  // namespace quillet::tools::connect
