// The relay's certificate and key in PEM files, made on first start.
#pragma once

#include <filesystem>

#include "quillet/link/quic/certificate.hpp"

namespace quillet::tools::relay {

// Reads both files, or, when neither exists, makes a self-signed certificate
// and writes them (the key readable by its owner only).
[[nodiscard]] base::Result<link::quic::Identity> load_or_create_identity(const std::filesystem::path& cert,
                                                                         const std::filesystem::path& key);

}  // namespace quillet::tools::relay
