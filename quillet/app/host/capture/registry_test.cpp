/*
 * Runs the registry with real capture threads against fake displays on a manual clock, so that
 * pacing, retries and timeouts can be checked to the millisecond. A test waits in real time until
 * the threads sleep on the clock, moves it, and then looks at what the displays recorded, what was
 * published and what was logged. Waiting first matters: a thread that reads the clock after an
 * advance would set its deadline too late. The last tests need no thread and check publication
 * counts, display order and the capture epoch directly.
 */
#include "quillet/app/host/capture/registry.hpp"

#include <pthread.h>

#include <functional>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::capture {
namespace {

using namespace std::chrono_literals;

// The manual clock's time as the 32-bit millisecond stamp that a picture carries.
std::uint32_t ms32(base::TimePoint t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Two displays of 4 × 2 pixels whose pictures change when the test says so.
// Waits run on the manual clock.
class FakeDisplays final : public DisplayBackend {
 public:
  struct Open {
    std::string thread;
    base::TimePoint at;
    std::uint8_t screen;
  };

  explicit FakeDisplays(base::ManualClock& clock) : clock_(clock), changed_(clock) {
    // A is primary and leftmost, so screen 0 is A and screen 1 is B; higher numbers such as 5
    // don't exist.
    outputs_ = {{"A", 0, 0, 4, 2, true}, {"B", 4, 0, 4, 2, false}};
    picture_.assign(4 * 2 * 4, 0x11);
  }

  Result<std::vector<OutputEntry>> list_outputs() override { return outputs_; }

  Result<std::unique_ptr<Duplication>> open(std::uint8_t screen) override {
    // Linux limits thread names to 16 bytes with the terminator. This runs on the thread that
    // opens the display, so the name read is that of the capture thread.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    // Recorded before the screen is looked up, so failed attempts are counted too.
    opens_.push_back({name, clock_.now(), screen});
    auto output = QUILLET_TRY(pick_output(outputs_, screen));
    return std::make_unique<Fake>(*this, std::move(output));
  }

  // The next acquisition (or the one waiting) gets a new picture.
  void change() {
    std::lock_guard lock(mutex_);
    // Counted rather than flagged: two changes in a row give two pictures.
    ++pending_;
    changed_.notify_all();
  }
  // Every acquisition gets a new picture at once.
  void keep_changing() {
    std::lock_guard lock(mutex_);
    always_ = true;
    changed_.notify_all();
  }
  // Pictures come as half floats, every channel 1.0 (scRGB white).
  void deliver_half_floats() {
    std::lock_guard lock(mutex_);
    picture_.clear();
    // 32 channels of two bytes each, 64 bytes in place of the 32 of the eight-bit picture.
    for (int i = 0; i < 4 * 2 * 4; ++i) picture_.insert(picture_.end(), {0x00, 0x3c});
    format_ = PixelFormat::Rgba16Float;
  }
  void lose_next_acquisition(std::string why) {
    std::lock_guard lock(mutex_);
    lost_ = std::move(why);
    changed_.notify_all();
  }

  std::vector<Open> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::vector<base::TimePoint> acquisitions() const {
    std::lock_guard lock(mutex_);
    return acquisitions_;
  }

 private:
  class Fake final : public Duplication {
   public:
    Fake(FakeDisplays& d, OutputEntry o) : d_(d), output_(std::move(o)) {}
    const OutputEntry& output() const override { return output_; }
    std::optional<DesktopPoint> system_cursor() override { return std::nullopt; }
    Result<std::optional<AcquiredFrame>> acquire_next_frame(base::Duration timeout) override {
      std::unique_lock lock(d_.mutex_);
      // Each opening yields one picture at once, without a change() and without an entry in
      // acquisitions_. That is why tests see frame generation 1 straight away, and why
      // acquisitions() starts with the second picture.
      if (std::exchange(first_, false)) return image(std::nullopt);
      const auto deadline = d_.clock_.now() + timeout;
      // The timeout runs on the manual clock: without a change or a loss, the wait lasts until a
      // test advances the time.
      d_.changed_.wait_until(lock, deadline, [&] { return d_.pending_ > 0 || d_.always_ || d_.lost_; });
      // Checked before pending pictures, and cleared as it is taken, so that one loss fails
      // exactly one acquisition.
      if (d_.lost_) return base::fail(base::Error(*std::exchange(d_.lost_, std::nullopt)));
      if (d_.pending_ == 0 && !d_.always_) return std::nullopt;
      if (d_.pending_ > 0) --d_.pending_;
      // Only delivered pictures are recorded; timeouts and losses leave no entry.
      d_.acquisitions_.push_back(d_.clock_.now());
      return image(ms32(d_.clock_.now()));
    }

   private:
    AcquiredFrame image(std::optional<std::uint32_t> present) {
      // The picture has two rows, so half its size is the pitch in either format: 16 bytes for
      // eight-bit pixels, 32 for half floats.
      const std::size_t pitch = d_.picture_.size() / 2;
      return AcquiredFrame{DesktopImage{{d_.picture_, pitch, 4, 2}, present, d_.format_}, {}, {}};
    }
    FakeDisplays& d_;
    OutputEntry output_;
    bool first_ = true;
  };

  base::ManualClock& clock_;
  mutable std::mutex mutex_;
  base::ClockCondition changed_;
  std::vector<OutputEntry> outputs_;
  Bytes picture_;
  PixelFormat format_ = PixelFormat::Bgra8;
  std::vector<Open> opens_;                   // guarded by mutex_
  std::vector<base::TimePoint> acquisitions_;  // guarded by mutex_, pictures delivered
  int pending_ = 0;                            // guarded by mutex_
  bool always_ = false;                        // guarded by mutex_
  std::optional<std::string> lost_;            // guarded by mutex_
};

// Real-time bound on a condition other threads bring about.
void eventually(const std::function<bool()>& condition, const char* what) {
  // Measured on the real clock, since the manual one may stand still while a thread gets to its
  // wait.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // A failed assertion returns from this function only; the calling test goes on.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never: " << what;
    std::this_thread::sleep_for(200us);
  }
}

class CaptureRegistry : public ::testing::Test {
 protected:
  ~CaptureRegistry() override {
    // Stop the threads while the clock moves, so that their waits end.
    std::atomic<bool> joined{false};
    // Destroying the registry joins its threads, and one asleep on the manual clock would never
    // wake by itself. The ticker therefore has to run before the reset and may end only after it.
    std::jthread ticker([&] {
      while (!joined) {
        clock_.advance(50ms);
        std::this_thread::sleep_for(100us);
      }
    });
    registry_.reset();
    joined = true;
  }

