// The host session task through the relay in process, against the
// controller's own handshake: a refused controller costs one warning; an
// admitted one is greeted on its Control lane, shows in the status once it
// confirmed, and hears why the local user ended its session before its
// lanes end.
#include "quillet/app/host/session/host_session.hpp"

#include <gtest/gtest.h>

#include "quillet/app/host/session/testing/fake_neighbours.hpp"

#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/host_msg.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace link::quic::test;
using link::handshake::ControllerHandshake;
using link::handshake::ControllerParams;
using link::handshake::testing::static_key;
using link::host::HostCommand;
using link::host::HostGate;
using link::host::HostHandler;
using link::host::StatusCell;
using proto::HandshakePattern;
using proto::HostMsg;

const link::handshake::StaticKey kHost = static_key(100);
const link::handshake::StaticKey kController = static_key(1);

// Builds the handler that decides whether the controller gets in. The gate is the same in both
// forms except for the paired entry, which holds the controller's public key in hex; without it
// the refusal test sees PairingRequired.
std::shared_ptr<HostHandler> make_handler(bool paired, const std::shared_ptr<StatusCell>& status) {
  HostHandler::Identity id;
  // The secret key fills bytes 0 to 31 of the identity and the public key bytes 32 to 63.
  std::copy_n(kHost.secret.span().begin(), 32, id.span().begin());
  std::copy_n(kHost.public_key->begin(), 32, id.span().begin() + 32);
  HostGate gate{"482913", {}, false};
  if (paired) gate.paired.push_back({proto::key_to_hex(*kController.public_key), "desk", 0});
  return HostHandler::create(id, gate, [](const HostGate&) {}, status);
}

// Everything the controller's Control merger hands out, as host messages,
// until the lane ends (true) or `n` messages came.
asio::awaitable<bool> read_host(link::merge::Merger& m, std::vector<HostMsg>& out, std::size_t n) {
  // Counts what is already in `out`, so a caller reusing the vector must clear it first.
  while (out.size() < n) {
    auto next = co_await m.next_frame();
    EXPECT_TRUE(next) << next.error().chain_text();
    // EXPECT_TRUE doesn't leave the coroutine, so a failed read has to return here before next is
    // dereferenced.
    if (!next) co_return false;
    if (std::holds_alternative<link::merge::MergeOutput::End>(next->value)) co_return true;
    auto* f = std::get_if<link::merge::MergeOutput::Frame>(&next->value);
    // Merger outputs other than End and Frame are skipped and don't count towards `n`.
    if (!f) continue;
    auto msg = HostMsg::decode(f->plaintext);
    EXPECT_TRUE(msg);
    if (msg) out.push_back(std::get<HostMsg>(std::move(*msg)));
  }
  co_return false;
}

// Polls up to 1000 times with 5 ms between, about five seconds, while the other coroutines run;
// the last check after the loop gives the result, so a condition met during the final sleep still
// counts.
asio::awaitable<bool> until(std::function<bool()> done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleep(5ms);
  co_return done();
}

