// What quillet-connect and quillet-console connect with: the relay's
// certificate fingerprint given with --fp and the controller's identity kept
// in the --identity file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quillet/app/config/fingerprint.hpp"
#include "quillet/link/controller/record.hpp"

namespace quillet::tools::connect {

struct Credentials {
  link::controller::Identity identity;
  config::Fingerprint fp;
};

// Both, or the program's exit status once a line on stderr under `program`'s
// name has said what is wrong: 2 for a fingerprint that isn't one, 1 for an
// identity that can't be read or made.
[[nodiscard]] std::expected<Credentials, int> load_credentials(std::string_view program, std::string_view fp,
                                                               const std::string& identity_path);

}  // namespace quillet::tools::connect
