/*
 * Carries datagrams between sockets in one process over simulated links, with all timing taken
 * from the clock passed in. A send passes through `admit` under the network's lock, then goes
 * straight into the receiver's inbox or into its direction's `in_flight` map, which a pump
 * coroutine empties as arrivals fall due. The network holds its sockets weakly, while sockets and
 * pumps hold the network, so it lives as long as one of them is left. The network's lock and a
 * socket's lock are not held together here.
 */
#include "quillet/link/quic/memory_link.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "quillet/link/quic/udp_socket.hpp"

namespace quillet::link::quic {

struct MemoryNetwork::Direction {
  Direction(udp::endpoint f, udp::endpoint t, const LinkDirection& c, std::uint64_t seed)
      : from(std::move(f)), to(std::move(t)), config(c), random(seed) {}
  udp::endpoint from, to;
  LinkDirection config;
  base::SeededRandom random;
  base::TimePoint busy_until{};  // when the bytes waiting for the rate have left
  // Datagrams on their way, by arrival (then by order sent).
  std::map<std::pair<base::TimePoint, std::uint64_t>, Bytes> in_flight;
  // Second half of the `in_flight` key: keeps datagrams with the same arrival apart and in the
  // order sent.
  std::uint64_t sent = 0;
  // The task delivering them sleeps until `pump_at`; a newer generation
  // replaces it when a datagram must arrive earlier.
  std::optional<base::TimePoint> pump_at;
  std::uint64_t generation = 0;
  base::TaskHandle pump;
};

std::shared_ptr<MemoryNetwork> MemoryNetwork::create(base::Executor ex, base::Clock& clock, std::uint64_t seed) {
  return std::shared_ptr<MemoryNetwork>(new MemoryNetwork(std::move(ex), clock, seed));
}

MemoryNetwork::MemoryNetwork(base::Executor ex, base::Clock& clock, std::uint64_t seed)
    : ex_(std::move(ex)), clock_(clock), seed_(seed) {}

Result<std::shared_ptr<MemorySocket>> MemoryNetwork::bind(const udp::endpoint& address) {
  std::lock_guard lock(mutex_);
  auto& slot = sockets_[address];
  // A new address gets an empty weak pointer, which counts as expired, so it passes the same test
  // as the slot of a closed socket.
  if (!slot.expired()) return fail("{} is in use", endpoint_text(address));
  auto socket = std::shared_ptr<MemorySocket>(new MemorySocket(shared_from_this(), address, ex_));
  slot = socket;
  return socket;
}

void MemoryNetwork::unbind(const udp::endpoint& address) {
  std::lock_guard lock(mutex_);
  // The weak pointer has expired before the socket's destructor calls this, so another `bind` may
  // have taken the slot by now; a live entry is that newer socket's and must stay.
  if (auto it = sockets_.find(address); it != sockets_.end() && it->second.expired()) sockets_.erase(it);
}

void MemoryNetwork::connect(const udp::endpoint& a, const udp::endpoint& b, const LinkDirection& a_to_b,
                            const LinkDirection& b_to_a) {
  std::lock_guard lock(mutex_);
  // Each direction draws from a sequence of its own, so that traffic on one
  // never changes what happens on another.
  auto seed = [&] { return seed_ + 0x9e3779b97f4a7c15ULL * (links_.size() + 1); };
  const auto set = [&](const udp::endpoint& from, const udp::endpoint& to, const LinkDirection& c) {
    // The slot is inserted before `seed()` reads `links_.size()`, so the order in which links are
    // first connected decides their seeds. Connecting again keeps the random sequence,
    // `busy_until` and the datagrams on their way.
    auto& d = links_[{from, to}];
    if (d)
      d->config = c;  // new conditions for what is sent from now on
    else
      d = std::make_unique<Direction>(from, to, c, seed());
  };
  set(a, b, a_to_b);
  set(b, a, b_to_a);
}

void MemoryNetwork::observe(std::function<void(const LinkEvent&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Nothing that may run a handler in place (a spawn, a wake-up) happens under
// the lock: the handler could be an endpoint that sends at once.
void MemoryNetwork::send(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> data) {
  // Declared outside the locked block: should this become the last reference, the socket's
  // destructor calls `unbind`, which takes the same lock. The same holds for `to` in `pump`.
  std::shared_ptr<MemorySocket> now_to;
  Direction* start = nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!admit(from, to, data, now_to, start)) return;
    if (start) generation = start->generation;
  }
  if (now_to) now_to->push(from, Bytes(data.begin(), data.end()));
  if (start) {
    auto task = base::spawn(ex_, pump(shared_from_this(), start, generation), "memory link");
    std::lock_guard lock(mutex_);
    // With the lock released, another send may have started a newer pump; its handle must not be
    // replaced by this older one.
    if (start->generation == generation) start->pump = std::move(task);
  }
}

bool MemoryNetwork::admit(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> data,
                          std::shared_ptr<MemorySocket>& now_to, Direction*& start) {
  const base::TimePoint now = clock_.now();
  LinkEvent event{now, now, from, to, data.size(), LinkEvent::Fate::delivered};
  const auto report = [&](LinkEvent::Fate fate) {
    event.fate = fate;
    if (observer_) observer_(event);
  };
  auto it = links_.find({from, to});
  if (it == links_.end()) {
    report(LinkEvent::Fate::no_route);
    return false;
  }
  Direction& d = *it->second;
  const LinkDirection& c = d.config;

  base::TimePoint departure = now;
  if (c.rate > 0) {
    // A bottleneck: datagrams leave one after another at the rate, and
    // those that find its queue full are dropped.
    const base::TimePoint start = std::max(now, d.busy_until);
    // The time until the link is free, turned back into bytes. At 8,000,000 bit/s a 1000-byte
    // datagram takes 1 ms; after ten sent at once the link is busy for 10 ms, so 10,000 bytes
    // wait, and with a limit of 10,000 the eleventh is dropped. The tenth found 9,000 and just
    // fitted.
    const double waiting =
        std::chrono::duration<double>(start - now).count() * static_cast<double>(c.rate) / 8;
    if (c.queue_limit > 0 && waiting + static_cast<double>(data.size()) > static_cast<double>(c.queue_limit))
    {
      report(LinkEvent::Fate::queue_full);
      return false;
    }
    d.busy_until = start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(
                               static_cast<double>(data.size()) * 8 / static_cast<double>(c.rate)));
    departure = d.busy_until;
  }
  // Drawn after the rate is charged, so a lost datagram still takes up its time on the link. Its
  // event keeps `arrival` equal to `sent`.
  if (c.loss > 0 && d.random.unit() < c.loss) {
    report(LinkEvent::Fate::lost);
    return false;
  }
  base::TimePoint arrival = departure + c.delay;
  if (c.reorder > 0 && d.random.unit() < c.reorder) arrival += c.reorder_delay;
  event.arrival = arrival;
  report(LinkEvent::Fate::delivered);

