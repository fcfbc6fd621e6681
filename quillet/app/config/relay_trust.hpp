// Which certificate the relay must present: the fingerprint in `server_fp`,
// the built-in one when the key is absent, or, when it is empty, the first
// certificate seen, remembered in [server_trust] and enforced from then on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/app/config/fingerprint.hpp"
#include "quillet/link/relay/server_pin.hpp"

namespace quillet::config {

class Store;
struct Settings;

using RelayConfig = link::relay::RelayServer;
using link::relay::ServerPin;

// The trust store behind trust on first use: the pin in memory, and a copy
// in config.toml so that the next start enforces it.
class ConfigPinStore final : public link::relay::TrustStore {
 public:
  explicit ConfigPinStore(Store& store) : store_(store) {}

  [[nodiscard]] std::optional<Fingerprint> trusted(std::string_view server) override;
  void remember(std::string_view server, const Fingerprint& fp) override;

  [[nodiscard]] Store& store() { return store_; }
  [[nodiscard]] link::relay::PinStore& memory() { return memory_; }

 private:
  Store& store_;
  link::relay::PinStore memory_;
};

// The lookup: [server_trust] as the file holds it now (read without the
// config lock), else what the memory holds.
[[nodiscard]] std::optional<Fingerprint> load_server_trust(ConfigPinStore& store, std::string_view server);
// The remember: into memory first, then into the file; a failed write is
// logged and the pin stays in memory for the rest of the process.
void save_server_trust(ConfigPinStore& store, std::string_view server, const Fingerprint& fp);

// The pin of a `server_fp` text. A text that isn't a fingerprint is logged
// and pins 32 zero bytes, which no certificate has: nothing connects until
// the user corrects it.
[[nodiscard]] ServerPin pin_from_setting(std::string_view server_fp, Store& store);
// The relay as the settings describe it, with this computer's name and OS.
[[nodiscard]] RelayConfig server_pin(const Settings& settings, std::string host_name, std::string os,
                                     Store& store);
// The relay as the process's settings describe it: what the program's
// start-up builds once, passing in the host information it read.
[[nodiscard]] RelayConfig server_pin(std::string host_name, std::string os);

}  // namespace quillet::config
