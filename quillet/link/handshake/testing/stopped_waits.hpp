// What the tests of a handshake stopped at one of its waits share: the host
// and the controller as two endpoints of an in-memory network, the stop
// itself, by the wait's own deadline or by cancellation, and the run of a
// table of waits on the manual clock.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"

namespace quillet::link::handshake::testing {

enum class Stop { Deadline, Cancel };

// The host at 192.0.2.1 and the controller at 192.0.2.2 of `net`, each with a
// certificate of its own, linked both ways without loss.
struct HostAndController {
  quic::test::Peer host;
  quic::test::Peer ctl;
};

inline HostAndController host_and_controller(quic::MemoryNetwork& net, boost::asio::any_io_executor ex,
                                             const quic::EndpointContext& context) {
  using quic::test::memory_node;
  auto host = quic::test::Peer::on(net, ex, memory_node("192.0.2.1"), context,
                                   quic::make_self_signed_certificate("quillet").value());
  auto ctl = quic::test::Peer::on(net, ex, memory_node("192.0.2.2"), context,
                                  quic::make_self_signed_certificate("quillet").value());
  net.connect(host.address, ctl.address, quic::LinkDirection{});
  return {std::move(host), std::move(ctl)};
}

// Stops `task`, started at `started` and waiting at a point of its handshake:
// by `stop`, either letting the wait's deadline pass, after which `got` holds
// `deadline_error` no sooner than `deadline`, or by cancelling it after a
// second. Either way the task ends without a session.
template <class T>
boost::asio::awaitable<void> stop_waiting(base::TaskHandle& task, const std::optional<base::Result<T>>& got,
                                          Stop stop, base::ManualClock& clock, base::TimePoint started,
                                          const std::string& deadline_error, base::Duration deadline) {
  if (stop == Stop::Deadline) {
    while (!got && clock.now() - started < std::chrono::seconds(30)) {
      co_await clock.sleep_for(std::chrono::milliseconds(100));
    }
    CO_ASSERT(got && !*got);
    EXPECT_EQ(got->error().chain_text(), deadline_error);
    EXPECT_GE(clock.now() - started, deadline);
  } else {
    co_await clock.sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(got) << "waiting at the point";
    task.cancel();
  }
  co_await task.wait();
  EXPECT_FALSE(got && *got);
}

// Runs `stop_at(case, stop, clock)` for each case of `cases`, in order, on
// one manual clock.
template <class Cases, class F>
void stop_each(const Cases& cases, Stop stop, F stop_at) {
  base::ManualClock clock;
  quic::test::run_virtual(clock, [&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.point);
      co_await stop_at(c, stop, clock);
    }
  });
}

}  // namespace quillet::link::handshake::testing
