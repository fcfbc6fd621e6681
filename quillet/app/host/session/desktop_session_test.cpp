// The desktop session over plain channels on a manual clock: the greeting,
// the confirmation and its deadline, liveness, the local user's disconnect
// and the writer's end; the controller's messages and the desktop's events
// against recording neighbours.
#include "quillet/app/host/session/desktop_session.hpp"

#include <gtest/gtest.h>

#include "quillet/app/host/session/testing/fake_neighbours.hpp"

#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/link/quic/types.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;
using link::host::Confirmed;
using link::host::HostCommand;
using link::host::HostEvent;
using proto::HostMsg;

constexpr std::uint64_t kSession = 42;
const proto::IpAddr kPeerIp{proto::IpAddr::V4{{192, 0, 2, 7}}};

// Runs a real session against fakes. The test holds the far ends of its channels and collects what
// it queues in `sent_`; `start` builds a new session each time, so one test can run many cases.
// Time moves when the test advances the clock, and `settle` then lets the coroutines react.
class DesktopSessionTest : public base::testing::IoTest {
 protected:
  // The watch's receiver is dropped at once: a session gets its own through `subscribe`, which
  // also fixes the moment from which disconnect commands count for it.
  DesktopSessionTest()
      : queue_(std::make_shared<link::queue::SendQueue>(ex())),
        end_(base::watch<std::optional<HostCommand>>(ex(), std::nullopt).first),
        status_(std::make_shared<StatusCell>(base::WatchCell<link::host::HostStatus>::create({}).whole())),
        last_heard_(std::make_shared<link::host::LastHeard>(clock.now())) {
    neighbours_ = fakes_.neighbours(ex());
  }

  ~DesktopSessionTest() override {
    // The session's coroutine works on `*desktop_` by reference, so it is cancelled and given a
    // chance to unwind before `desktop_` goes. The encoder check comes last, as resetting
    // `desktop_` is what ends the remaining pipelines.
    task_.cancel();
    for (auto& c : collectors_) c.cancel();
    settle();
    desktop_.reset();  // lets go of what still runs
    EXPECT_TRUE(fakes_.encoders->all_ended()) << "an encoder thread outlives the test";
  }