// Runs the session twice through one relay, once per command, and follows it from the greeting
// over the confirmation to the Bye. KickAll must arrive as Kicked and NewCode as CodeChanged.
TEST(HostSession, AGreetedControllerHearsWhyTheLocalUserEndedItsSession) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    for (auto [command, reason] : {std::pair{HostCommand::KickAll, proto::ByeReason::Kicked},
                                   std::pair{HostCommand::NewCode, proto::ByeReason::CodeChanged}}) {
      SCOPED_TRACE(link::host::command_name(command));
      base::testing::LogCapture log;
      auto status = std::make_shared<StatusCell>(base::WatchCell<link::host::HostStatus>::create({}).whole());
      ControllerParams params{kController, 123456};
      // The saved key matches the identity in make_handler, and the handler lists this controller
      // as paired, so the session counts as known and the host logs it.
      params.saved_host_key = *kHost.public_key;
      params.intro.name = "desk";
      params.intro.os = "TestOS";
      auto ctl = ControllerHandshake::create(std::move(params));
      CO_ASSERT_OK(ctl);
      auto pair = co_await (*fixture)->pair(ctl->init());
      CO_ASSERT_OK(pair);
      auto [end_tx, end_rx] = base::watch<std::optional<HostCommand>>(ex, std::nullopt);
      link::host::SessionStart start{pair->host.connection, pair->host_router, nullptr, 123456, std::move(end_rx),
                                     make_handler(true, status), pair->incoming};
      // The second session's input thread can't start: it runs all the same.
      const bool no_input = command == HostCommand::NewCode;
      testing::FakeNeighbours fakes;
      fakes.input->fails = no_input;
      // The host runs as its own task because both ends must take part in the handshake: awaiting
      // it here would stop the controller from ever answering.
      auto host = base::spawn(ex, host_session_task(std::move(start), status, base::system_clock(), fakes.neighbours(ex)));

      link::handshake::ControllerEstablishInput input{pair->controller->connection.connection,
                                                      pair->controller->router, pair->grant.session_id};
      auto established = co_await link::handshake::establish_handshake(std::move(*ctl), std::move(input));
      CO_ASSERT_OK(established);
      auto& c = *established;
      auto control = link::merge::Merger::create(ex, link::lanes::LaneClass::Control, 0,
                                                 std::move(c.lanes.lane(link::lanes::LaneKind::control())),
                                                 std::move(c.result.keys.control.open),
                                                 link::merge::MergeShared::create(ex));
      CO_ASSERT(control.add_stream(std::move(c.peer_control)));
      EXPECT_EQ(control.next_counter(), 1u) << "the verdict was the host's first sealed frame";

      std::vector<HostMsg> got;
      // False means four messages came before the lane ended, so the greeting is complete while
      // the session stays open.
      EXPECT_FALSE(co_await read_host(control, got, 4));
      CO_ASSERT(got.size() == 4);
      EXPECT_TRUE(std::holds_alternative<HostMsg::Hello>(got[0].value)) << "the Hello has counter 1";
      // The fake probe was given no displays, so the host says so, and no encoder entry appears in
      // the expected log further down.
      EXPECT_EQ(got[1], (HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}}));
      EXPECT_EQ(got[2], (HostMsg{HostMsg::Mic{proto::MicState::Unsupported, std::nullopt}}));
      EXPECT_EQ(got[3], (HostMsg{HostMsg::Privacy{proto::PrivacyState::Unavailable, std::nullopt}}));

      const auto session_id = pair->incoming.session_id;
      EXPECT_TRUE(co_await until([&] { return !status->borrow().controllers.empty(); }))
          << "the controller's confirmation puts it in the status";
      const auto shown = status->borrow().controllers;
      CO_ASSERT(shown.size() == 1);
      EXPECT_EQ(shown[0].session_id, session_id);
      EXPECT_EQ(shown[0].peer.name, "desk");
      EXPECT_TRUE(shown[0].safety) << "with the session's safety code";
      EXPECT_EQ(log.lines_with("a known controller connected").size(), 1u);

      end_tx.send(command);
      // Needed for the next read: with the four greetings still in place, read_host would find its
      // limit of two already reached and return false without reading.
      got.clear();
      // The limit of two is one more than expected, so a second message after the Bye would give
      // false, and true shows that the lane ended.
      EXPECT_TRUE(co_await read_host(control, got, 2)) << "the lane ends after the Bye";
      EXPECT_EQ(got, std::vector<HostMsg>{HostMsg{HostMsg::Bye{reason}}});
      // The lane ends before the task does: the closing log line and the ending report come after
      // the writer has finished, so they are checked once the task is done.
      EXPECT_TRUE(co_await until([&] { return host.finished(); }));
      EXPECT_EQ(log.lines_with("session ended").size(), 1u);
      // Started in order, torn down in order, and reported as a clean leave once.
      const auto id = pair->incoming.session_id;
      // The order follows host_session_task: input is stopped before the desktop session is
      // dropped, and the clean leave is reported last, after the link is down.
      std::vector<std::string> expected{"power hold false", "probe", "mic probe",
                                        fmt::format("ending joined {}", id), "input stop",
                                        "power clear", fmt::format("ending left {} true", id)};
      if (no_input) std::erase(expected, "input stop");
      EXPECT_EQ(*fakes.log, expected);
      EXPECT_EQ(log.lines_with("can't start the input thread, this controller's input will be ignored: no threads left")
                    .size(),
                no_input ? 1u : 0u);
      EXPECT_TRUE(fakes.virtual_displays->snapshot().registered.empty()) << "registered, then gone";
      EXPECT_TRUE(fakes.virtual_displays->snapshot().idle_since);
      EXPECT_TRUE(co_await until([&] { return pair->host_router->registered() == 0; }));
      co_await pair->close();
    }
    co_await (*fixture)->close();
  });
}

