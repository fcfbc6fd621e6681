// Pairing: a controller that doesn't know the host's identity key yet types
// the host's pairing code once; its key is then remembered. The store holds
// the code, the paired controllers, the lock against guessing and the
// attempts in flight.
//
// Guessing: every attempt that ends without success is a failure, and while
// failures plus attempts in flight reach 5 no attempt starts; the fifth
// failure locks pairing until a new code is drawn (`new_code`, `reset`). A new
// code, `forget_all` and `reset` start a new generation: attempts of an older
// one can't succeed any more and their end isn't counted.
//
// Every operation except `identity` and `PairingAttempt::code` holds the
// pairing lock for its whole run, the persistence callback included; the
// callback saves (configuration lock) and then publishes (status lock), so
// the lock order is pairing, configuration, status. Nothing waits under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/link/host/gate.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::link::host {

// Called with the gate after every change that must survive, under the
// pairing lock; it must not call back into the store.
using PairingCallback = std::function<void(const HostGate&)>;

// How many failures, counted with the attempts in flight, close pairing.
inline constexpr std::uint32_t kPairingGuesses = 5;

struct PairingState {
  std::string code;                      // six characters
  std::vector<PairedController> paired;  // oldest first, at most kMaxPaired
  bool pairing_locked = false;
  std::uint64_t generation = 0;  // bumped by new_code, forget_all and reset
  std::uint32_t failures = 0;    // since the last pairing or the last new code
  std::uint32_t pending = 0;     // attempts in flight in this generation

  [[nodiscard]] HostGate gate() const { return {code, paired, pairing_locked}; }
};

class PairingStore {
 public:
  // From the saved gate: the code without blanks and "-" when six digits
  // remain, else a new code (saved at once through the callback); the paired
  // controllers with usable keys, lower-cased, names cut, the newest 64.
  PairingStore(const HostGate& gate, PairingCallback callback, const base::Clock& clock = base::system_clock());
  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  // A new pairing code; pairing opens again.
  void new_code();
  // No paired controllers; the code and the lock stay.
  void forget_all();
  // A new pairing code and no paired controllers.
  void reset();

  [[nodiscard]] PairingState state() const;

 private:
  friend class HostHandler;
  friend class PairingAttempt;

  void draw_code_locked(bool forget_paired);  // mutex_ held

  mutable std::mutex mutex_;  // the pairing lock
  PairingState state_;        // guarded by mutex_
  const PairingCallback callback_;
  const base::Clock& clock_;
};

class HostHandler;

// One controller's try at pairing, owned by its session's acceptance. It
// ends by `succeed`, or counts as a failure when dropped without success
// (wrong code, failed or timed-out handshake, cancelled session), unless a
// new generation has begun since it started.
class PairingAttempt {
 public:
  PairingAttempt(PairingAttempt&& other) noexcept = default;
  PairingAttempt& operator=(PairingAttempt&&) = delete;
  ~PairingAttempt();

  // The pairing code as it was when the attempt began.
  [[nodiscard]] std::span<const std::uint8_t> code() const { return code_.span(); }
  // Remembers the controller (its 32-byte static key, its name cut to 64
  // characters) as the newest paired one. False when the attempt went stale
  // or pairing got locked meanwhile; the attempt is then dropped.
  [[nodiscard]] bool succeed(std::span<const std::uint8_t, 32> key, std::string_view name) &&;

 private:
  friend class HostHandler;
  PairingAttempt(std::shared_ptr<HostHandler> handler, base::SecretBytes code, std::uint64_t generation)
      : handler_(std::move(handler)), code_(std::move(code)), generation_(generation) {}
  void fail();

  std::shared_ptr<HostHandler> handler_;  // empty once the attempt has ended
  base::SecretBytes code_;
  std::uint64_t generation_;
};

// The host's identity and pairing store, shared by the host start, the
// runner and every session task.
class HostHandler : public std::enable_shared_from_this<HostHandler> {
 public:
  // The X25519 key pair: the private key, then the public key.
  using Identity = base::SecretArray<64>;

  // The pairing store is made from `gate` as PairingStore says.
  [[nodiscard]] static std::shared_ptr<HostHandler> create(const Identity& identity, const HostGate& gate,
                                                           PairingCallback callback,
                                                           std::shared_ptr<StatusCell> status,
                                                           const base::Clock& clock = base::system_clock());

  [[nodiscard]] std::span<const std::uint8_t, 64> identity() const { return identity_.span(); }
  // An attempt, or none while pairing is locked or closed by guesses.
  [[nodiscard]] std::optional<PairingAttempt> begin_pairing();
  // Whether the controller with this static public key has paired.
  [[nodiscard]] bool is_paired(std::span<const std::uint8_t, 32> key) const;

  [[nodiscard]] PairingStore& pairing() { return pairing_; }
  [[nodiscard]] const std::shared_ptr<StatusCell>& status() const { return status_; }

 private:
  friend class PairingAttempt;
  HostHandler(const Identity& identity, const HostGate& gate, PairingCallback callback,
              std::shared_ptr<StatusCell> status, const base::Clock& clock)
      : pairing_(gate, std::move(callback), clock), status_(std::move(status)), identity_(identity) {}

  PairingStore pairing_;
  const std::shared_ptr<StatusCell> status_;
  const Identity identity_;  // wiped when the last holder lets go
};

}  // namespace quillet::link::host