  // Builds the session as the host session task would (its view of the
  // disconnect signal taken at its spawn, by default now), and runs it;
  // what it queues is collected.
  void start(std::optional<link::host::EndSignal> spawned = std::nullopt) {
    // Same order as in the destructor: the old coroutines use `*desktop_` and `queue_`, so both
    // must outlive them.
    task_.cancel();
    for (auto& c : collectors_) c.cancel();
    collectors_.clear();
    settle();
    // Cleared after the settling, so that nothing the old coroutines wrote on their way out is
    // taken for the new run's.
    ended_.reset();
    sent_.clear();
    running_ = 0;
    desktop_.reset();  // its queue finishes
    // Replaced before the collectors start, because they read `queue_` through the fixture. A lane
    // that an earlier case closed is open again here.
    queue_ = std::make_shared<link::queue::SendQueue>(ex());
    flow_ = std::make_shared<link::flow::SessionFlow>(clock);
    // Throws away what the previous session's teardown logged; the tests compare whole logs from
    // here on.
    fakes_.take_log();
    auto [confirm_tx, confirm_rx] = base::oneshot<Confirmed>(ex());
    auto [control_tx, control_rx] = base::channel<HostEvent>(ex(), link::host::kControlEvents);
    auto [bulk_tx, bulk_rx] = base::channel<HostEvent>(ex(), link::host::kBulkEvents);
    // Room for one outcome lets a test post it with `try_send` without the session having to wait
    // for it at that moment.
    auto [writer_tx, writer_rx] = base::channel<base::Result<void>>(ex(), 1);
    // The test keeps the sending ends, and assigning an empty sender closes that channel. That is
    // how tests play the controller leaving or the writer being cancelled.
    confirm_.emplace(std::move(confirm_tx));
    control_ = std::move(control_tx);
    bulk_ = std::move(bulk_tx);
    writer_ = std::move(writer_tx);
    // What a test wants different, such as `intro_` or `input_`, must be set before `start`, since
    // it is copied in here.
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
        .pending = {kSession, {"desk", kPeerIp}, "123-456"},
        .clock = &clock,
        .neighbours = neighbours_,
        .ending = std::make_shared<EndingSlot>(kSession, neighbours_.ending),
        .intro = intro_,
        .flow = flow_,
        .on_running = [this] { ++running_; },
        .input = input_,
        .clipboard = fakes_.clipboard->make_handle(),
    });
    // Both lanes' messages, in the order they were taken.
    for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
      // One collector per lane. Order within a lane is kept, while between the lanes it is merely
      // the order in which the two coroutines ran.
      collectors_.push_back(base::spawn(ex(), [this, lane]() -> base::Awaitable<void> {
        while (auto frame = co_await queue_->pop(lane)) {
          // A frame starts with its message's length as four little-endian bytes. With a length of
          // 10, bytes 4 to 13 are decoded and whatever follows them is ignored.
          const auto length = base::load_le<std::uint32_t>(frame->data());
          auto msg = HostMsg::decode(ByteView(*frame).subspan(4, length));
          // A frame that fails to decode is skipped, so it shows up in a test as a missing
          // message, not as an error of its own.
          if (msg) sent_.push_back(std::get<HostMsg>(std::move(*msg)));
        }
      }));
    }
    // `ended_` stays empty while the session runs. Once set, it holds the result: a value for a
    // clean end, an error otherwise.
    task_ = base::spawn(ex(), [this]() -> base::Awaitable<void> { ended_ = co_await run_desktop_session(*desktop_); });
    // Lets the session get as far as its first waits, so the greeting is in `sent_` when `start`
    // returns.
    settle();
  }

  // Moves the clock in steps of `step`, letting the session run after each.
  void pass(base::Duration d, base::Duration step = 1s) {
    // The last step is cut to what is left, so exactly `d` passes: 9999 ms in steps of 999 ms
    // makes ten full steps and one of 9 ms.
    for (base::Duration done{}; done < d; done += step) {
      clock.advance(std::min(step, d - done));
      settle();
    }
  }
  // Works once per `start`: the sender is used up by the send, and a second call would dereference
  // an empty optional.
  void confirm() {
    std::move(*confirm_).send(Confirmed{});
    confirm_.reset();
    settle();
  }
  // Empty both for a clean end and for a session still running, so a test that expects a clean end
  // must check `ended_` as well.
  std::string end_text() const { return ended_ && !*ended_ ? ended_->error().chain_text() : ""; }
  std::vector<HostMsg> take_sent() { return std::exchange(sent_, {}); }

  // Declared first, hence destroyed last: the sessions and neighbours built from the fakes are
  // gone before them.
  testing::FakeNeighbours fakes_;
  std::shared_ptr<InputSender> input_;
  Neighbours neighbours_;
  proto::ControllerIntro intro_;
  std::shared_ptr<link::flow::SessionFlow> flow_ = std::make_shared<link::flow::SessionFlow>(clock);
  std::shared_ptr<link::queue::SendQueue> queue_;
  base::WatchSender<std::optional<HostCommand>> end_;
  std::shared_ptr<StatusCell> status_;
  // Made once per test and not renewed by `start`, so the controller's silence adds up over the
  // cases of a loop unless the test sets it.
  std::shared_ptr<link::host::LastHeard> last_heard_;
  std::optional<base::OneshotSender<Confirmed>> confirm_;
  base::Sender<HostEvent> control_, bulk_;
  base::Sender<base::Result<void>> writer_;
  std::optional<DesktopSession> desktop_;
  std::vector<HostMsg> sent_;
  int running_ = 0;  // calls of on_running
  std::optional<base::Result<void>> ended_;
  std::vector<base::TaskHandle> collectors_;
  base::TaskHandle task_;
};

