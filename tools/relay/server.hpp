// The relay server: registers hosts under control codes, connects
// controllers to them, and carries each session's lanes and datagrams
// between the two connections without reading them.
#pragma once

#include <memory>

#include "quillet/base/asio.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/certificate.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

namespace quic = link::quic;

// The transport of the relay's own connections: windows sized for a relay
// that carries many peers' lanes, not for one peer's bulk transfer.
[[nodiscard]] quic::TransportConfig relay_transport();

struct RelayOptions {
  Limits limits;
  // Connections at once, and from one address; more are refused before
  // their handshake.
  std::size_t max_connections = 10'000;
  std::size_t connections_per_address = 64;
  quic::TransportConfig transport = relay_transport();
  // A lane is read from its sender only while less than this waits to go
  // to its receiver; zero reads regardless (benchmarks compare the two).
  std::size_t lane_unsent = 256 * 1024;
  // The clock of the limits: rates and the life of offline codes.
  base::Clock* clock = &base::system_clock();
};

// The most memory one connection can make the relay hold, by its windows
// and queues.
[[nodiscard]] std::uint64_t worst_case_bytes_per_connection(const quic::TransportConfig& transport);

class Relay {
 public:
  // Listens on `listen` at once; serves until closed or dropped.
  [[nodiscard]] static base::Result<std::unique_ptr<Relay>> start(base::Executor ex, quic::udp::endpoint listen,
                                                                  quic::Identity identity, RelayOptions options = {},
                                                                  base::Random& random = base::secure_random());
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Stops every task without waiting for them: close() first to know they have ended.
  ~Relay();

  // Stops serving: every peer's connection closes, and this completes once
  // every task of the relay has ended.
  base::Awaitable<void> close() { return tasks_.close(); }

  [[nodiscard]] quic::udp::endpoint local_endpoint() const { return local_; }

  struct State;

 private:
  explicit Relay(base::Executor ex) : tasks_(std::move(ex)) {}
  base::TaskGroup tasks_;
  std::shared_ptr<State> state_;
  quic::udp::endpoint local_;
};

}  // namespace quillet::tools::relay
