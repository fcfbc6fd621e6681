// Datagrams in memory, with virtual time: sockets on a small network whose
// links each have, per direction, a one-way delay, a rate, a queue limit, a
// loss rate and reordering, all drawn from a seed. On a manual clock a 30 ms,
// 10 Mbit/s lossy path runs in milliseconds and the same way every time; on
// the system clock, with nothing set, it is the endpoint without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/datagram_socket.hpp"
#include "quillet/link/quic/types.hpp"

namespace quillet::link::quic {

// One direction of a link.
struct LinkDirection {
  base::Duration delay{};          // one way
  std::uint64_t rate = 0;          // bits per second; 0: no limit
  std::size_t queue_limit = 0;     // bytes waiting for the rate, at most; 0: no limit
  double loss = 0;                 // chance that a datagram is lost
  double reorder = 0;              // chance that a datagram is held back
  base::Duration reorder_delay{};  // by this much, so that later ones overtake it
};

// What became of one datagram sent; the same seed and the same sends give
// the same list.
struct LinkEvent {
  enum class Fate { delivered, lost, queue_full, no_route };
  base::TimePoint sent;
  base::TimePoint arrival;  // when delivered
  udp::endpoint from, to;
  std::size_t size = 0;
  Fate fate = Fate::delivered;
  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

class MemorySocket;

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  // Delayed datagrams wait on `clock`, in tasks on `ex`. The clock outlives
  // the network and its sockets.
  [[nodiscard]] static std::shared_ptr<MemoryNetwork> create(base::Executor ex, base::Clock& clock,
                                                             std::uint64_t seed);

  // A socket at `address`, which no other open socket has.
  [[nodiscard]] Result<std::shared_ptr<MemorySocket>> bind(const udp::endpoint& address);
  // A link between two addresses; datagrams between addresses without one
  // are dropped. Connecting them again changes the link's settings for
  // what is sent from then on.
  void connect(const udp::endpoint& a, const udp::endpoint& b, const LinkDirection& a_to_b,
               const LinkDirection& b_to_a);
  void connect(const udp::endpoint& a, const udp::endpoint& b, const LinkDirection& both) {
    connect(a, b, both, both);
  }
  // Called for every datagram sent, under the network's lock: it must not
  // call back into the network.
  void observe(std::function<void(const LinkEvent&)> observer);

  // Bytes a socket holds unread at most; more are dropped, as a full
  // socket buffer drops them.
  static constexpr std::size_t kInboxLimit = 8 << 20;

 private:
  friend class MemorySocket;
  struct Direction;
  MemoryNetwork(base::Executor ex, base::Clock& clock, std::uint64_t seed);
  void send(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> data);
  // With the lock held: decides the datagram's fate; on its way at once to
  // `now_to`, or later by the pump of `start` (set when one must start).
  bool admit(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> data,
             std::shared_ptr<MemorySocket>& now_to, Direction*& start);
  std::shared_ptr<MemorySocket> socket_at(const udp::endpoint& address);  // lock held
  static base::Awaitable<void> pump(std::shared_ptr<MemoryNetwork> self, Direction* d, std::uint64_t generation);
  void unbind(const udp::endpoint& address);

  base::Executor ex_;
  base::Clock& clock_;
  std::uint64_t seed_;
  std::mutex mutex_;
  std::map<udp::endpoint, std::weak_ptr<MemorySocket>> sockets_;           // guarded by mutex_
  std::map<std::pair<udp::endpoint, udp::endpoint>, std::unique_ptr<Direction>> links_;  // guarded by mutex_
  std::function<void(const LinkEvent&)> observer_;                         // guarded by mutex_
};

class MemorySocket final : public DatagramSocket {
 public:
  ~MemorySocket() override;

  [[nodiscard]] Result<udp::endpoint> local_endpoint() const override { return address_; }
  [[nodiscard]] std::size_t max_segments() const override { return 64; }
  // Always takes everything: a link drops what its queue can't hold.
  [[nodiscard]] Result<std::size_t> send_segments(const udp::endpoint& to, std::span<const std::uint8_t> data,
                                                  std::size_t segment) override;
  void async_wait_writable(std::function<void(boost::system::error_code)> done) override;
  [[nodiscard]] asio::awaitable<boost::system::error_code> wait_readable() override;
  [[nodiscard]] std::size_t receive(std::span<std::uint8_t> buffer, std::size_t slot,
                                    std::span<Received> out) override;
  void cancel() override;

 private:
  friend class MemoryNetwork;
  struct Arrived {
    udp::endpoint from;
    Bytes data;
  };
  MemorySocket(std::shared_ptr<MemoryNetwork> network, udp::endpoint address, base::Executor ex);
  // From the network.
  void push(const udp::endpoint& from, Bytes data);

  std::shared_ptr<MemoryNetwork> network_;
  udp::endpoint address_;
  std::mutex mutex_;
  std::deque<Arrived> inbox_;   // guarded by mutex_
  std::size_t inbox_bytes_ = 0; // guarded by mutex_
  bool cancelled_ = false;      // guarded by mutex_
  base::Notifier arrived_;      // a token after each push and on cancel
};

}  // namespace quillet::link::quic