// With the fakes' defaults, these three follow the Hello in this order.
const HostMsg kNoDisplays{HostMsg::Notice{proto::Notice{proto::Notice::NoDisplays{}}}};
const HostMsg kMicUnsupported{HostMsg::Mic{proto::MicState::Unsupported, std::nullopt}};
const HostMsg kPrivacyUnavailable{HostMsg::Privacy{proto::PrivacyState::Unavailable, std::nullopt}};
HostMsg bye(proto::ByeReason r) { return HostMsg{HostMsg::Bye{r}}; }

TEST_F(DesktopSessionTest, GreetsThenPublishesTheControllerOnceItConfirms) {
  base::testing::LogCapture log("debug");
  start();
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 4u);
  const auto* hello = std::get_if<HostMsg::Hello>(&sent[0].value);
  ASSERT_NE(hello, nullptr);
  proto::HostHello expected;
  expected.hostname = platform::host_info().name;
  expected.os = platform::host_info().os;
  // Written out and not taken from `kHelloVersion`, so that a change of the announced version has
  // to be made here too.
  expected.version = "0.4.1";
  expected.codecs = {proto::Codec::H264};
  expected.platform = proto::Platform::Linux;
  expected.max_streams = 4;
  EXPECT_EQ(hello->hello, expected);
  EXPECT_EQ(sent[1], kNoDisplays);
  EXPECT_EQ(sent[2], kMicUnsupported);
  EXPECT_EQ(sent[3], kPrivacyUnavailable);
  EXPECT_EQ(log.lines_with("session started").size(), 1u);
  EXPECT_EQ(running_, 1) << "the direct path may start";
  EXPECT_TRUE(status_->borrow().controllers.empty()) << "not before the confirmation";
  // Compared as a whole, so the order counts: the power request comes before the display probe,
  // and the microphone comes last.
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"power hold false", "probe", "mic probe"}));

  // The confirmation comes at 9 s and the clock then runs on to 11 s, past the 10 s deadline,
  // which shows that confirming switches the deadline off.
  pass(9s);
  confirm();
  EXPECT_EQ(status_->borrow().controllers,
            (std::vector<Controller>{{kSession, {"desk", kPeerIp}, "123-456"}}));
  EXPECT_EQ(log.lines_with("the controller confirmed the handshake").size(), 1u);
  pass(2s);
  EXPECT_FALSE(ended_) << "confirmed within the 10 s";

  ASSERT_EQ(control_.try_send(HostEvent{HostEvent::Settings{}}), base::TrySend::sent);
  ASSERT_EQ(bulk_.try_send(HostEvent{HostEvent::Clipboard{"x"}}), base::TrySend::sent);
  settle();
  // The confirmation registered the session with the ending slot under its id. The settings and
  // the clipboard text leave no entry in this log.
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"ending joined 42"}));
  EXPECT_EQ(fakes_.clipboard->local->written(), std::vector<std::string>{"x"});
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
  // Stops at 9.999 s, one millisecond short. The next millisecond reaches exactly 10 s, and that
  // already ends the session, unlike the silence limit, which must be exceeded.
  pass(10s - 1ms, 1ms * 999);
  EXPECT_FALSE(ended_);
  pass(1ms, 1ms);
  EXPECT_EQ(end_text(), "the controller didn't confirm the handshake");
}

TEST_F(DesktopSessionTest, AControllerSilentForMoreThanThirtySecondsIsGivenUp) {
  start();
  confirm();
  pass(20s);
  // Last heard at 20 s. The check at 50 s finds exactly 30 s and lets it pass; the next one, at 55
  // s, finds 35 s and gives up. A silent controller can thus last up to one liveness period beyond
  // the limit.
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
    // A posted outcome is still read after the sender is dropped below. Without one, the session
    // sees just the closed channel and reports the writer as cancelled.
    if (c.outcome) {
      ASSERT_EQ(writer_.try_send(*c.outcome), base::TrySend::sent);
    }
    writer_ = {};
    settle();
    EXPECT_EQ(end_text(), c.text);
  }
}