  Subscription subscribe(std::uint8_t screen, std::uint8_t fps, bool draw_cursor = false) {
    auto s = registry_->subscribe(screen, fps, draw_cursor);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // Moves the clock on once the capture threads (and `also` other threads)
  // are all waiting on it.
  void step(base::Duration d, std::size_t threads = 1) {
    // Counting sleepers guarantees that every deadline has been set from the time before the
    // advance. With a duration of zero, step() only waits for the threads to settle.
    eventually([&] { return clock_.sleepers() >= threads; }, "the threads wait on the clock");
    clock_.advance(d);
  }
  std::vector<std::string> log_lines_with(std::string_view text) { return log_.lines_with(text); }

  base::testing::LogCapture log_;
  base::ManualClock clock_;
  // Declared after the clock it refers to and before the registry that uses both, so that each is
  // built from finished members.
  FakeDisplays displays_{clock_};
  std::unique_ptr<Registry> registry_ = std::make_unique<Registry>(displays_, clock_);
};

// Mean time between the pictures delivered in [from, to).
double mean_interval_ms(const std::vector<base::TimePoint>& at, std::size_t from, std::size_t to) {
  // The pictures from `from` to `to - 1` span one interval fewer than their number: 5 to 30 is 25
  // pictures and 24 intervals.
  std::chrono::duration<double, std::milli> total = at[to - 1] - at[from];
  return total.count() / static_cast<double>(to - 1 - from);
}

// Two subscribers at 30 and 60 fps share one opening. The clock moves in steps of 1 ms, so the
// mean interval is compared with a range around the ideal 16.7 ms, and with one around 33.3 ms
// once only the slower is left.
TEST_F(CaptureRegistry, SubscribersOfOneDisplayShareAThreadPacedToTheFastest) {
  auto slow = subscribe(0, 30);
  auto fast = subscribe(0, 60);
  ASSERT_EQ(slow.capture, fast.capture);
  EXPECT_NE(slow.id, fast.id);
  displays_.keep_changing();

  while (displays_.acquisitions().size() < 30) step(1ms);
  auto opens = displays_.opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].thread, "q-capture-0");
  // Skips the first five pictures, in which the pacing settles.
  const double at_60 = mean_interval_ms(displays_.acquisitions(), 5, 30);
  EXPECT_GT(at_60, 15.5);
  EXPECT_LT(at_60, 17.0);

