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

namespace quillet::tools::relay {

namespace quic = link::quic;

class Relay {
 public:
  // Listens on `listen` at once; serves until closed or dropped.
  [[nodiscard]] static base::Result<std::unique_ptr<Relay>> start(base::Executor ex, quic::udp::endpoint listen,
                                                                  quic::Identity identity,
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
