/*
 * Accepts direct connections on the relay's endpoint and routes each to the session waiting for
 * that client's certificate. The accept loop refuses attempts while no slot is open or no permit
 * is free, and runs the others as tasks under one deadline. A task completes the handshake, hashes
 * the client certificate and waits until that fingerprint is registered, then sends the connection
 * into the session's channel. The mutex guards the slot count and the registrations, and a watched
 * counter wakes the waiting tasks.
 */
#include "quillet/link/direct/host.hpp"

#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/udp_socket.hpp"

namespace quillet::link::direct {

namespace {
const base::log::Target kLog{"quillet_link::direct"};
}  // namespace

using base::fail;
namespace asio = base::asio;
namespace log = base::log;

// A default or moved-from guard holds no host, so each opened slot is released once.
SlotGuard::~SlotGuard() {
  if (host_) host_->release_slot();
}

DirectHost::DirectHost(base::Executor ex, std::shared_ptr<quic::Endpoint> endpoint,
                       std::shared_ptr<quic::PunchSocket> punch, quic::Connection connection,
                       DirectCertificate certificate, base::Clock& clock)
    : certificate_(std::move(certificate)),
      endpoint_(std::move(endpoint)),
      punch_(std::move(punch)),
      connection_(std::move(connection)),
      clock_(clock),
      permits_(ex, kMaxAccepting),
      registered_(base::watch<std::uint64_t>(ex, 0).first) {}

// The configuration is built from the certificate before the certificate moves into the object,
// and a failure at either step leaves no host behind.
Result<std::shared_ptr<DirectHost>> DirectHost::create(base::Executor ex, std::shared_ptr<quic::Endpoint> endpoint,
                                                       std::shared_ptr<quic::PunchSocket> punch,
                                                       quic::Connection connection, base::Clock& clock) {
  auto certificate = QUILLET_TRY(make_direct_certificate());
  QUILLET_TRY(endpoint->set_server_config(direct_server_config(certificate)), "bad direct path certificate");
  return std::make_shared<DirectHost>(ex, std::move(endpoint), std::move(punch), std::move(connection),
                                      std::move(certificate), clock);
}

// Needs the host to be owned by a `shared_ptr`, as `create` arranges; the guard then keeps the
// host alive.
SlotGuard DirectHost::open_slot() {
  {
    std::lock_guard lock(mutex_);
    ++open_slots_;
  }
  return SlotGuard(shared_from_this());
}

void DirectHost::release_slot() {
  std::lock_guard lock(mutex_);
  if (open_slots_ > 0) --open_slots_;
}

void DirectHost::expect(const Fingerprint& client, Handoff to) {
  Handoff replaced;  // dropped outside the lock, closing the older session's channel
  {
    std::lock_guard lock(mutex_);
    Handoff& entry = expected_[client];
    replaced = std::move(entry);
    entry = std::move(to);
  }
  // Bumped only after the entry is in the map, so a woken acceptance finds it. The other order
  // could wake it too early and leave it waiting.
  registered_.modify([](std::uint64_t& n) { ++n; });
}

void DirectHost::unregister(const Fingerprint& client) {
  // Declared before the lock and so destroyed after it is released; dropping a sender may close a
  // channel.
  Handoff removed;
  std::lock_guard lock(mutex_);
  if (auto it = expected_.find(client); it != expected_.end()) {
    removed = std::move(it->second);
    expected_.erase(it);
  }
}

std::optional<Handoff> DirectHost::lookup(const Fingerprint& client) {
  std::lock_guard lock(mutex_);
  auto it = expected_.find(client);
  if (it == expected_.end()) return std::nullopt;
  // A copy, so the caller can send without the lock even if the entry is replaced meanwhile.
  return it->second;
}

base::Awaitable<void> DirectHost::accept_loop(std::shared_ptr<DirectHost> self) {
  base::TaskGroup acceptances(co_await asio::this_coro::executor);
  for (;;) {
    auto next = co_await self->endpoint_->accept();
    if (!next) break;
    bool open;
    {
      std::lock_guard lock(self->mutex_);
      open = self->open_slots_ > 0;
    }
    // No TLS work for an attempt nobody may be waiting for, nor beyond the
    // acceptances in progress: refused at once, without a line in the log.
    base::Semaphore::Permit permit = open ? self->permits_.try_acquire() : base::Semaphore::Permit{};
    // A default permit is invalid, so this one test covers both a closed slot and eight
    // acceptances already running.
    if (!permit.valid()) {
      next->refuse();
      continue;
    }
    auto one = accept_one(self, std::move(*next), std::move(permit));
    acceptances.spawn(std::move(one), "direct accept");
  }
  co_await acceptances.close();
}

base::Awaitable<void> DirectHost::accept_one(std::shared_ptr<DirectHost> self, quic::Incoming attempt,
                                             base::Semaphore::Permit permit) {
  // Held until the acceptance ends, whichever way.
  const base::Semaphore::Permit held = std::move(permit);
  const log::Fields from{log::field("from", quic::endpoint_text(attempt.remote_address()))};
  auto work = hand_over(self, std::move(attempt));
  auto done = co_await base::with_timeout(self->clock_, kAcceptDeadline, std::move(work));
  if (done) co_return;
  if (done.error().find<base::TimedOut>())
    QLOG_DEBUG_F(kLog, from, "a direct connection isn't expected by any session");
  else
    QLOG_DEBUG_F(kLog, from, "refused a direct connection: {}", done.error().chain_text());
}

base::Awaitable<Result<void>> DirectHost::hand_over(std::shared_ptr<DirectHost> self, quic::Incoming attempt) {
  auto accepted = co_await attempt.accept();
  quic::Connection connection = QUILLET_CO_TRY(std::move(accepted));
  const auto& chain = connection.peer_certificates();
  if (chain.empty()) co_return fail("no client certificate");
  // The first certificate of the chain is the client's own, and its SHA-256 is the key `expect`
  // registers.
  const Fingerprint client = quic::sha256(chain.front());

  auto registrations = self->registered_.subscribe(co_await asio::this_coro::executor);
  std::optional<Handoff> to;
  for (;;) {
    // Marked before the lookup, so that a registration landing between the
    // lookup and the wait still wakes us.
    registrations.borrow_and_mark();
    if ((to = self->lookup(client))) break;
    if (!co_await registrations.changed()) co_return fail("the direct host is gone");
  }
  // The channel holds one connection, so this waits while an earlier one is untaken, still within
  // the acceptance deadline.
  auto sending = to->send(std::move(connection));
  if (!co_await std::move(sending)) co_return fail("the session ended");
  co_return Result<void>{};
}

}  // namespace quillet::link::direct