  registry_->unsubscribe(fast);
  while (displays_.acquisitions().size() < 60) step(1ms);
  // Starts at 33 because the first pictures after the faster subscriber left may still follow its
  // rate.
  const double at_30 = mean_interval_ms(displays_.acquisitions(), 33, 60);
  EXPECT_GT(at_30, 32.0);
  EXPECT_LT(at_30, 34.0);
  EXPECT_EQ(displays_.opens().size(), 1u);
  registry_->unsubscribe(slow);
}

TEST_F(CaptureRegistry, WantedRateIsTheLargestFpsAtLeastOne) {
  auto a = subscribe(1, 0);
  EXPECT_EQ(a.capture->wanted_rate(), 1u) << "fps 0 paces at 1";
  auto b = subscribe(1, 24);
  EXPECT_EQ(a.capture->wanted_rate(), 24u);
  a.capture->set_fps(a.id, 50);
  EXPECT_EQ(a.capture->wanted_rate(), 50u);
  // The 50 leaves with its subscriber, so the rate falls back to the 24 of the other one.
  registry_->unsubscribe(a);
  a.capture->set_fps(a.id, 120);  // gone: ignored
  EXPECT_EQ(b.capture->wanted_rate(), 24u);
  registry_->unsubscribe(b);
  // The subscription still holds the stopped capture, so it can be asked after the last subscriber
  // has gone.
  EXPECT_EQ(b.capture->wanted_rate(), 30u) << "without subscribers";
}

TEST_F(CaptureRegistry, SwitchingDrawCursorKeepsTheThreadAndDropsCursorFramesNobodyWants) {
  auto plain = subscribe(0, 30);
  eventually([&] { return plain.capture->state().frame_generation == 1; }, "first frame");
  EXPECT_FALSE(plain.capture->state().cursor_frame);

  auto with_cursor = subscribe(0, 30, true);  // the new subscription comes first
  registry_->unsubscribe(plain);
  EXPECT_FALSE(with_cursor.capture->stopped());
  // Longer than an interval at 30 fps, so the thread starts another round and sees the changed
  // wishes.
  step(100ms);
  eventually([&] { return with_cursor.capture->state().cursor_frame != nullptr; }, "a cursor frame");

  auto plain_again = subscribe(0, 30);
  // Leaves after the plain subscription has joined; in the other order the capture would stop and
  // a second opening would follow.
  registry_->unsubscribe(with_cursor);
  step(100ms);
  eventually([&] { return plain_again.capture->state().cursor_frame == nullptr; }, "cursor frame dropped");
  EXPECT_EQ(displays_.opens().size(), 1u) << "one thread, one opening";
  registry_->unsubscribe(plain_again);
}

