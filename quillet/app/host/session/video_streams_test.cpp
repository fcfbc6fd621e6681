// A session's streams over scripted encoder threads: which pipelines are
// kept, updated, restarted and stopped as the view changes, and how a stop
// reaches a thread that waits for send budget without holding the runtime.
#include "quillet/app/host/session/video_streams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "quillet/app/host/session/desktop_session.hpp"
#include "quillet/app/host/session/testing/fake_neighbours.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;

// A session built by hand over the fakes. Its encoder threads are real threads, while its
// coroutines run on the test's executor, which the helpers drive through settle.
class VideoStreamsTest : public base::testing::IoTest {
 protected:
  VideoStreamsTest() {
    // Made directly instead of through start_input_thread, so it has to be given the log by hand.
    auto input = std::make_shared<testing::FakeInput::Sender>();
    input->log = fakes_.log;
    session_.emplace(DesktopSession{
        .session_id = 42,
        .send = link::queue::SendHandle(queue_),
        .confirmation = base::oneshot<link::host::Confirmed>(ex()).second,
        .end_signal = base::watch<std::optional<link::host::HostCommand>>(ex(), std::nullopt).second,
        .clock = &clock,
        .neighbours = fakes_.neighbours(ex()),
        .flow = flow_,
        .input = input,
    });
  }
  // The order matters: dropping the session stops and detaches its threads, and only then can the
  // wait for them end.
  ~VideoStreamsTest() override {
    session_.reset();  // lets go of what still runs
    (void)encoders().all_ended();
  }

  testing::ScriptedEncoders& encoders() { return *fakes_.encoders; }
  DesktopSession& s() { return *session_; }

  // Runs start_pipelines to its end.
  base::Result<bool> show(std::vector<StreamView> view) {
    // Stays empty when the coroutine is still suspended after settle, which turns a stuck call
    // into an error instead of a hang. Joins run on the test's own executor unless join_on is set,
    // so settle runs them too.
    std::optional<base::Result<bool>> out;
    auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> { out = co_await start_pipelines(s(), view); });
    settle();
    if (!out) return base::fail("start_pipelines didn't finish");
    return *out;
  }

  // Real time, bounded: for what happens on other threads.
  bool wait_until(const std::function<bool()>& done) {
    // Settles in each round, so that work other threads hand back to the executor gets to run;
    // with at least 1 ms a round, giving up takes 5 s or more.
    for (int i = 0; i < 5000 && !done(); ++i) {
      settle();
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  testing::FakeNeighbours fakes_;
  std::shared_ptr<link::queue::SendQueue> queue_ = std::make_shared<link::queue::SendQueue>(ex());
  std::shared_ptr<link::flow::SessionFlow> flow_ = std::make_shared<link::flow::SessionFlow>(clock);
  std::optional<DesktopSession> session_;
};

TEST_F(VideoStreamsTest, ARepeatedViewChangesNothingAndASizeLimitReachesTheRunningPipeline) {
  base::testing::LogCapture log;
  // The session starts its first view as already shown: nothing to let go.
  s().view = {{0, 0}, {1, 720}};
  // The new view equals the old, so no change is reported, yet both slots are empty and get a
  // thread.
  ASSERT_EQ(show(s().view), false);
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"encoder 0 on 0", "encoder 1 on 1"}));
  ASSERT_EQ(encoders().started.size(), 2u);
  auto first = encoders().started[1];
  EXPECT_EQ(first->wanted().max_short, 720);
  EXPECT_TRUE(first->keyframe_wanted);

  EXPECT_EQ(show({{0, 0}, {1, 720}}), false);
  EXPECT_TRUE(fakes_.take_log().empty()) << "no thread, no release of held keys";
  EXPECT_EQ(first->generation, 0u);

  // The session's own limit isn't compared; it is stream 1 going from 720 to 480 that sends an
  // update, with min(1080, 480) = 480. Stream 0 gets none.
  s().quality.max_short = 1080;
  EXPECT_EQ(show({{0, 0}, {1, 480}}), false);
  EXPECT_TRUE(fakes_.take_log().empty()) << "the thread is kept";
  EXPECT_EQ(s().pipelines[1]->shared, first);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->wanted().max_short, 480);
  EXPECT_FALSE(first->stop);
  EXPECT_TRUE(log.lines_with("showing displays").empty());
}

