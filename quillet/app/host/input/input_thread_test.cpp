// A session's input thread over a recording sink: the backlog's bound, long
// text in pieces that a stop cuts short, the display of each move, and what
// is released when the thread ends or has gone.
#include "quillet/app/host/input/input_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::input {
namespace {

using proto::DisplayInfo;
using proto::InputEvent;

struct Screen final : VirtualScreen {
  ScreenRect read() override { return {0, 0, 3840, 1080}; }
};

// Keeps each list, on the input thread; `on_list` may act there.
struct RecordingSink final : RecordSink {
  // Guards `lists`, which the input thread fills when the sink is used from a started thread.
  std::mutex mutex;
  std::vector<std::vector<InputRecord>> lists;
  std::function<base::Result<void>(const std::vector<InputRecord>&)> on_list;
  base::Result<void> submit(std::vector<InputRecord> records) override {
    // The hook runs before the lock is taken and before the list is stored, so a list it refuses
    // is not recorded.
    if (on_list) QUILLET_TRY(on_list(records));
    std::lock_guard lock(mutex);
    lists.push_back(std::move(records));
    return {};
  }
};

// The position in this vector is the stream number, not the leading number of each entry: stream 0
// is the right display and stream 1 the left. A move that wrongly falls back to the first display
// thus shows up in its x.
const std::vector<DisplayInfo> kView{{1, "R", 1920, 0, 1920, 1080, false}, {0, "L", 0, 0, 1920, 1080, true}};

InputRecord scan_key(std::uint16_t scan, bool down) {
  // 0x8 for a press, 0xA for a release.
  return InputRecord{KeyboardRecord{0, scan, key_flags::kScanCode | (down ? 0 : key_flags::kKeyUp)}};
}
InputEvent key_event(const char* code, bool down) { return InputEvent{InputEvent::Key{code, down}}; }

class InputThread : public ::testing::Test {
 protected:
  InputThread() {
    auto [tx, rx] = base::unbounded_channel<InputMessage>(base::plain_thread_executor());
    sender.emplace(7, std::move(tx), shared);
    receiver = std::move(rx);
  }
  // The thread's body on this thread, over what is queued, the session
  // having let go.
  void run_thread() {
    // Gives up the only sending end, so the loop ends once the queue is empty instead of blocking
    // this test for good. The stop flag stays false, so everything queued is still worked through,
    // unlike after `stop()`.
    sender.reset();
    run_input_thread(std::move(receiver), shared, sink, screen);
  }

