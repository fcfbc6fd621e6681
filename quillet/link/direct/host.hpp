// The host's acceptor of direct connections, one per relay connection.
//
// It installs the direct server configuration on the endpoint that carries
// the relay connection, so one UDP port serves both, and hands each accepted
// connection to the session that registered the client's fingerprint.
// Attempts cost TLS work only while a session has an open slot, and at most
// 8 are accepted at once; the rest are refused before any handshake.
//
// A session's round: `open_slot` (keep the guard) as its offer goes out,
// `expect` once the controller's answer names its fingerprint, take the
// connections from its channel, `unregister` at the end of the round, drop
// the guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/direct/config.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::direct {

// Where accepted connections go: a channel of capacity 1 per session.
using Handoff = base::Sender<quic::Connection>;

// Attempts accepted at once, at most.
inline constexpr std::size_t kMaxAccepting = 8;
// One acceptance (handshake, waiting for a registration, handing over)
// takes at most this long.
inline constexpr base::Duration kAcceptDeadline = std::chrono::seconds(8);

class DirectHost;

// An open slot; dropping it closes the slot.
class SlotGuard {
 public:
  SlotGuard() = default;
  explicit SlotGuard(std::shared_ptr<DirectHost> host) : host_(std::move(host)) {}
  SlotGuard(SlotGuard&&) noexcept = default;
  SlotGuard& operator=(SlotGuard&& other) noexcept {
    SlotGuard gone(std::move(*this));
    host_ = std::move(other.host_);
    return *this;
  }
  ~SlotGuard();

 private:
  std::shared_ptr<DirectHost> host_;
};

class DirectHost : public std::enable_shared_from_this<DirectHost> {
 public:
  // Makes the host's certificate and installs the direct server
  // configuration on `endpoint`, the relay connection's. `clock` bounds the
  // acceptances and outlives the host; `ex` is the runtime's.
  [[nodiscard]] static Result<std::shared_ptr<DirectHost>> create(base::Executor ex,
                                                                  std::shared_ptr<quic::Endpoint> endpoint,
                                                                  std::shared_ptr<quic::PunchSocket> punch,
                                                                  quic::Connection connection,
                                                                  base::Clock& clock = base::system_clock());
  DirectHost(const DirectHost&) = delete;
  DirectHost& operator=(const DirectHost&) = delete;

  // Goes into every offer the host sends on this relay connection.
  [[nodiscard]] const Fingerprint& fingerprint() const { return certificate_.fingerprint; }
  [[nodiscard]] const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  // Punches go out from the endpoint's port through it.
  [[nodiscard]] const std::shared_ptr<quic::PunchSocket>& punch() const { return punch_; }
  // Its remote address is the first target of the route probe.
  [[nodiscard]] const quic::Connection& connection() const { return connection_; }

  // A session is about to offer a direct path and may receive a connection.
  [[nodiscard]] SlotGuard open_slot();
  void release_slot();
  // Connections whose client presents this fingerprint go to `to`; an older
  // registration of it is dropped (its session's channel closes).
  void expect(const Fingerprint& client, Handoff to);
  void unregister(const Fingerprint& client);

  // Accepts until the endpoint stops reporting attempts (or the task is
  // cancelled, which cancels the acceptances in progress too). The relay
  // connection's owner runs it as a task.
  [[nodiscard]] static base::Awaitable<void> accept_loop(std::shared_ptr<DirectHost> self);

  // Acceptances in progress, for tests.
  [[nodiscard]] std::size_t accepting() const { return kMaxAccepting - permits_.available(); }

  DirectHost(base::Executor ex, std::shared_ptr<quic::Endpoint> endpoint,
             std::shared_ptr<quic::PunchSocket> punch, quic::Connection connection,
             DirectCertificate certificate, base::Clock& clock);

 private:
  static base::Awaitable<void> accept_one(std::shared_ptr<DirectHost> self, quic::Incoming attempt,
                                          base::Semaphore::Permit permit);
  [[nodiscard]] static base::Awaitable<Result<void>> hand_over(std::shared_ptr<DirectHost> self,
                                                              quic::Incoming attempt);
  [[nodiscard]] std::optional<Handoff> lookup(const Fingerprint& client);

  DirectCertificate certificate_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::PunchSocket> punch_;
  quic::Connection connection_;
  base::Clock& clock_;
  base::Semaphore permits_;

  mutable std::mutex mutex_;
  std::map<Fingerprint, Handoff> expected_;  // guarded by mutex_
  std::size_t open_slots_ = 0;               // guarded by mutex_
  // Bumped after every registration: acceptances waiting for their
  // fingerprint look again.
  base::WatchSender<std::uint64_t> registered_;
};

}  // namespace quillet::link::direct