// A display makes the session start an encoder, whose thread is then refused. The error must come
// back through run_desktop_session as a failed result, and the usual tear-down must still run.
TEST(HostSession, AnEncoderThreadTheSystemRefusesEndsTheSessionInOrder) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    base::testing::LogCapture log;
    auto status = std::make_shared<StatusCell>(base::WatchCell<link::host::HostStatus>::create({}).whole());
    ControllerParams params{kController, 123456};
    params.saved_host_key = *kHost.public_key;
    auto ctl = ControllerHandshake::create(std::move(params));
    CO_ASSERT_OK(ctl);
    auto pair = co_await (*fixture)->pair(ctl->init());
    CO_ASSERT_OK(pair);
    auto [end_tx, end_rx] = base::watch<std::optional<HostCommand>>(ex, std::nullopt);
    link::host::SessionStart start{pair->host.connection, pair->host_router, nullptr, 123456, std::move(end_rx),
                                   make_handler(true, status), pair->incoming};
    testing::FakeNeighbours fakes;
    fakes.probe->displays = {testing::display(0, "A", true)};
    fakes.encoders->refuse = true;
    auto host = base::spawn(ex, host_session_task(std::move(start), status, base::system_clock(), fakes.neighbours(ex)));
    link::handshake::ControllerEstablishInput input{pair->controller->connection.connection,
                                                    pair->controller->router, pair->grant.session_id};
    auto established = co_await link::handshake::establish_handshake(std::move(*ctl), std::move(input));
    CO_ASSERT_OK(established);
    EXPECT_TRUE(co_await until([&] { return host.finished(); }));
    const auto failed = log.lines_with("session failed");
    CO_ASSERT(failed.size() == 1);
    // The last part is the system's text for EAGAIN, the error std::thread reports when no thread
    // can be made, behind the context added on the way up.
    EXPECT_NE(failed[0].find("session failed: spawn encoder: Resource temporarily unavailable"), std::string::npos)
        << failed[0];
    // No `ending joined` or `ending left`: the controller was not registered yet, so the slot's
    // report(false) finds kUnregistered and tells the ending module nothing. The mic probe is
    // missing as well, because the failure comes before it.
    EXPECT_EQ(*fakes.log, (std::vector<std::string>{"power hold false", "probe", "encoder 0 on 0", "input stop",
                                                    "power clear"}))
        << "torn down in order";
    EXPECT_EQ(pair->host_router->registered(), 0u);
    co_await pair->close();
    co_await (*fixture)->close();
  });
}

// The controller is not in the gate's paired list and has no saved host key. Admission fails, so
// host_session_task returns before it registers the session or starts input, and leaves no desktop
// session to tear down.
TEST(HostSession, ARefusedControllerCostsOneWarning) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    base::testing::LogCapture log;
    auto status = std::make_shared<StatusCell>(base::WatchCell<link::host::HostStatus>::create({}).whole());
    auto ctl = ControllerHandshake::create(ControllerParams{kController, 123456});
    CO_ASSERT_OK(ctl);
    auto pair = co_await (*fixture)->pair(ctl->init());
    CO_ASSERT_OK(pair);
    auto [end_tx, end_rx] = base::watch<std::optional<HostCommand>>(ex, std::nullopt);
    link::host::SessionStart start{pair->host.connection, pair->host_router, nullptr, 123456, std::move(end_rx),
                                   make_handler(false, status), pair->incoming};
    testing::FakeNeighbours fakes;
    auto host = base::spawn(ex, host_session_task(std::move(start), status, base::system_clock(), fakes.neighbours(ex)));
    link::handshake::ControllerEstablishInput input{pair->controller->connection.connection,
                                                    pair->controller->router, pair->grant.session_id};
    auto established = co_await link::handshake::establish_handshake(std::move(*ctl), std::move(input));
    EXPECT_FALSE(established);
    EXPECT_TRUE(co_await until([&] { return host.finished(); }));
    const auto warned = log.lines_with("WARN");
    CO_ASSERT(warned.size() == 1);
    EXPECT_NE(warned[0].find("controller not admitted: refused the controller: PairingRequired"), std::string::npos)
        << warned[0];
    EXPECT_NE(warned[0].find(fmt::format("session_id={}", pair->incoming.session_id)), std::string::npos);
    EXPECT_TRUE(log.lines_with("session ended").empty());
    EXPECT_TRUE(fakes.log->empty()) << "nothing started, the ending module not told";
    EXPECT_TRUE(fakes.virtual_displays->snapshot().registered.empty());
    EXPECT_TRUE(status->borrow().controllers.empty());
    EXPECT_EQ(pair->host_router->registered(), 0u);
    co_await pair->close();
    co_await (*fixture)->close();
  });
}