TEST_F(CaptureRegistry, TheLastUnsubscribeStopsAndAnImmediateSubscribeStartsAnotherThread) {
  auto first = subscribe(0, 30);
  // Makes sure the first thread is asleep in its acquisition, where it can't notice the stop until
  // the clock moves.
  step(0ms);  // the thread waits for a picture
  registry_->unsubscribe(first);
  EXPECT_TRUE(first.capture->stopped());

  auto second = subscribe(0, 30);
  // The first capture is still alive in its thread, yet a stopped one must not be joined.
  EXPECT_NE(second.capture, first.capture);
  EXPECT_FALSE(second.capture->stopped());
  eventually([&] { return displays_.opens().size() == 2; }, "a second opening");
  EXPECT_TRUE(log_lines_with("capture stopped").empty()) << "the first thread is still in its round";

  // The first thread notices at the top of its next round, and leaves. The
  // clock moves until it has: a loaded machine can bring it to its wait
  // only after any fixed number of steps, which the second thread's wait
  // alone would let through.
  eventually(
      [&] {
        // The registry holds only a weak reference, so a count of one means the thread has dropped
        // its own.
        if (first.capture.use_count() == 1) return true;
        clock_.advance(50ms);
        return false;
      },
      "the first thread lets go");
  auto stopped = log_lines_with("capture stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("screen=0"), std::string::npos);

  // A late unsubscribe of the first capture leaves the second one registered.
  registry_->unsubscribe(first);
  // Had the late unsubscribe removed the entry, this would have started a third capture.
  auto third = subscribe(0, 30);
  EXPECT_EQ(third.capture, second.capture);
  registry_->unsubscribe(second);
  registry_->unsubscribe(third);
}

TEST_F(CaptureRegistry, AMissingDisplayIsRetriedEveryQuarterSecondAndReportedAfterRepeatedFailures) {
  auto s = subscribe(5, 30);
  for (int failures = 1; failures <= 20; ++failures) {
    eventually([&] { return displays_.opens().size() == static_cast<std::size_t>(failures); }, "an attempt");
    // The thread goes to sleep only after it has dealt with the failure, so the state read next
    // already includes it.
    step(0ms);  // the thread sleeps before its next try
    const auto state = s.capture->state();
    // The first three failures in a row stay out of the state; the fourth is the first to show.
    if (failures < 4) {
      EXPECT_FALSE(state.error) << "after " << failures;
    } else {
      EXPECT_EQ(state.error, "display 5 doesn't exist") << "after " << failures;
    }
    // Exactly the retry delay, so each pass of the loop brings one more attempt.
    clock_.advance(250ms);
  }
  auto opens = displays_.opens();
  for (std::size_t i = 1; i < opens.size(); ++i) EXPECT_EQ(opens[i].at - opens[i - 1].at, 250ms);
  auto warnings = log_lines_with("can't open capture: display 5 doesn't exist");
  ASSERT_EQ(warnings.size(), 2u) << "at the 1st and the 20th failure";
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("screen=5"), std::string::npos);
  EXPECT_EQ(s.capture->wake(), 0u) << "subscribers are not woken for the error";
  registry_->unsubscribe(s);
}