  if (arrival <= now) {
    now_to = socket_at(to);
    return true;
  }
  d.in_flight.emplace(std::pair{arrival, d.sent++}, Bytes(data.begin(), data.end()));
  // A pump already due no later than this arrival will find it in the map. With `pump_at` at 30
  // ms, an arrival at 35 ms needs nothing more, but one at 25 ms starts a new generation, and the
  // old pump ends when it wakes.
  if (!d.pump_at || arrival < *d.pump_at) {
    d.pump_at = arrival;
    ++d.generation;
    start = &d;
  }
  return true;
}

// Delivers what is due, then sleeps until the next arrival; ends when
// nothing is on its way or a newer pump took over.
base::Awaitable<void> MemoryNetwork::pump(std::shared_ptr<MemoryNetwork> self, Direction* d,
                                          std::uint64_t generation) {
  for (;;) {
    std::optional<base::TimePoint> next;
    std::vector<Bytes> due;
    std::shared_ptr<MemorySocket> to;
    {
      std::lock_guard lock(self->mutex_);
      if (d->generation != generation) co_return;
      const base::TimePoint now = self->clock_.now();
      while (!d->in_flight.empty() && d->in_flight.begin()->first.first <= now)
        due.push_back(std::move(d->in_flight.extract(d->in_flight.begin()).mapped()));
      if (!d->in_flight.empty()) next = d->in_flight.begin()->first.first;
      // Set under the same lock that emptied the map: once it is unset, the next delayed datagram
      // starts a new pump, as this one is about to end.
      d->pump_at = next;
      // Looked up on arrival, not when sent: whichever socket holds the address now gets the
      // datagrams, and without one they are discarded.
      if (!due.empty()) to = self->socket_at(d->to);
    }
    if (to)
      for (Bytes& b : due) to->push(d->from, std::move(b));
    if (!next) co_return;
    co_await self->clock_.sleep_until(*next);
  }
}

