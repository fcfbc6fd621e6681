// The host gate: keeps the pairing state and the control code in config.toml
// ([host], [[paired]], [code]) and in the host status, for the host link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/secrets/data_protection.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/link/host/gate.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::host {

using link::host::ControlCode;
using link::host::HostGate;
using link::host::SavedCode;
using link::host::StatusCell;

// Shows the gate in the host status: the pairing code, how many controllers
// are paired and the lock. Wakes the status's watchers only when one of
// them changed.
void publish(StatusCell& status, const HostGate& gate);

// Writes [code] of config.toml: the code with its secret (protected for the
// control code secret), or, with none, neither (the table stays). Fails when
// a top-level `code` isn't a table; the file is left as it was.
[[nodiscard]] base::Result<> save_control_code_blocking(config::Store& store, const std::optional<ControlCode>& value,
                                                        secrets::DataProtection& dp);

// The control code of the settings' [code] with its secret, or none: the
// secret must open as exactly 16 bytes and the code fit in 32 bits, else a
// warning says why a new code is coming.
[[nodiscard]] std::optional<ControlCode> load_saved_code(const std::optional<config::SavedCodeEntry>& entry,
                                                         secrets::DataProtection& dp);

class Gate final : public link::host::GateHooks, public std::enable_shared_from_this<Gate> {
 public:
  // File writes of the control code run on `blocking`; `saved_entry` is
  // the settings' [code], which `load_saved_code` reads.
  [[nodiscard]] static std::shared_ptr<Gate> create(std::shared_ptr<StatusCell> status,
                                                    std::shared_ptr<SavedCode> saved_code, base::Executor blocking,
                                                    config::Store& store = config::store(),
                                                    secrets::DataProtection& dp = secrets::account_data_protection(),
                                                    std::optional<config::SavedCodeEntry> saved_entry = std::nullopt);

  // Saves [host] and [[paired]], warning when that fails, then publishes
  // the gate either way: memory and status keep the new state.
  void save(const HostGate& gate) override;
  base::Awaitable<void> on_registered(std::uint32_t code, proto::RelaySecret secret, bool changed) override;
  base::Awaitable<void> save_control_code(std::optional<ControlCode> value) override;
  std::optional<ControlCode> load_saved_code() override;

 private:
  Gate(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code, base::Executor blocking,
       config::Store& store, secrets::DataProtection& dp, std::optional<config::SavedCodeEntry> saved_entry)
      : status_(std::move(status)), saved_code_(std::move(saved_code)), blocking_(std::move(blocking)),
        store_(store), dp_(dp), saved_entry_(std::move(saved_entry)) {}

  const std::shared_ptr<StatusCell> status_;
  const std::shared_ptr<SavedCode> saved_code_;
  const base::Executor blocking_;
  config::Store& store_;
  secrets::DataProtection& dp_;
  const std::optional<config::SavedCodeEntry> saved_entry_;
};

}  // namespace quillet::host
