/*
 * Keeps the pairing counts and the list of paired keys under one mutex, and calls the persistence
 * callback while holding it. HostHandler::begin_pairing adds an attempt to `pending`. The attempt
 * later takes itself out through succeed, which records a key, or through fail, which the
 * destructor also runs and which turns it into a failure. Both compare the attempt's generation
 * with the store's first, since a new code or forgetting the controllers zeroes `pending` and
 * disowns whatever was in flight.
 */
#include "quillet/link/host/pairing.hpp"

#include <algorithm>
#include <chrono>

#include "quillet/base/log.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host::pairing"};

constexpr std::size_t kCodeLength = 6;

void keep_newest(std::vector<PairedController>& paired) {
  // The list runs oldest first, so the surplus goes from the front: of 70 entries with room for
  // 64, the first 6 are erased. The size check must come first, because end() - kMaxPaired would
  // point before begin() on a shorter list.
  if (paired.size() > kMaxPaired) paired.erase(paired.begin(), paired.end() - kMaxPaired);
}

std::string cut_name(std::string_view name) { return std::string(base::first_chars(name, kMaxPairedName)); }

std::int64_t millis_since_1970(const base::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

base::SecretBytes code_bytes(const std::string& code) {
  return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
}

}  // namespace

PairingStore::PairingStore(const HostGate& gate, PairingCallback callback, const base::Clock& clock)
    : callback_(std::move(callback)), clock_(clock) {
  bool drawn = false;
  if (auto code = proto::strip_code_separators(gate.pairing_code); code && code->size() == kCodeLength) {
    state_.code = std::move(*code);
  } else {
    state_.code = proto::random_code();
    drawn = true;
  }
  for (const auto& c : gate.paired) {
    auto key = proto::normalise_hex_key(c.key);
    if (!key) continue;
    state_.paired.push_back({std::move(*key), cut_name(c.name), c.since});
  }
  keep_newest(state_.paired);
  state_.pairing_locked = gate.pairing_locked;
  // The callback waits until the list and the lock flag are filled in, so the gate saved with the
  // new code is complete.
  if (drawn) {
    std::lock_guard lock(mutex_);
    callback_(state_.gate());
  }
}

// A fresh code reopens pairing and starts a generation, so older attempts go stale.
void PairingStore::draw_code_locked(bool forget_paired) {
  state_.code = proto::random_code();
  if (forget_paired) state_.paired.clear();
  state_.pairing_locked = false;
  state_.failures = 0;
  // Attempts in flight stop counting here. The generation bump below keeps fail from subtracting
  // them again, which would wrap the unsigned count.
  state_.pending = 0;
  ++state_.generation;
  callback_(state_.gate());
}

void PairingStore::new_code() {
  std::lock_guard lock(mutex_);
  draw_code_locked(false);
  QLOG_INFO(kLog, "new pairing code");
}

void PairingStore::forget_all() {
  std::lock_guard lock(mutex_);
  state_.paired.clear();
  state_.pending = 0;
  ++state_.generation;
  callback_(state_.gate());
  QLOG_INFO(kLog, "forgot all paired controllers");
}

void PairingStore::reset() {
  std::lock_guard lock(mutex_);
  draw_code_locked(true);
  QLOG_INFO(kLog, "new pairing code, forgot all paired controllers");
}

PairingState PairingStore::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<HostHandler> HostHandler::create(const Identity& identity, const HostGate& gate,
                                                 PairingCallback callback, std::shared_ptr<StatusCell> status,
                                                 const base::Clock& clock) {
  // The private constructor leaves this as the way to make a handler, so it is owned by a
  // shared_ptr, as shared_from_this in begin_pairing needs.
  return std::shared_ptr<HostHandler>(new HostHandler(identity, gate, std::move(callback), std::move(status), clock));
}

std::optional<PairingAttempt> HostHandler::begin_pairing() {
  auto& store = pairing_;
  std::lock_guard lock(store.mutex_);
  auto& s = store.state_;
  // A failing attempt moves from `pending` to `failures`, so the sum doesn't drop: 3 failures and
  // 2 pending still refuse another.
  if (s.pairing_locked || s.pending + s.failures >= kPairingGuesses) return std::nullopt;
  ++s.pending;
  return PairingAttempt(shared_from_this(), code_bytes(s.code), s.generation);
}

bool HostHandler::is_paired(std::span<const std::uint8_t, 32> key) const {
  const std::string hex = proto::key_to_hex(key);
  std::lock_guard lock(pairing_.mutex_);
  const auto& paired = pairing_.state_.paired;
  return std::any_of(paired.begin(), paired.end(), [&](const PairedController& c) { return c.key == hex; });
}

bool PairingAttempt::succeed(std::span<const std::uint8_t, 32> key, std::string_view name) && {
  if (!handler_) return false;
  const auto handler = handler_;  // outlives the lock even when this was the last holder
  auto& store = handler->pairing_;
  {
    std::lock_guard lock(store.mutex_);
    auto& s = store.state_;
    if (s.generation == generation_ && !s.pairing_locked) {
      --s.pending;
      const std::string hex = proto::key_to_hex(key);
      std::erase_if(s.paired, [&](const PairedController& c) { return c.key == hex; });
      s.paired.push_back({hex, cut_name(name), millis_since_1970(store.clock_)});
      keep_newest(s.paired);
      s.failures = 0;
      store.callback_(s.gate());
      // An empty handler_ marks the attempt as ended, so the destructor's fail does nothing.
      handler_.reset();
      return true;
    }
  }
  // Runs with mutex_ released, because fail locks it again and std::mutex isn't recursive.
  fail();
  return false;
}

PairingAttempt::~PairingAttempt() { fail(); }

void PairingAttempt::fail() {
  if (!handler_) return;
  // Moving the pointer out makes a second call a no-op. The local is declared before the lock, so
  // it is destroyed after the unlock, even when it was the store's last holder.
  const auto handler = std::move(handler_);
  auto& store = handler->pairing_;
  std::lock_guard lock(store.mutex_);
  auto& s = store.state_;
  if (s.generation != generation_) return;
  ++s.failures;
  --s.pending;
  QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("failures", s.failures)}),
              "a pairing attempt did not complete");
  if (s.failures >= kPairingGuesses && !s.pairing_locked) {
    s.pairing_locked = true;
    store.callback_(s.gate());
  }
}

}  // namespace quillet::link::host