// A controller that leaves stops reading the host's lanes and closes its
// control lane; the host may hear either first.
TEST_F(DesktopSessionTest, AWriterStoppedByTheControllerIsItsLeaveOnceItsControlLaneCloses) {
  // The error's type, not its text, marks a stop that came from the controller. Just this type
  // earns the grace; the plain "stalled" error in the last case ends the session at once, even
  // though it too comes from the writer.
  const auto stopped = [] { return base::Error::typed(link::quic::StreamStopped{0}, "the peer stopped the stream"); };
  struct Case {
    std::string name;
    base::Error writer;
    bool message_first;                     // a last message comes before the close
    std::optional<base::Duration> closes;  // after the writer's end; none: never
    std::string text;                       // empty: a clean end
  };
  // The grace is 2 s from the writer's end. A close at 0 s or 1.5 s falls within it and makes a
  // clean end, and the message before the later close must not cut the wait short. At 2.5 s the
  // session is already over with the writer's error.
  const std::vector<Case> cases = {
      {"stopped, then closed", stopped(), false, 0s, ""},
      {"stopped, a last message, then closed", stopped(), true, 1500ms, ""},
      {"stopped, closed past the grace", stopped(), false, kLeaveGrace + 500ms,
       "session writer failed: the peer stopped the stream"},
      {"stopped, never closed", stopped(), false, std::nullopt, "session writer failed: the peer stopped the stream"},
      {"stalled, then closed", base::Error("session writer stalled"), false, 0s,
       "session writer failed: session writer stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    confirm();
    // The silence limit stays out of the way although `last_heard_` is not renewed: the five cases
    // together take 3 + 4.5 + 5.5 + 3 + 3 = 19 s, less than 30 s.
    ASSERT_EQ(writer_.try_send(std::unexpected(c.writer)), base::TrySend::sent);
    settle();
    if (c.message_first) {
      ASSERT_EQ(control_.try_send(HostEvent{HostEvent::Settings{}}), base::TrySend::sent);
    }
    if (c.closes) {
      pass(*c.closes, 250ms);
      // If the session has ended by now, closing the lane could change nothing; the next `start`
      // replaces the sender anyway.
      if (!ended_) control_ = {};
    }
    // Runs well past the grace, so that the case whose lane stays open has ended too. The small
    // steps let the session react near the moment the grace expires.
    pass(kLeaveGrace + 1s, 250ms);
    // Needed before the text is compared, as a session still running would also give an empty text
    // and pass for a clean end.
    ASSERT_TRUE(ended_);
    EXPECT_EQ(end_text(), c.text);
  }
}

TEST_F(DesktopSessionTest, AClosedDisconnectSignalIsNoEnd) {
  start();
  confirm();
  // Assigning a new sender destroys the old one, so the session's receiver finds its signal closed
  // without a command. The session must go on without it.
  end_ = base::watch<std::optional<HostCommand>>(ex(), std::nullopt).first;
  pass(6s);
  EXPECT_FALSE(ended_);
  last_heard_->set(clock.now() + 1h);  // a time from the future counts as now
  // Longer than the 30 s limit, so the session would be given up here if the time had been taken
  // as the moment it was set.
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
      // Subscribed between the two commands: the earlier kick is already seen, while the new code
      // is still unseen when the session starts. Subscribing after the second send would hide that
      // one as well.
      auto spawned_at = end_.subscribe(ex());
      end_.send(c.command);
      start(std::move(spawned_at));
    } else {
      start();
      // Takes the greeting away, so that the Bye is all that is left to compare below.
      EXPECT_EQ(take_sent().size(), 4u);
      EXPECT_FALSE(ended_);
      end_.send(c.command);
      settle();
    }
    ASSERT_TRUE(ended_);
    EXPECT_TRUE(*ended_);
    EXPECT_EQ(take_sent(), std::vector<HostMsg>{bye(c.reason)}) << "and no Hello before a Bye";
    // The log line belongs to a running session. One that finds the command waiting at its start
    // says Bye without it.
    EXPECT_EQ(log.lines_with("the local user disconnected the controller").size(), c.before_start ? 0u : 1u);
  }
}