// The slot is held by the task and by the desktop session: a controller
// still registered when the last holder lets go left without a clean leave.
// At the session's end the writer has a second to send what is queued: a
// writer that ends sooner is waited for, one that is stuck is cancelled at
// exactly one second, and one already ended costs nothing.
class FinishWriterTest : public base::testing::IoTest {};

TEST_F(FinishWriterTest, WaitsUpToASecondThenCancels) {
  enum class Writer { Ended, EndsIn300Ms, Stuck };
  struct Case {
    const char* name;
    Writer writer;
    base::Duration returns_after;
    bool cancelled;
  };
  const Case cases[] = {
      {"already ended", Writer::Ended, 0ms, false},
      {"ends in 300 ms", Writer::EndsIn300Ms, 300ms, false},
      {"stuck", Writer::Stuck, kWriterFinishWait, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set as the writer's last step, so it stays false when the writer is cancelled in its sleep.
    bool ran_out = false;
    auto writer = base::spawn(ex(), [&]() -> base::Awaitable<void> {
      if (c.writer == Writer::EndsIn300Ms) co_await clock.sleep_for(300ms);
      // Far beyond kWriterFinishWait, so within this test the writer ends by cancellation.
      if (c.writer == Writer::Stuck) co_await clock.sleep_for(1h);
      ran_out = true;
    });
    // Lets the writer run to its first sleep, or to its end, before t0 is taken: the ended case
    // must already be finished when finish_writer looks.
    settle();
    const base::TimePoint t0 = clock.now();
    std::optional<base::TimePoint> returned;
    auto finisher = base::spawn(ex(), [&]() -> base::Awaitable<void> {
      co_await finish_writer(writer, clock);
      returned = clock.now();
    });
    settle();
    // Stops 1 ms short and then takes the last step, which pins the return to the exact time:
    // still waiting at 299 ms, back at 300 ms. The ended case is skipped, as its first step would
    // be -1 ms.
    if (c.returns_after > 0ms) {
      clock.advance(c.returns_after - 1ms);
      settle();
      EXPECT_FALSE(returned) << "still waiting for the writer";
      clock.advance(1ms);
      settle();
    }
    ASSERT_TRUE(returned);
    EXPECT_EQ(*returned - t0, c.returns_after);
    EXPECT_TRUE(writer.finished());
    EXPECT_EQ(ran_out, !c.cancelled);
  }
}

// Covers the two ways a registration ends: the task's report, and the destructor when no report
// came. A clean leave is passed on as true; the destructor reports false.
TEST(EndingSlot, TellsTheEndingModuleOnceAndOnlyForARegisteredController) {
  struct Case {
    std::string name;
    bool joined;
    std::optional<bool> report;  // the task's, with `graceful`
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"never confirmed", false, false, {}},
      {"left cleanly", true, true, {"ending joined 9", "ending left 9 true"}},
      {"lost", true, false, {"ending joined 9", "ending left 9 false"}},
      {"dropped before the report", true, std::nullopt, {"ending joined 9", "ending left 9 false"}},
  };
  for (const auto& c : cases) {
    testing::FakeNeighbours fakes;
    fakes.ending->log = fakes.log;
    {
      // The inner block destroys both holders before the log is compared, as the destructor may
      // still add an entry. Never confirmed: report(false) swaps kUnregistered for itself and
      // stays silent. Dropped: the slot is still kRegistered, so the destructor logs `ending left
      // 9 false`.
      auto slot = std::make_shared<EndingSlot>(9, fakes.ending);
      auto held = slot;  // the desktop session's
      if (c.joined) {
        slot->joined();
        // The second call finds the slot registered and returns, so the log holds one `ending
        // joined`.
        slot->joined();
      }
      if (c.report) slot->report(*c.report);
      // The slot survives this, as the test's own pointer still holds it; the destructor runs at
      // the block's end.
      held.reset();
      if (c.report) {
        EXPECT_EQ(slot->state(), EndingSlot::kUnregistered);
      }
    }
    EXPECT_EQ(*fakes.log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace quillet::host
