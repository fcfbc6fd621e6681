// The controller's side of the handshake stopped at its last two waits (the
// confirmation write and the Bulk lane open), by the wait's own deadline or
// by cancellation, over an in-memory link on the manual clock. Whichever
// way it stops, nothing of the session is left: its lane registration is
// gone. A connect adds the session's entry only after this has succeeded.
#include "quillet/link/handshake/controller_establish.hpp"

#include <gtest/gtest.h>

#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/handshake/testing/stopped_waits.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::handshake {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using namespace std::chrono_literals;

constexpr std::uint64_t kWaitSession = 9;

using testing::Stop;

struct WaitCase {
  std::string point;
  std::uint64_t host_streams;  // lanes the host lets the controller open
  bool cut_link;  // the host hears nothing more: the controller's writes fill its small window
  std::string deadline_error;
  base::Duration deadline;
  bool handshake_done;  // the keys were taken: the wait comes after the confirmation
};

const std::vector<WaitCase> kWaitCases = {
    {"confirmation write", 8, true, "the handshake confirmation writer timed out", 10s, false},
    {"Bulk lane open", 1, false, "timed out opening a session lane", 5s, true},
};

asio::awaitable<void> stop_at(const WaitCase& c, Stop stop, base::ManualClock& clock) {
  base::testing::LogCapture log("info,quillet_link::secure=debug");
  auto ex = co_await asio::this_coro::executor;
  base::SeededRandom random(11);
  auto net = quic::MemoryNetwork::create(ex, clock, 11);
  const quic::EndpointContext context{clock, random};
  auto [host, ctl] = testing::host_and_controller(*net, ex, context);
  quic::TransportConfig host_transport;
  host_transport.idle_timeout = 120s;
  host_transport.keep_alive = 0ms;
  host_transport.max_remote_uni_streams = c.host_streams;
  quic::TransportConfig ctl_transport = host_transport;
  ctl_transport.max_remote_uni_streams = 8;
  if (c.cut_link) ctl_transport.send_window = 16;  // the lane header, not the confirmation
  host.serve(host_transport);
  const auto dial = ctl.dial_config(host.cert.fingerprint, ctl_transport);
  auto [ctl_conn, host_conn] = co_await (ctl.endpoint->connect(host.address, dial) && accept_one(*host.endpoint));
  CO_ASSERT_OK(ctl_conn);
  CO_ASSERT_OK(host_conn);
  auto host_router = lanes::LaneRouter::create(ex, *host_conn, clock);
  auto ctl_router = lanes::LaneRouter::create(ex, *ctl_conn, clock);
  // What the controller writes from now on never reaches the host; the
  // host's answer still reaches the controller.
  if (c.cut_link) net->connect(ctl.address, host.address, quic::LinkDirection{.loss = 1.0}, quic::LinkDirection{});

  auto policy = std::make_shared<testing::FakePolicy>();
  ControllerParams params{testing::static_key(1), policy->control_code};
  params.saved_host_key = *policy->host.public_key;
  policy->admitted.push_back(*testing::static_key(1).public_key);
  auto handshake = ControllerHandshake::create(std::move(params));
  CO_ASSERT_OK(handshake);
  // The host answers; its own outcome doesn't matter here.
  auto host_task = base::spawn(ex, [&, init = handshake->init()]() -> base::Awaitable<void> {
    HostAcceptInput input{*host_conn, host_router, kWaitSession, init, policy, &clock};
    (void)co_await accept_handshake(std::move(input));
  });

  const auto started = clock.now();
  std::optional<base::Result<ControllerEstablished>> got;
  auto task = base::spawn(ex, [&]() -> base::Awaitable<void> {
    ControllerEstablishInput input{*ctl_conn, ctl_router, kWaitSession, &clock};
    got = co_await establish_handshake(std::move(*handshake), std::move(input));
  });
  co_await testing::stop_waiting(task, got, stop, clock, started, c.deadline_error, c.deadline);
  EXPECT_EQ(log.lines_with("end-to-end handshake done").size(), c.handshake_done ? 1u : 0u);
  EXPECT_EQ(ctl_router->registered(), 0u);

  host_task.cancel();
  co_await host_task.wait();
  host_router->close();
  ctl_router->close();
  host_conn->close(0, "");
  ctl_conn->close(0, "");
}

TEST(EstablishWaits, TheLastWaitsLeaveNothingBehindWhenTheirDeadlinePasses) {
  testing::stop_each(kWaitCases, Stop::Deadline, stop_at);
}

TEST(EstablishWaits, TheLastWaitsLeaveNothingBehindWhenCancelled) {
  testing::stop_each(kWaitCases, Stop::Cancel, stop_at);
}

}  // namespace
}  // namespace quillet::link::handshake