// The fixture with displays and a running, confirmed session: what the
// session sent and its neighbours did since the start are taken.
class DesktopDispatchTest : public DesktopSessionTest {
 protected:
  // The displays, the view and the input sender are set before `start`, which reads them. Taking
  // the messages and the log at the end leaves a test with just the effects of its own steps.
  void start_with(std::vector<DisplayInfo> displays, std::vector<StreamView> view = {}) {
    fakes_.probe->displays = std::move(displays);
    intro_.view = std::move(view);
    auto sender = std::make_shared<testing::FakeInput::Sender>();
    // Shares the neighbours' log, so input entries appear in order among those of the encoders and
    // the rest.
    sender->log = fakes_.log;
    input_ = sender;
    start();
    confirm();
    take_sent();
    fakes_.take_log();
  }
  void send(HostEvent event) {
    // A failed assertion here returns from this helper alone; the test itself carries on.
    ASSERT_EQ(control_.try_send(std::move(event)), base::TrySend::sent);
    settle();
  }
  // Needs a stream with a running pipeline, as the slot is dereferenced unchecked. Don't keep the
  // reference across `start`, which destroys the session that owns it.
  PipelineShared& pipeline(std::size_t i) { return *desktop_->pipelines.at(i)->shared; }
  // Moves time on in half seconds, the controller answering all along.
  void pass_heard(base::Duration d) {
    // Whole half seconds only, so a `d` in between is rounded up: 700 ms moves the clock by 1 s.
    for (base::Duration done{}; done < d; done += 500ms) {
      clock.advance(500ms);
      last_heard_->set(clock.now());
      settle();
    }
  }
};

