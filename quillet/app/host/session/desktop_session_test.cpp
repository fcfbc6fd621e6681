// The desktop session over plain channels on a manual clock: the greeting,
// the confirmation and its deadline, liveness, the local user's disconnect
// and the writer's end.
#include "quillet/app/host/session/desktop_session.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;
using link::host::Confirmed;
using link::host::HostCommand;
using link::host::HostEvent;
using proto::HostMsg;

constexpr std::uint64_t kSession = 42;

class DesktopSessionTest : public base::testing::IoTest {
 protected:
  DesktopSessionTest()
      : queue_(std::make_shared<link::queue::SendQueue>(ex())),
        end_(base::watch<std::optional<HostCommand>>(ex(), std::nullopt).first),
        status_(std::make_shared<StatusCell>(base::watch(ex(), link::host::HostStatus{}).first)),
        last_heard_(std::make_shared<link::host::LastHeard>(clock.now())) {}

  ~DesktopSessionTest() override {
    task_.cancel();
    collector_.cancel();
    settle();
  }

  // Builds the session as the host session task would (its view of the
  // disconnect signal taken at its spawn, by default now), and runs it;
  // what it queues is collected.
  void start(std::optional<link::host::EndSignal> spawned = std::nullopt) {
    task_.cancel();
    collector_.cancel();
    settle();
    ended_.reset();
    sent_.clear();
    desktop_.reset();  // its queue finishes
    queue_ = std::make_shared<link::queue::SendQueue>(ex());
    auto [confirm_tx, confirm_rx] = base::oneshot<Confirmed>(ex());
    auto [control_tx, control_rx] = base::channel<HostEvent>(ex(), link::host::kControlEvents);
    auto [bulk_tx, bulk_rx] = base::channel<HostEvent>(ex(), link::host::kBulkEvents);
    auto [writer_tx, writer_rx] = base::channel<base::Result<void>>(ex(), 1);
    confirm_.emplace(std::move(confirm_tx));
    control_ = std::move(control_tx);
    bulk_ = std::move(bulk_tx);
    writer_ = std::move(writer_tx);
    desktop_.emplace(DesktopSession{
        .session_id = kSession,
        .send = link::queue::SendHandle(queue_),
        .last_heard = last_heard_,
        .confirmation = std::move(confirm_rx),
        .control_events = std::move(control_rx),
        .bulk_events = std::move(bulk_rx),
        .end_signal = spawned ? std::move(*spawned) : end_.subscribe(ex()),
        .writer_outcome = std::move(writer_rx),
        .status = status_,
        .pending = {kSession, "desk", "TestOS", "192.0.2.7"},
        .clock = &clock,
    });
    collector_ = base::spawn(ex(), [this]() -> base::Awaitable<void> {
      while (auto frame = co_await queue_->pop(link::queue::kControlQueue)) {
        const auto length = base::load_le<std::uint32_t>(frame->data());
        auto msg = HostMsg::decode(ByteView(*frame).subspan(4, length));
        if (msg) sent_.push_back(std::get<HostMsg>(std::move(*msg)));
      }
    });
    task_ = base::spawn(ex(), [this]() -> base::Awaitable<void> { ended_ = co_await run_desktop_session(*desktop_); });
    settle();
  }

  // Moves the clock in steps of `step`, letting the session run after each.
  void pass(base::Duration d, base::Duration step = 1s) {
    for (base::Duration done{}; done < d; done += step) {
      clock.advance(std::min(step, d - done));
      settle();
    }
  }
  void confirm() {
    std::move(*confirm_).send(Confirmed{});
    confirm_.reset();
    settle();
  }
  std::string end_text() const { return ended_ && !*ended_ ? ended_->error().chain_text() : ""; }
  std::vector<HostMsg> take_sent() { return std::exchange(sent_, {}); }

  std::shared_ptr<link::queue::SendQueue> queue_;
  base::WatchSender<std::optional<HostCommand>> end_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<link::host::LastHeard> last_heard_;
  std::optional<base::OneshotSender<Confirmed>> confirm_;
  base::Sender<HostEvent> control_, bulk_;
  base::Sender<base::Result<void>> writer_;
  std::optional<DesktopSession> desktop_;
  std::vector<HostMsg> sent_;
  std::optional<base::Result<void>> ended_;
  base::TaskHandle collector_, task_;
};

const HostMsg kNoDisplays{HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}};
HostMsg bye(proto::ByeReason r) { return HostMsg{HostMsg::Bye{r}}; }