TEST_F(CaptureRegistry, AnInterruptionReopensAfter50Milliseconds) {
  auto s = subscribe(1, 30);
  eventually([&] { return s.capture->wake() == 1; }, "first frame");
  // The first step ends the pause after the first picture; the second only waits until the thread
  // sleeps again, now inside its acquisition.
  step(30ms);  // past the pacing: the thread waits for a picture
  step(0ms);
  const auto lost_at = clock_.now();
  displays_.lose_next_acquisition("the display layout changed");
  eventually([&] { return !log_lines_with("capture interrupted").empty(); }, "interrupted");
  step(50ms);
  eventually([&] { return displays_.opens().size() == 2; }, "reopened");
  // The clock stood still from the loss until the 50 ms step, so the delay can be compared
  // exactly.
  EXPECT_EQ(displays_.opens()[1].at - lost_at, 50ms);
  auto lines = log_lines_with("capture interrupted, reopening: the display layout changed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("screen=1"), std::string::npos);
  // A fresh opening delivers a picture without any change(), which makes the second publication.
  eventually([&] { return s.capture->wake() == 2; }, "the reopened display's first frame");
  registry_->unsubscribe(s);
}

TEST_F(CaptureRegistry, HalfFloatPicturesArePublishedAsEightBitFrames) {
  // Set before subscribing, so that the very first picture already comes in this format.
  displays_.deliver_half_floats();
  auto s = subscribe(0, 30);
  eventually([&] { return s.capture->wake() == 1; }, "first frame");
  const auto frame = s.capture->state().frame;
  ASSERT_TRUE(frame);
  Bytes white;
  // Channels of 1.0 come out as 240 in each colour, with alpha at 255.
  for (int i = 0; i < 4 * 2; ++i) white.insert(white.end(), {240, 240, 240, 255});
  EXPECT_EQ(Bytes(frame->pixels()->begin(), frame->pixels()->end()), white);
  EXPECT_EQ(log_lines_with("converting FP16 desktop to SDR on the CPU sdr_white_nits=80").size(), 1u);
  registry_->unsubscribe(s);
}

TEST_F(CaptureRegistry, ReadersWakeOnPublicationsOnlyAndTheirWaitsEndOnTime) {
  auto s = subscribe(0, 30);
  eventually([&] { return s.capture->wake() == 1; }, "first frame");
  const std::uint32_t seen = s.capture->wake();

  // -1 means the wait hasn't returned yet; its result then turns this into 1 for a publication or
  // 0 for the deadline.
  std::atomic<int> woken{-1};
  std::jthread reader([&] { woken = s.capture->wait_for_publication(seen, clock_.now() + 1s); });
  // Two sleepers are needed, the capture thread and the reader. The 500 ms stay short of the
  // reader's deadline of 1 s.
  for (int i = 0; i < 5; ++i) step(100ms, 2);  // rounds with nothing new
  EXPECT_EQ(s.capture->wake(), seen) << "a round with nothing new wakes no one";
  EXPECT_EQ(woken.load(), -1);

  displays_.change();
  eventually([&] { return woken.load() != -1; }, "the reader wakes");
  EXPECT_EQ(woken.load(), 1);
  const auto state = s.capture->state();
  // One for the opening's own picture and one for the change; the empty rounds in between added
  // nothing.
  EXPECT_EQ(state.frame_generation, 2u);
  EXPECT_FALSE(state.error);
  // Joined before the next reader starts, since both write to `woken`.
  reader.join();

  // Nothing new: the wait ends at its deadline on the capture's clock.
  std::jthread bored([&] { woken = s.capture->wait_for_publication(s.capture->wake(), clock_.now() + 300ms); });
  // Three steps reach the deadline of 300 ms exactly.
  for (int i = 0; i < 3; ++i) step(100ms, 2);
  bored.join();
  EXPECT_EQ(woken.load(), 0);
  registry_->unsubscribe(s);
}

// A capture that has been still takes a change at once, between its
// rounds' pacing; a change right after a picture waits for the frame
// rate's cap (three quarters of an interval at the least).
TEST_F(CaptureRegistry, AChangeAfterAStillSpellIsTakenAtOnceAndTheRateCapHolds) {
  auto s = subscribe(0, 30);
  eventually([&] { return s.capture->wake() == 1; }, "first frame");
  // 150 ms are several intervals at 30 fps, so the pacing no longer holds the thread back.
  for (int i = 0; i < 150; ++i) step(1ms);  // still
  const auto changed = clock_.now();
  displays_.change();
  eventually([&] { return displays_.acquisitions().size() == 1; }, "the change is taken");
  // The clock hasn't moved since the change, so taking it at once means the very same instant.
  EXPECT_EQ(displays_.acquisitions()[0], changed) << "no tick waited for";

  displays_.change();
  while (displays_.acquisitions().size() < 2) step(1ms);
  const auto gap = displays_.acquisitions()[1] - changed;
  // Three quarters of 33.3 ms is 25 ms. The upper bound shows that the second change didn't have
  // to wait for a whole interval.
  EXPECT_GE(gap, 25ms);
  EXPECT_LT(gap, 33ms);
  registry_->unsubscribe(s);
}

// Drives one capture by hand, without a thread or a registry, so that each count can be traced to
// a single call.
TEST(SharedCapture, PublicationsCountTheirChanges) {
  base::ManualClock clock;
  SharedCapture capture({}, 1, {}, clock);
  EXPECT_FALSE(capture.publish({})) << "nothing to publish";
  EXPECT_EQ(capture.wake(), 0u);

  // Set without a publication, so the count is still 0 when the frame that clears the error
  // arrives.
  capture.set_error("display 0 doesn't exist");
  FrameRef frame(new CapturedFrame(4, 4, clock.now()));
  ASSERT_TRUE(capture.publish({.frame = frame}));
  auto s = capture.state();
  EXPECT_EQ(s.frame_generation, 1u);
  EXPECT_EQ(s.frame, frame);
  EXPECT_FALSE(s.error) << "a frame clears the error";
  EXPECT_EQ(s.cursor_generation, 0u);

  // Unchanged cursor state still wakes readers, but changes no generation.
  ASSERT_TRUE(capture.publish({.cursor_visibility = CursorVisibility::Hidden, .cursor_here = true}));
  s = capture.state();
  EXPECT_EQ(s.cursor_generation, 0u);
  // One for the frame and one for the unchanged cursor: the count follows publications, the
  // generations follow changes.
  EXPECT_EQ(capture.wake(), 2u);

  ASSERT_TRUE(capture.publish({.cursor_frame = frame, .cursor_visibility = CursorVisibility::InFrame, .cursor_here = false}));
  s = capture.state();
  EXPECT_EQ(s.cursor_frame_generation, 1u);
  EXPECT_EQ(s.cursor_generation, 1u) << "two changes in one round count once";
  EXPECT_EQ(s.cursor_visibility, CursorVisibility::InFrame);
  EXPECT_FALSE(s.cursor_here);
  // A cursor frame has its own generation and leaves that of the plain frame alone.
  EXPECT_EQ(s.frame_generation, 1u);
  capture.drop_cursor_frame();
  EXPECT_FALSE(capture.state().cursor_frame);
}

TEST(DisplayOrder, PrimaryFirstThenLeftThenTop) {
  struct Case {
    const char* name;
    std::vector<OutputEntry> outputs;
    std::vector<std::string> expected;
  };
  // The primary wins over the left edge, 1920 before 0. Among the others a smaller left edge comes
  // first, negative ones included, then a smaller top edge, and full ties stay in the order given.
  const Case cases[] = {
      {"primary at (1920, 0) first", {{"S", 0, 0, 1920, 1080}, {"P", 1920, 0, 1920, 1080, true}}, {"P", "S"}},
      {"secondaries by left edge", {{"B", 0, 0, 1920, 1080}, {"A", -1920, 0, 1920, 1080}}, {"A", "B"}},
      {"then by top edge", {{"low", 0, 1080, 800, 600}, {"high", 0, -600, 800, 600}}, {"high", "low"}},
      {"ties keep their order", {{"x", 0, 0, 10, 10}, {"y", 0, 0, 20, 20}}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    auto outputs = c.outputs;
    sort_outputs(outputs);
    std::vector<std::string> names;
    for (const auto& o : outputs) names.push_back(o.name);
    EXPECT_EQ(names, c.expected) << c.name;
  }
  // The same text that the retry test finds in the capture's state and in the log.
  EXPECT_EQ(pick_output({}, 5).error().chain_text(), "display 5 doesn't exist");
}

TEST(CaptureEpoch, AMinuteBeforeFirstUseUnlessTheClockIsYounger) {
  const base::TimePoint start{};
  EXPECT_EQ(epoch_at(start + 10min), start + 9min);
  // The boundary: at exactly a minute the subtraction still applies and gives the clock's start.
  EXPECT_EQ(epoch_at(start + 60s), start);
  EXPECT_EQ(epoch_at(start + 20s), start + 20s);
  EXPECT_EQ(capture_epoch(), capture_epoch()) << "fixed once";
}

}  // namespace
}  // namespace quillet::capture