TEST_F(DesktopDispatchTest, AFrameUnacknowledgedForMoreThanTwentySecondsEndsTheSession) {
  struct Case {
    std::string name;
    std::optional<base::Duration> sent_at;  // after the start
    base::Duration alive_at;
    std::optional<base::Duration> ended_by;
  };
  // Liveness ticks come at 0, 5, 10 ... s.
  const std::vector<Case> cases = {
      {"no frame sent", std::nullopt, 60s, std::nullopt},
      {"exactly 20 s at a tick", 5s, 25s, 30s},
      {"20.5 s at a tick", 4500ms, 20s, 25s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with({testing::display(0, "A", true)});
    // Time since the start, from which the remaining waits are worked out. For a frame at 4.5 s
    // they are 15.5 s and then 5 s.
    base::Duration now{};
    if (c.sent_at) {
      pass_heard(*c.sent_at);
      now = *c.sent_at;
      (void)flow_->stream(0)->with_state(
          [](link::flow::RateState& r, base::TimePoint t) { return r.append_sent(1000, t); });
    }
    pass_heard(c.alive_at - now);
    EXPECT_FALSE(ended_);
    if (c.ended_by) {
      pass_heard(*c.ended_by - c.alive_at);
      EXPECT_EQ(end_text(), "the controller stopped acknowledging video");
    }
  }
}

TEST(SelectStreamDisplays, KeepsValidDistinctDisplaysUpToFour) {
  struct Case {
    std::string name;
    std::vector<StreamView> wanted;
    std::size_t displays;
    std::vector<StreamView> view;
  };
  // Of two entries for one display the first wins, with its own size limit. The fallback to
  // display 0 starts without a limit: the 720 asked for display 5 is not carried over.
  const std::vector<Case> cases = {
      {"out of range dropped", {{3, 0}, {1, 720}}, 2, {{1, 720}}},
      {"duplicate dropped", {{1, 0}, {1, 720}, {0, 0}}, 2, {{1, 0}, {0, 0}}},
      {"five become four", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 5, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"none left shows display 0", {{5, 720}}, 2, {{0, 0}}},
      {"nothing asked shows display 0", {}, 1, {{0, 0}}},
      {"no displays, no streams", {{0, 0}}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_stream_displays(c.wanted, c.displays), c.view) << c.name;
  }
}

TEST_F(DesktopDispatchTest, AKeyframeIsAskedForUnlessANewerOneWentOut) {
  struct Case {
    std::string name;
    std::uint32_t last_keyframe;
    HostEvent::Keyframe request;
    bool wanted;
  };
  // Ages are compared modulo 2^32. From 0xFFFFFFF0 to 5 is 21 steps forward, so 5 is the newer one
  // although it is the smaller number. A request for all streams skips the comparison, hence
  // wanted with 150 against 100, and one for a stream without a pipeline is ignored.
  const std::vector<Case> cases = {
      {"none sent yet", 0, {100, 0}, true},
      {"the last keyframe is older", 50, {100, 0}, true},
      {"the last keyframe is as old", 100, {100, 0}, true},
      {"a newer keyframe went out", 150, {100, 0}, false},
      {"newer across the wrap", 5, {0xFFFF'FFF0u, 0}, false},
      {"older across the wrap", 0xFFFF'FFF0u, {5, 0}, true},
      {"a stream without pipeline", 0, {100, 3}, false},
      {"every stream", 150, {100, std::nullopt}, true},
  };
  start_with({testing::display(0, "A", true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so both values are set afresh for each.
    pipeline(0).keyframe_wanted = false;
    pipeline(0).last_keyframe = c.last_keyframe;
    send(HostEvent{c.request});
    EXPECT_EQ(pipeline(0).keyframe_wanted.load(), c.wanted);
  }
  EXPECT_FALSE(ended_);
}

TEST_F(DesktopDispatchTest, SettingsGiveEachStreamTheSmallerSizeLimit) {
  struct Case {
    std::uint16_t settings, stream, applied;
  };
  // Zero means no limit, so a plain minimum would be wrong: 0 and 720 give 720, and just 0 and 0
  // leave the stream unlimited.
  for (const auto& c : {Case{0, 720, 720}, Case{1080, 720, 720}, Case{720, 1080, 720}, Case{720, 0, 720},
                        Case{0, 0, 0}}) {
    SCOPED_TRACE(fmt::format("{} and {}", c.settings, c.stream));
    start_with({testing::display(0, "A", true)}, {{0, c.stream}});
    proto::QualitySettings q;
    q.max_short = c.settings;
    q.fps = 30;
    send(HostEvent{HostEvent::Settings{q}});
    EXPECT_EQ(pipeline(0).wanted().max_short, c.applied);
    EXPECT_EQ(pipeline(0).wanted().fps, 30);
    // The session keeps the settings as they were sent. With 1080 asked for and a stream limit of
    // 720, the pipeline gets 720 while `quality` still says 1080.
    EXPECT_EQ(desktop_->quality, q);
  }
}

TEST_F(DesktopDispatchTest, AViewShowsOtherDisplaysAndARepeatedOneDoesNothing) {
  start_with({testing::display(0, "A", true), testing::display(1, "B")}, {{0, 720}});
  send(HostEvent{HostEvent::View{{{0, 720}}}});
  EXPECT_TRUE(fakes_.take_log().empty());
  EXPECT_TRUE(take_sent().empty());

  send(HostEvent{HostEvent::View{{{1, 0}, {0, 720}}}});
  // Held input is released before the streams change. Then stream 0 starts on display 1 and stream
  // 1 on display 0, in the order of the view.
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"input release held", "encoder 0 on 1", "encoder 1 on 0"}));
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* displays = std::get_if<HostMsg::Displays>(&sent[0].value);
  ASSERT_NE(displays, nullptr);
  EXPECT_EQ(displays->current, 1);
  EXPECT_EQ(displays->shown, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(displays->displays.size(), 2u);
}

TEST_F(DesktopDispatchTest, InputGoesToTheInputThreadWithTheViewsDisplays) {
  start_with({testing::display(0, "A", true), testing::display(1, "B")}, {{1, 0}, {0, 0}});
  send(HostEvent{HostEvent::Input{{proto::InputEvent{proto::InputEvent::MouseDelta{1, 1}}}}});
  // The displays go along in the view's order, not the list's: stream 0 shows display 1, so that
  // one comes first.
  EXPECT_EQ(fakes_.take_log(), std::vector<std::string>{"input 1 on 1:1920x1080 0:1920x1080"});

  start_with({});
  send(HostEvent{HostEvent::Input{{proto::InputEvent{proto::InputEvent::MouseDelta{1, 1}}}}});
  EXPECT_EQ(fakes_.take_log(), std::vector<std::string>{"input 1 on 0:1x1"}) << "no displays: a 1 x 1 stand-in";
}

TEST_F(DesktopDispatchTest, AfterADisplayChangeStreamsFollowTheirDisplaysByName) {
  using testing::display;
  struct Case {
    std::string name;
    std::vector<DisplayInfo> before;
    std::vector<StreamView> view;
    // The new list, and the name of the virtual display in it if there is one.
    SessionDisplays now;
    std::optional<std::vector<StreamView>> shown;  // none: nothing changes
  };
  // In the first case "B" moves from index 1 to 0 and its stream follows with its 720 limit. In
  // the second the shown display is now the virtual one, so its stream is dropped and the first
  // other display, at index 1, is shown without a limit. When the virtual display is all there is,
  // the stream stays on it and keeps its limit.
  const std::vector<Case> cases = {
      {"kept by name at a new index", {display(0, "A", true), display(1, "B")}, {{1, 720}},
       {{display(0, "B", true), display(1, "C")}, std::nullopt}, std::vector<StreamView>{{0, 720}}},
      {"the virtual display is not kept", {display(0, "A", true), display(1, "VD")}, {{1, 720}},
       {{display(0, "VD", true), display(1, "C")}, "VD"}, std::vector<StreamView>{{1, 0}}},
      {"unless every display is the virtual one", {display(0, "VD", true), display(1, "A")}, {{0, 720}},
       {{display(0, "VD", true)}, "VD"}, std::vector<StreamView>{{0, 720}}},
      {"none kept, no virtual display: display 0", {display(0, "A", true)}, {{0, 720}},
       {{display(0, "C", true), display(1, "D")}, std::nullopt}, std::vector<StreamView>{{0, 0}}},
      {"an empty list is ignored", {display(0, "A", true)}, {{0, 720}}, {{}, std::nullopt}, std::nullopt},
      {"the same list is ignored", {display(0, "A", true)}, {{0, 720}}, {{display(0, "A", true)}, std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    start_with(c.before, c.view);
    // Read by the periodic check, whereas `displays` is what the session found at its start. The 2
    // s that follow are one check period.
    fakes_.probe->listed = c.now;
    pass_heard(2s);
    if (!c.shown) {
      EXPECT_EQ(desktop_->displays, c.before);
      EXPECT_TRUE(take_sent().empty());
      EXPECT_TRUE(log.lines_with("displays changed").empty());
      continue;
    }
    EXPECT_EQ(desktop_->displays, c.now.displays);
    EXPECT_EQ(desktop_->view, *c.shown);
    EXPECT_EQ(log.lines_with("displays changed").size(), 1u);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<HostMsg::Displays>(sent[0].value));
    EXPECT_FALSE(ended_);
  }
}

TEST_F(DesktopDispatchTest, SoundAndMicrophoneSwitches) {
  start_with({});
  send(HostEvent{HostEvent::Audio{true}});
  send(HostEvent{HostEvent::Audio{true}});
  send(HostEvent{HostEvent::Audio{false}});
  // The second switch-on changes nothing: one subscription, and so one release.
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"audio subscribe", "audio unsubscribe"}));

  // The capture's failure and recovery reach the controller as notices.
  send(HostEvent{HostEvent::Audio{true}});
  fakes_.audio->status->send("device gone");
  settle();
  // An empty status after a failure means the capture works again, and is reported as the
  // recovery.
  fakes_.audio->status->send(std::nullopt);
  settle();
  EXPECT_EQ(take_sent(), (std::vector<HostMsg>{
                             HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::AudioFailed{"device gone"}}}},
                             HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::AudioRecovered{}}}}}));

  // Switching off a microphone that never ran reports its state only when it changed.
  fakes_.take_log();
  send(HostEvent{HostEvent::Mic{false}});
  // The switch-off probes the microphone, but the state found is the one already reported in the
  // greeting, so nothing is sent.
  EXPECT_TRUE(take_sent().empty());
  fakes_.mic->state = {proto::MicState::NoDevice, std::nullopt};
  send(HostEvent{HostEvent::Mic{false}});
  EXPECT_EQ(take_sent(), std::vector<HostMsg>{HostMsg{fakes_.mic->state}});
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"mic probe", "mic probe"}));

  // Wanted but without a device: tried again every 5 s.
  send(HostEvent{HostEvent::Mic{true}});
  EXPECT_EQ(fakes_.take_log(), std::vector<std::string>{"mic start"});
  pass_heard(5s);
  // Exactly one more attempt, as 5 s is one retry period.
  EXPECT_EQ(fakes_.take_log(), std::vector<std::string>{"mic start"});
  EXPECT_FALSE(ended_);
}

