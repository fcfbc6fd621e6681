/*
 * Checks the fingerprint before touching the identity file, so a bad --fp can't leave a new
 * identity behind.
 */
#include "tools/connect/credentials.hpp"

#include <cstdio>

#include "tools/connect/identity_file.hpp"

namespace quillet::tools::connect {

std::expected<Credentials, int> load_credentials(std::string_view program, std::string_view fp,
                                                 const std::string& identity_path) {
  // A string_view need not end in a null, which %s relies on.
  const std::string name(program);
  auto parsed = config::parse_server_fingerprint(fp);
  // Parsing can also succeed without yielding a fingerprint; both cases end with status 2.
  if (!parsed || !*parsed) {
    std::fprintf(stderr, "%s: --fp needs the relay certificate's 64 hexadecimal digits\n", name.c_str());
    return std::unexpected(2);
  }
  auto identity = load_or_create_identity(identity_path);
  if (!identity) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), identity.error().chain_text().c_str());
    return std::unexpected(1);
  }
  return Credentials{std::move(*identity), **parsed};
}

}  // namespace quillet::tools::connect