  base::testing::LogCapture logs;
  std::shared_ptr<InputShared> shared = std::make_shared<InputShared>();
  std::optional<InputSender> sender;
  base::Receiver<InputMessage> receiver;
  RecordingSink sink;
  Screen screen;
};

// No thread runs here; the test plays its part by taking messages out and setting the counter
// itself.
TEST_F(InputThread, TheBacklogTakesExactlyFourMebibytesThenDropsUntilWorkedDown) {
  // 32 for the event and the text's bytes: 4,194,304 in all.
  std::vector<InputEvent> full{InputEvent{InputEvent::Text{std::string(kMaxQueuedInput - 32, 'a')}}};
  ASSERT_EQ(input_weight(full), kMaxQueuedInput);
  sender->send_input(full, kView);
  EXPECT_EQ(shared->queued, kMaxQueuedInput);
  // The bound is inclusive: a backlog of exactly 4,194,304 is accepted.
  EXPECT_FALSE(sender->dropping());

  // Its weight of 36 goes over the bound and starts the dropping. The next call returns early,
  // with no second warning or message, because the backlog isn't 0.
  sender->send_input({key_event("KeyA", true)}, kView);  // one event more
  sender->send_input({key_event("KeyB", true)}, kView);
  EXPECT_TRUE(sender->dropping());
  EXPECT_EQ(shared->queued, kMaxQueuedInput);
  EXPECT_EQ(logs.lines_with("input arrives faster than it can be injected, dropping it until the backlog is gone")
                .size(),
            1u);
  EXPECT_EQ(logs.lines_with("queued=4194304").size(), 1u);

  ASSERT_TRUE(std::holds_alternative<InjectionBatch>(*receiver.try_recv()));
  ASSERT_TRUE(std::holds_alternative<ReleaseHeld>(*receiver.try_recv())) << "one ReleaseHeld per episode";
  EXPECT_FALSE(receiver.try_recv());

  shared->queued = 0;  // the thread caught up
  sender->send_input({key_event("KeyC", true)}, kView);
  EXPECT_FALSE(sender->dropping());
  // 32 for the event and 4 for the letters of `KeyC`, and nothing for the two dropped events.
  EXPECT_EQ(shared->queued, 32u + 4u);
  EXPECT_TRUE(std::holds_alternative<InjectionBatch>(*receiver.try_recv()));
}

// Plain addition would give max − 10 + 36, which wraps to 25 and would pass as a nearly empty
// queue.
TEST_F(InputThread, AWeightNearTheTopSaturatesInsteadOfWrapping) {
  shared->queued = std::numeric_limits<std::uint64_t>::max() - 10;
  sender->send_input({key_event("KeyA", true)}, kView);
  EXPECT_TRUE(sender->dropping());
}

TEST_F(InputThread, AHeldKeyIsReleasedOnceAndTheBatchWeightReturned) {
  sender->send_input({key_event("ShiftLeft", true), key_event("Fn", true)}, kView);
  sender->queue_input(ReleaseHeld{});
  run_thread();
  // Each submission is a list of its own: the press from the batch, then the release asked for by
  // the queued message.
  EXPECT_EQ(sink.lists, (std::vector<std::vector<InputRecord>>{{scan_key(0x2A, true)}, {scan_key(0x2A, false)}}))
      << "an unknown key sends nothing; the end has nothing left to release";
  // The batch weighed 32 + 9 for `ShiftLeft` and 32 + 2 for `Fn`, 75 in all. The unknown key
  // counts too, so its weight must also come off.
  EXPECT_EQ(shared->queued, 0u);
}

TEST_F(InputThread, ALongPasteStoppedBetweenPiecesTypesNoMoreAndReleasesWhatIsHeld) {
  // Without the stop this would be three pieces, of 512, 512 and 1 characters.
  std::string text(1025, 'x');
  sender->send_input({key_event("ShiftLeft", true), InputEvent{InputEvent::Text{text}}}, kView);
  sender->send_input({key_event("KeyA", true)}, kView);
  sink.on_list = [&](const std::vector<InputRecord>& list) -> base::Result<void> {
    // Shift's press is a list of one record, so the first longer list is the first piece of text.
    // The flag is set while that piece is being submitted, and the check before the second piece
    // sees it.
    if (list.size() > 1) shared->stopped = true;  // the session ends as the first piece goes
    return {};
  };
  run_thread();
  ASSERT_EQ(sink.lists.size(), 3u);
  EXPECT_EQ(sink.lists[0], std::vector{scan_key(0x2A, true)});
  EXPECT_EQ(sink.lists[1].size(), 2u * kTextPiece) << "one piece of 512 characters";
  EXPECT_EQ(sink.lists[2], std::vector{scan_key(0x2A, false)}) << "Shift let go at the end";
  EXPECT_EQ(shared->queued, 32u + 4u) << "the cut batch's weight returned; the next one never ran";
}

TEST_F(InputThread, PiecesKeepCharactersWholeAndTheirOrder) {
  std::string text;
  // 700 characters in 1,400 bytes. The first cut falls after 512 characters, at byte 1,024, and
  // leaves 188; each gives a press and a release. A count by bytes would give different sizes, and
  // a cut inside a character would lose it.
  for (int i = 0; i < 700; ++i) text += "\xC3\xA9";  // é, two bytes each
  sender->send_input({InputEvent{InputEvent::Text{text}}}, kView);
  run_thread();
  ASSERT_EQ(sink.lists.size(), 2u);
  EXPECT_EQ(sink.lists[0].size(), 2u * 512);
  EXPECT_EQ(sink.lists[1].size(), 2u * 188);
  for (const auto& list : sink.lists) {
    for (const auto& r : list) EXPECT_EQ(std::get<KeyboardRecord>(r.value).scan, 0xE9);
  }
}

TEST_F(InputThread, AMoveOnAStreamOutsideTheViewLandsOnItsFirstDisplay) {
  sender->send_input({InputEvent{InputEvent::MouseMove{0, 0, 1}}, InputEvent{InputEvent::MouseMove{0, 0, 5}}}, kView);
  // With an empty view `send_input` adds the 1 x 1 entry, where even position 1 gives 1 × 0 + 0 =
  // 0.
  sender->send_input({InputEvent{InputEvent::MouseMove{1, 1, 0}}}, {});
  run_thread();
  // Each move is a list of its own holding one record. `at` throws on a missing list instead of
  // reading past the end.
  const auto x_of = [&](std::size_t i) { return std::get<MouseRecord>(sink.lists.at(i).at(0).value).dx; };
  EXPECT_EQ(x_of(0), 0) << "stream 1: the left display";
  EXPECT_EQ(x_of(1), 32776) << "stream 5: displays[0], the right one";
  EXPECT_EQ(x_of(2), 0) << "no view: the 1 x 1 entry at the origin";
}

TEST_F(InputThread, AThreadThatCantHandItsListsOnEndsAndTheSessionWarnsOnce) {
  sink.on_list = [](const std::vector<InputRecord>&) -> base::Result<void> {
    return base::fail("spawn input thread: Resource temporarily unavailable");
  };
  // A channel of its own, because `run_thread` destroys the fixture's sender, and here the sender
  // has to outlive the thread to find it gone.
  auto [tx, rx] = base::unbounded_channel<InputMessage>(base::plain_thread_executor());
  InputSender live(9, std::move(tx), shared);
  live.send_input({key_event("KeyA", true)}, kView);
  run_input_thread(std::move(rx), shared, sink, screen);
  // One line only: the loop ends at the first refusal, and the last submission at the thread's end
  // ignores its result.
  EXPECT_EQ(logs.lines_with("can't inject input: spawn input thread: Resource temporarily unavailable").size(), 1u);

  // This call finds the receiver closed, warns and gives up its channel. The two calls after it
  // return before trying to send.
  live.send_input({key_event("KeyB", true)}, kView);
  live.send_input({key_event("KeyC", true)}, kView);
  live.queue_input(ReleaseHeld{});
  EXPECT_EQ(logs.lines_with("the input thread is gone, this controller's input will be ignored").size(), 1u);
  EXPECT_EQ(logs.lines_with("session_id=9").size(), 1u);
}

TEST_F(InputThread, StartedOnItsOwnThreadItEndsWhenStoppedLettingGoOfShift) {
  sender.reset();
  std::promise<void> ended;
  auto started = start_input_thread(
      3, InputThreadParts{.injector = &sink,
                          .screen = [] { return std::make_unique<Screen>(); },
                          .spawn = [&](std::string_view name, std::function<void()> body) -> base::Result<void> {
                            EXPECT_EQ(name, "quillet-inject");
                            // A detached thread can't be joined, so the promise marks the moment
                            // its body has returned. `sink.lists` is read only after that, when
                            // the thread no longer writes to it.
                            return spawn_detached(name, [&, body = std::move(body)] {
                              body();
                              ended.set_value();
                            });
                          }});
  ASSERT_TRUE(started);
  (*started)->send_input({key_event("ShiftLeft", true)}, kView);
  (*started)->stop();
  // The time limit turns a thread that never ends into a failure instead of a test that hangs.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::vector<std::vector<InputRecord>> shift_then_up{{scan_key(0x2A, true)}, {scan_key(0x2A, false)}};
  // An empty list of lists: a batch skipped because of the stop pressed nothing, so there is
  // nothing to release either.
  const std::vector<std::vector<InputRecord>> only_up{};
  // Stopped before or after it took the batch: either way nothing is left held.
  EXPECT_TRUE(sink.lists == shift_then_up || sink.lists == only_up);

  // The empty `screen` function is never called: only the thread's body calls it, and this spawner
  // refuses without running the body.
  auto refused = start_input_thread(
      4, InputThreadParts{.injector = &sink, .screen = {}, .spawn = [](std::string_view, std::function<void()>) {
                            return base::Result<void>(base::fail("Resource temporarily unavailable"));
                          }});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace quillet::input