TEST_F(DesktopDispatchTest, AStateGoesOutOnceAndARefusedOneIsSentAgain) {
  start_with({});
  const MicStatus ready{proto::MicState::Ready, std::nullopt};
  ASSERT_TRUE(send_mic_state(*desktop_, ready));
  ASSERT_TRUE(send_mic_state(*desktop_, ready));
  ASSERT_TRUE(send_privacy_state(*desktop_));
  settle();
  EXPECT_EQ(take_sent(), std::vector<HostMsg>{HostMsg{ready}}) << "privacy didn't change since the start";

  // A queue that refuses: nothing is remembered, so the same state goes next time.
  auto open = std::move(*desktop_->send);
  auto closed = std::make_shared<link::queue::SendQueue>(ex());
  closed->close_lane(link::queue::kControlQueue);
  desktop_->send = link::queue::SendHandle(closed);
  const MicStatus failed{proto::MicState::Failed, "no endpoint"};
  EXPECT_FALSE(send_mic_state(*desktop_, failed));
  desktop_->send = std::move(open);
  // Goes out because a state is remembered once it is queued, not when the send is tried.
  // Otherwise the refused state would count as sent and the controller would not learn of it.
  ASSERT_TRUE(send_mic_state(*desktop_, failed));
  settle();
  EXPECT_EQ(take_sent(), std::vector<HostMsg>{HostMsg{failed}});
}