TEST_F(DesktopSessionTest, GreetsThenPublishesTheControllerOnceItConfirms) {
  base::testing::LogCapture log("debug");
  start();
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto* hello = std::get_if<HostMsg::Hello>(&sent[0].value);
  ASSERT_NE(hello, nullptr);
  proto::HostHello expected;
  expected.hostname = platform::host_info().name;
  expected.os = platform::host_info().os;
  expected.version = "0.4.1";
  expected.codecs = {proto::Codec::H264};
  expected.platform = proto::Platform::Linux;
  expected.max_streams = 4;
  EXPECT_EQ(hello->hello, expected);
  EXPECT_EQ(sent[1], kNoDisplays);
  EXPECT_EQ(log.lines_with("session started").size(), 1u);
  EXPECT_TRUE(status_->borrow().controllers.empty()) << "not before the confirmation";

  pass(9s);
  confirm();
  EXPECT_EQ(status_->borrow().controllers,
            (std::vector<ConnectedController>{{kSession, "desk", "TestOS", "192.0.2.7"}}));
  EXPECT_EQ(log.lines_with("the controller confirmed the handshake").size(), 1u);
  pass(2s);
  EXPECT_FALSE(ended_) << "confirmed within the 10 s";

  ASSERT_EQ(control_.try_send(HostEvent{HostEvent::Settings{}}), base::TrySend::sent);
  ASSERT_EQ(bulk_.try_send(HostEvent{HostEvent::Clipboard{"x"}}), base::TrySend::sent);
  settle();
  EXPECT_EQ(log.lines_with("controller event").size(), 2u);
  EXPECT_EQ(log.lines_with("kind=Clipboard").size(), 1u);
  EXPECT_FALSE(ended_);

  // The receive loop's end closes both channels: the controller has gone.
  control_ = {};
  bulk_ = {};
  settle();
  ASSERT_TRUE(ended_);
  EXPECT_TRUE(*ended_);
  EXPECT_TRUE(take_sent().empty()) << "no Bye when the controller left";
}

TEST_F(DesktopSessionTest, ANeverConfirmedControllerIsDroppedTenSecondsAfterTheStart) {
  start();
  pass(10s - 1ms, 1ms * 999);
  EXPECT_FALSE(ended_);
  pass(1ms, 1ms);
  EXPECT_EQ(end_text(), "the controller didn't confirm the handshake");
}

TEST_F(DesktopSessionTest, AControllerSilentForMoreThanThirtySecondsIsGivenUp) {
  start();
  confirm();
  pass(20s);
  last_heard_->set(clock.now());  // a ping
  pass(30s);
  EXPECT_FALSE(ended_) << "exactly 30 s of silence still passes";
  pass(5s);
  EXPECT_EQ(end_text(), "the controller stopped responding");
}

TEST_F(DesktopSessionTest, TheWritersEndEndsTheSession) {
  struct Case {
    std::string name;
    std::optional<base::Result<void>> outcome;  // none: cancelled
    std::string text;
  };
  const std::vector<Case> cases = {
      {"finished", base::Result<void>{}, "session writer ended: finished"},
      {"failed", base::fail("session writer stalled"), "session writer failed: session writer stalled"},
      {"cancelled", std::nullopt, "session writer ended: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    confirm();
    EXPECT_FALSE(ended_);
    if (c.outcome) {
      ASSERT_EQ(writer_.try_send(*c.outcome), base::TrySend::sent);
    }
    writer_ = {};
    settle();
    EXPECT_EQ(end_text(), c.text);
  }
}

TEST_F(DesktopSessionTest, AClosedDisconnectSignalIsNoEnd) {
  start();
  confirm();
  end_ = base::watch<std::optional<HostCommand>>(ex(), std::nullopt).first;
  pass(6s);
  EXPECT_FALSE(ended_);
  last_heard_->set(clock.now() + 1h);  // a time from the future counts as now
  pass(35s, 5s);
  EXPECT_FALSE(ended_);
}

TEST_F(DesktopSessionTest, TheLocalUsersDisconnectSaysByeWithItsReason) {
  struct Case {
    std::string name;
    bool before_start;
    HostCommand command;
    proto::ByeReason reason;
  };
  for (const Case& c : {Case{"kick during the session", false, HostCommand::KickAll, proto::ByeReason::Kicked},
                        Case{"new code before the start", true, HostCommand::NewCode, proto::ByeReason::CodeChanged}}) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    // A command from before the session's spawn doesn't count.
    end_.send(HostCommand::KickAll);
    if (c.before_start) {
      auto spawned_at = end_.subscribe(ex());
      end_.send(c.command);
      start(std::move(spawned_at));
    } else {
      start();
      EXPECT_EQ(take_sent().size(), 2u);
      EXPECT_FALSE(ended_);
      end_.send(c.command);
      settle();
    }
    ASSERT_TRUE(ended_);
    EXPECT_TRUE(*ended_);
    EXPECT_EQ(take_sent(), std::vector<HostMsg>{bye(c.reason)}) << "and no Hello before a Bye";
    EXPECT_EQ(log.lines_with("the local user disconnected the controller").size(), c.before_start ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quillet::host