std::shared_ptr<MemorySocket> MemoryNetwork::socket_at(const udp::endpoint& address) {
  auto it = sockets_.find(address);
  return it == sockets_.end() ? nullptr : it->second.lock();
}

// ---- sockets ----------------------------------------------------------------

MemorySocket::MemorySocket(std::shared_ptr<MemoryNetwork> network, udp::endpoint address, base::Executor ex)
    : network_(std::move(network)), address_(address), arrived_(std::move(ex), 1) {}

MemorySocket::~MemorySocket() { network_->unbind(address_); }

Result<std::size_t> MemorySocket::send_segments(const udp::endpoint& to, std::span<const std::uint8_t> data,
                                                std::size_t segment) {
  // 2500 bytes with a `segment` of 1000 go out as 1000, 1000 and 500. `segment` must not be zero,
  // or `off` would never advance.
  for (std::size_t off = 0; off < data.size(); off += segment)
    network_->send(address_, to, data.subspan(off, std::min(segment, data.size() - off)));
  return data.size();
}

void MemorySocket::async_wait_writable(std::function<void(boost::system::error_code)> done) {
  // Sending never blocks here, so the wait succeeds at once, but by way of the executor, so that
  // `done` does not run inside this call.
  boost::asio::post(arrived_.get_executor(), [done = std::move(done)] { done({}); });
}

asio::awaitable<boost::system::error_code> MemorySocket::wait_readable() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) co_return asio::error::operation_aborted;
      if (!inbox_.empty()) co_return boost::system::error_code{};
    }
    // A token is only a hint: `receive` may have emptied the inbox since it was left, so the loop
    // checks the state again after each one.
    auto [ec] = co_await arrived_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

std::size_t MemorySocket::receive(std::span<std::uint8_t> buffer, std::size_t slot, std::span<Received> out) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  const std::size_t room = std::min(out.size(), buffer.size() / slot);
  while (n < room && !inbox_.empty()) {
    Arrived a = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= a.data.size();
    // Too large for a slot: dropped whole, not cut short, and the slot stays free for the next
    // datagram.
    if (a.data.size() > slot) continue;
    std::memcpy(buffer.data() + n * slot, a.data.data(), a.data.size());
    out[n++] = {a.from, a.data.size()};
  }
  return n;
}

void MemorySocket::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Set before the token is sent, so that a woken waiter sees it. Nothing clears it: later waits
    // abort and later pushes are dropped, though `receive` still hands out what is in the inbox.
    cancelled_ = true;
  }
  (void)arrived_.try_send(boost::system::error_code{});
}

void MemorySocket::push(const udp::endpoint& from, Bytes data) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || inbox_bytes_ + data.size() > MemoryNetwork::kInboxLimit) return;
    inbox_bytes_ += data.size();
    inbox_.push_back({from, std::move(data)});
  }
  (void)arrived_.try_send(boost::system::error_code{});
}

}  // namespace quillet::link::quic