TEST_F(VideoStreamsTest, SwappedDisplaysRestartBothStreamsAndFewerStreamsStopAndResetTheirs) {
  ASSERT_TRUE(show({{0, 0}, {1, 0}}));
  fakes_.take_log();
  // Shares the old records, so their stop flags can be read after the session has dropped the
  // handles.
  auto before = encoders().started;

  base::testing::LogCapture log;
  EXPECT_EQ(show({{1, 0}, {0, 0}}), true);
  // Keys are released before the first slot is touched, then the slots are restarted in order.
  EXPECT_EQ(fakes_.take_log(), (std::vector<std::string>{"input release held", "encoder 0 on 1", "encoder 1 on 0"}));
  EXPECT_TRUE(before[0]->stop && before[1]->stop);
  EXPECT_EQ(*encoders().running, 2) << "the old threads were joined";
  const auto shown = log.lines_with("showing displays");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("[1:0, 0:0]"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("42"), std::string::npos) << shown[0];

  // Stream 1 had a frame on its way; its state starts over once it goes.
  auto& rate = *flow_->stream(1);
  (void)rate.with_state([](link::flow::RateState& r, base::TimePoint t) { return r.append_sent(1000, t); });
  const auto changes = rate.changes();
  // Stream 0 still shows display 1 and is kept; slot 1 lies past the end of the view, so it is
  // stopped, not restarted, and its rate control reset.
  EXPECT_EQ(show({{1, 0}}), true);
  EXPECT_EQ(fakes_.take_log(), std::vector<std::string>{"input release held"});
  EXPECT_FALSE(s().pipelines[1]);
  EXPECT_EQ(*encoders().running, 1);
  EXPECT_TRUE(rate.snapshot().history.empty());
  EXPECT_GT(rate.changes(), changes) << "and whoever waited on it was woken";
  EXPECT_FALSE(s().pipelines[0]->shared->stop);

  EXPECT_EQ(show({}), true);
  EXPECT_EQ(*encoders().running, 0);
  EXPECT_TRUE(std::ranges::none_of(s().pipelines, [](const auto& p) { return p.has_value(); }));
}

TEST_F(VideoStreamsTest, EachStreamGetsTheSmallerOfTheTwoSizeLimits) {
  struct Case {
    std::uint16_t settings, stream, effective;
  };
  // A 0 means no limit: {0, 720} takes the larger value, 720, while two real limits take the
  // smaller, as 480 of {480, 720}.
  for (const auto& c : {Case{0, 0, 0}, Case{0, 720, 720}, Case{1080, 0, 1080}, Case{1080, 720, 720},
                        Case{480, 720, 480}}) {
    SCOPED_TRACE(fmt::format("{} and {}", c.settings, c.stream));
    proto::QualitySettings q;
    q.max_short = c.settings;
    q.fps = 24;
    const auto e = effective_settings(q, StreamView{0, c.stream});
    EXPECT_EQ(e.max_short, c.effective);
    EXPECT_EQ(e.fps, 24);
  }
  proto::QualitySettings q;
  q.max_short = 1080;
  EXPECT_EQ(effective_settings(q, std::nullopt).max_short, 1080) << "a slot without a stream keeps the session's";
}

TEST_F(VideoStreamsTest, AStopWakesABudgetWaitAndIsJoinedOffTheRuntime) {
  // A thread of its own for joins, so a blocking join can't hold up the test's executor.
  boost::asio::thread_pool pool(1);
  encoders().join_on = pool.get_executor();
  // The encoder waits for send budget that never comes (the clock stands
  // still), until told to stop.
  ASSERT_TRUE(show({{0, 0}}));
  auto handle = std::exchange(s().pipelines[0], std::nullopt);
  bool stopped = false;
  auto stop = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    co_await stop_pipeline(std::move(*handle), pool.get_executor());
    stopped = true;
  });
  EXPECT_TRUE(wait_until([&] { return stopped; })) << "the wake ended the wait within its round";
  EXPECT_EQ(*encoders().running, 0);

  // A thread that takes its time: the runtime goes on meanwhile.
  std::atomic<bool> release{false};
  // Doesn't look at stop and ends only at release, which keeps the join waiting for as long as the
  // test needs.
  encoders().body = [&release](PipelineShared&) {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  // Slot 0 was emptied above, so both streams start here with the slow body.
  ASSERT_TRUE(show({{0, 0}, {1, 0}}));
  stopped = false;
  auto slow = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    auto h = std::exchange(s().pipelines[1], std::nullopt);
    co_await stop_pipeline(std::move(*h), pool.get_executor());
    stopped = true;
  });
  bool other = false;
  auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    other = true;
    co_return;
  });
  settle();
  EXPECT_TRUE(other) << "the join doesn't hold the runtime";
  // The pool thread is still in join, since stream 1's thread waits for release.
  EXPECT_FALSE(stopped);
  release = true;
  EXPECT_TRUE(wait_until([&] { return stopped; }));
}

TEST_F(VideoStreamsTest, ADroppedHandleStopsItsPipelineWithoutWaiting) {
  std::atomic<bool> release{false};
  // Needs both release and stop to end, so it outlives the handle until the test lets it go.
  encoders().body = [&release](PipelineShared& p) {
    while (!release || !p.stop) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(show({{0, 0}}));
  auto shared = s().pipelines[0]->shared;
  s().pipelines[0].reset();
  EXPECT_TRUE(shared->stop);
  EXPECT_EQ(*encoders().running, 1) << "not joined";
  release = true;
  EXPECT_TRUE(wait_until([&] { return *encoders().running == 0; })) << "it ends on its own";
}

TEST_F(VideoStreamsTest, AThreadTheSystemRefusesIsTheError) {
  encoders().refuse = true;
  // The refusal comes from spawn; start_pipeline puts its context in front, which gives the text
  // below.
  auto shown = show({{0, 0}});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().chain_text(), "spawn encoder: Resource temporarily unavailable");
  // The slot is filled only after a successful spawn.
  EXPECT_FALSE(s().pipelines[0]);
}

TEST_F(VideoStreamsTest, ASessionWithoutRateControlIsAProgrammingError) {
  // rate_of fails before start_pipeline is reached, so no encoder is asked for.
  s().flow.reset();
  auto shown = show({{0, 0}});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().chain_text(), "one per stream");
}

}  // namespace
}  // namespace quillet::host
