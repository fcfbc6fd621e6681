// The host's pairing state as it is saved and shown (the host gate), the
// saved control code, and what the host link asks of the program around it
// to keep both. The program implements `GateHooks` (app/host/gate); the link
// never reaches config.toml itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::host {

// How many paired controllers are kept, and how long a name may be.
inline constexpr std::size_t kMaxPaired = 64;
inline constexpr std::size_t kMaxPairedName = 64;  // characters

struct PairedController {
  std::string key;  // 64 lower-case hexadecimal digits
  std::string name;
  std::int64_t since = 0;  // milliseconds since 1970; 0: not recorded
  friend bool operator==(const PairedController&, const PairedController&) = default;
};

// The part of the pairing state that is saved and shown.
struct HostGate {
  std::string pairing_code;
  std::vector<PairedController> paired;  // oldest first
  bool pairing_locked = false;           // refused until a new pairing code
  friend bool operator==(const HostGate&, const HostGate&) = default;
};

// The control code the server gave this host, with the secret that proves
// ownership of it when registering again.
using ControlCode = proto::Credentials;

// The control code slot shared by the runner, the server connection and
// `GateHooks::on_registered`. It starts as not loaded yet, then holds either
// no code or a code. The lock is held only to copy the value.
class SavedCode {
 public:
  // Nothing until the first `set`; then the code, or none.
  [[nodiscard]] std::optional<std::optional<ControlCode>> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<ControlCode> code) {
    std::lock_guard lock(mutex_);
    value_ = std::move(code);
  }
  // Fills the slot with `load()` unless it was filled already; the lock is
  // held meanwhile, so a concurrent `set` comes before or after as a whole.
  template <class F>
  void load_once(F&& load) {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(load());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::optional<ControlCode>> value_;  // guarded by mutex_
};

// What the host link needs from the program: keeping the pairing state and
// the control code in config.toml and in the host status.
class GateHooks {
 public:
  virtual ~GateHooks() = default;
  // The pairing store's persistence callback: saves and publishes the gate.
  // Runs under the pairing lock, so it must not call back into the store.
  virtual void save(const HostGate& gate) = 0;
  // After `Registered` or `Rekeyed`: keeps the code in the slot, saves it when
  // `changed`, and shows it in the status. Never fails.
  virtual base::Awaitable<void> on_registered(std::uint32_t code, proto::RelaySecret secret, bool changed) = 0;
  // Writes [code] of config.toml (none removes the code); a failure is logged.
  virtual base::Awaitable<void> save_control_code(std::optional<ControlCode> value) = 0;
  // The control code saved in the settings, or none (with a warning when
  // it can't be used); read once, when the runner starts.
  virtual std::optional<ControlCode> load_saved_code() = 0;
};

}  // namespace quillet::link::host