TEST_F(DesktopDispatchTest, TheDisplaysMessageNamesTheFirstStreamsDisplayAndEveryShownOne) {
  start_with({});
  auto message = build_displays_message(*desktop_);
  EXPECT_EQ(message, (HostMsg{HostMsg::Displays{{}, 0, {}}})) << "no streams: current 0, none shown";

  start_with({testing::display(0, "A", true), testing::display(1, "B")}, {{1, 0}, {0, 720}});
  message = build_displays_message(*desktop_);
  // `current` is the display of stream 0, here 1, and the shown displays follow in stream order.
  // The streams' size limits are not part of the message.
  EXPECT_EQ(message, (HostMsg{HostMsg::Displays{desktop_->displays, 1, {1, 0}}}));
}

TEST_F(DesktopDispatchTest, LocalClipboardTextGoesOutAndARefusedUpdateIsOnlyAWarning) {
  base::testing::LogCapture log;
  start_with({});
  fakes_.clipboard->local->copy(std::string("hello"));
  // One poll reads it, the next reports it.
  pass_heard(700ms);
  EXPECT_EQ(take_sent(), std::vector<HostMsg>{HostMsg{HostMsg::Clipboard{"hello"}}});

  // Clipboard text travels on the bulk lane. Its refusal costs that one update, whereas the
  // control lane stays open and the session goes on.
  queue_->close_lane(link::queue::kBulkQueue);
  fakes_.clipboard->local->copy(std::string("again"));
  pass_heard(700ms);
  EXPECT_EQ(log.lines_with("dropped a clipboard update").size(), 1u);
  EXPECT_FALSE(ended_);
}

TEST_F(DesktopDispatchTest, PrivacyRegistersTheControllerAndAsksTheManager) {
  start_with({});
  send(HostEvent{HostEvent::Privacy{true}});
  // A second registration would have left another "ending joined" entry.
  EXPECT_TRUE(fakes_.take_log().empty()) << "already registered by the confirmation";
  EXPECT_EQ(desktop_->ending->state(), EndingSlot::kRegistered);
  EXPECT_TRUE(fakes_.virtual_displays->snapshot().requesters.empty()) << "no usable driver";
}

}  // namespace
}  // namespace quillet::host
