// The command queue on a manual clock: collapsing and splitting of input,
// the budgets, the settings slot, tail coalescing, shedding, overflow,
// staleness and closing.
#include "quillet/link/controller/command_queue.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/proto/frame.hpp"

#include <boost/asio/io_context.hpp>

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ControllerMsg;
using proto::InputEvent;
using Events = std::vector<InputEvent>;

InputEvent move(float x, float y) { return {InputEvent::MouseMove{x, y, 0}}; }
InputEvent delta(std::int32_t dx, std::int32_t dy) { return {InputEvent::MouseDelta{dx, dy}}; }
InputEvent key(std::string code) { return {InputEvent::Key{std::move(code), true}}; }
ControllerMsg input(std::uint64_t t, Events events) { return {ControllerMsg::Input{t, std::move(events)}}; }
ControllerMsg other(std::uint8_t display) { return {ControllerMsg::SelectDisplay{display}}; }
ControllerMsg settings(std::uint8_t fps) {
  return {ControllerMsg::Settings{proto::QualitySettings{.fps = fps, .bitrate_kbps = 1000}}};
}

class CommandQueueTest : public ::testing::Test {
 protected:
  // The next frame decoded, or none when the queue has none.
  std::optional<ControllerMsg> next() {
    // Closed and Empty both come back as none, so tests that must tell them apart call next_frame
    // themselves.
    auto f = queue->next_frame();
    auto* frame = std::get_if<Bytes>(&f.value);
    if (!frame) return std::nullopt;
    // The decoder takes the message alone, so the frame's length prefix is skipped first.
    auto decoded = ControllerMsg::decode(ByteView(*frame).subspan(proto::kFramePrefixSize));
    EXPECT_TRUE(decoded);
    return std::get<ControllerMsg>(*decoded);
  }
  // Each step also runs the staleness test, but the manual clock stands still meanwhile, so one
  // drain sees a single point in time.
  std::vector<ControllerMsg> drain() {
    std::vector<ControllerMsg> out;
    while (auto m = next()) out.push_back(std::move(*m));
    return out;
  }
  void push_ok(ControllerMsg m) {
    auto r = queue->push(std::move(m));
    // ASSERT leaves only this helper, not the calling test, which goes on after a refused push.
    ASSERT_TRUE(r) << r.error().text();
  }
  static const Events& events_of(const ControllerMsg& m) { return std::get<ControllerMsg::Input>(m.value).events; }

  // The queue uses the executor and keeps a reference to the clock, so both must be declared
  // before it; they are then also destroyed after it.
  asio::io_context io;
  base::ManualClock clock;
  std::shared_ptr<CommandQueue> queue = CommandQueue::create(io.get_executor(), clock);
};

TEST_F(CommandQueueTest, InputIsCollapsedInsideABatch) {
  struct Case {
    const char* name;
    Events in;
    Events out;
  };
  // In the first case four events become two, the deltas adding to 2 + 3 = 5 and 0 + 4 = 4. In the
  // second, sums of 4,000,000,000 and its negative stop at the 32-bit bounds. In the third, the
  // key keeps the moves apart.
  const Case cases[] = {
      {"moves keep the last, deltas add",
       {move(0.1f, 0.1f), move(0.5f, 0.5f), delta(2, 0), delta(3, 4)},
       {move(0.5f, 0.5f), delta(5, 4)}},
      {"deltas saturate", {delta(2'000'000'000, -2'000'000'000), delta(2'000'000'000, -2'000'000'000)},
       {delta(2'147'483'647, -2'147'483'648)}},
      {"other events break the runs", {move(0.1f, 0.1f), key("KeyA"), move(0.2f, 0.2f)},
       {move(0.1f, 0.1f), key("KeyA"), move(0.2f, 0.2f)}},
  };
  for (const auto& c : cases) {
    push_ok(input(7, c.in));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], input(7, c.out)) << c.name;
  }
  push_ok(input(7, {}));
  EXPECT_EQ(queue->entries(), 0u) << "an empty input queues nothing";
}

// The second move replaces the first and brings its own time 2. The display message then shields
// it from move 3. Delta 5 joins delta 4, where dx saturates and dy becomes 1 + 2 = 3, while delta
// 7 stays alone because a key is the newest entry.
TEST_F(CommandQueueTest, SingleMovesAndDeltasCoalesceWithTheNewestEntry) {
  push_ok(input(1, {move(0.1f, 0.1f)}));
  push_ok(input(2, {move(0.2f, 0.2f)}));
  EXPECT_EQ(queue->entries(), 1u);
  push_ok(other(1));
  push_ok(input(3, {move(0.3f, 0.3f)}));
  push_ok(input(4, {delta(2'000'000'000, 1)}));
  push_ok(input(5, {delta(2'000'000'000, 2)}));
  push_ok(input(6, {key("KeyB")}));
  push_ok(input(7, {delta(1, 1)}));
  const std::vector<ControllerMsg> expected{
      input(2, {move(0.2f, 0.2f)}), other(1), input(3, {move(0.3f, 0.3f)}),
      input(4, {delta(2'147'483'647, 3)}),  // the waiting delta's t
      input(6, {key("KeyB")}),           input(7, {delta(1, 1)}),
  };
  EXPECT_EQ(drain(), expected);
}

TEST_F(CommandQueueTest, AMergedDeltaKeepsItsAgeAndGoesStale) {
  base::testing::LogCapture log;
  push_ok(other(1));
  push_ok(input(1, {delta(1, 0)}));
  clock.advance(1500ms);
  push_ok(input(2, {delta(1, 0)}));
  // The merged delta is now 1500 + 501 = 2001 ms old by the first push's time. Had it taken the
  // second push's time it would be 501 ms old and still be sent.
  clock.advance(501ms);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  // The release-all is put at the very front, so it comes out before the display message that was
  // queued earlier.
  EXPECT_EQ(got[0].value.index(), 0u);
  EXPECT_EQ(events_of(got[0]), Events{InputEvent{InputEvent::ReleaseAll{}}});
  EXPECT_EQ(got[1], other(1));
  const auto lines = log.lines_with("dropped stale input queued for more than 2s");
  ASSERT_EQ(lines.size(), 1u);
  // Two pushes count as one dropped entry, since they had already merged.
  EXPECT_NE(lines[0].find("dropped=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("quillet_link::controller::queue"), std::string::npos) << lines[0];
}

// The comparison is strictly greater: KeyA goes out at an age of exactly 2 s, and 1 ms later KeyB,
// pushed at the same moment, is replaced by a release-all.
TEST_F(CommandQueueTest, InputIsStaleOnlyAfterMoreThanTwoSeconds) {
  push_ok(input(1, {key("KeyA")}));
  push_ok(input(2, {key("KeyB")}));
  clock.advance(2s);
  EXPECT_EQ(next(), input(1, {key("KeyA")})) << "exactly 2 s is sent";
  clock.advance(1ms);
  auto released = next();
  ASSERT_TRUE(released);
  EXPECT_EQ(events_of(*released), Events{InputEvent{InputEvent::ReleaseAll{}}});
  // The release-all carries the process clock's time, not the dropped input's.
  EXPECT_EQ(std::get<ControllerMsg::Input>(released->value).t, base::process_micros(clock));
  EXPECT_FALSE(next());
}

TEST_F(CommandQueueTest, LargeTextIsSplitBetweenCharactersIntoBatches) {
  // Two-byte characters after an odd start put a character across every cut.
  std::string text = "a";
  while (text.size() < 200'000) text += "\xC3\xA9";
  push_ok(input(9, {InputEvent{InputEvent::Text{text}}}));
  auto got = drain();
  // The text has 200,001 bytes. The first piece backs off to 65,343, two more take 65,344 each and
  // 3,970 remain. A full piece leaves no room in its batch for another event, so four pieces make
  // four messages.
  ASSERT_EQ(got.size(), 4u);
  std::string joined;
  for (const auto& m : got) {
    EXPECT_EQ(std::get<ControllerMsg::Input>(m.value).t, 9u);
    for (const auto& e : events_of(m)) {
      if (const auto* t = std::get_if<InputEvent::Text>(&e.value)) {
        EXPECT_LE(t->text.size(), kInputStringLimit);
        EXPECT_TRUE(base::is_valid_utf8(t->text));
        joined += t->text;
      }
    }
  }
  // Joining the pieces in order shows that no byte was lost, repeated or moved at a cut.
  EXPECT_EQ(joined, text);

  // The estimate sends this Input down the splitting path, where a 70,000-byte key name is over
  // 65,344 and, unlike text, cannot be cut.
  auto refused = queue->push(input(1, {key(std::string(70'000, 'k'))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Problem::failed("input event exceeds the control lane budget"));
}

TEST_F(CommandQueueTest, TheControlLaneBudget) {
  // A key name whose frame is exactly the largest the lane carries.
  auto frame_size = [](std::size_t n) { return input(1, {key(std::string(n, 'k'))}).encode_frame().size(); };
  // Measures the bytes around a 1000-byte name and extends the name by what is left. This holds
  // only while those surrounding bytes keep their size, which the next assert confirms.
  const std::size_t fits = 1000 + (kControlFrameLimit - frame_size(1000));
  ASSERT_EQ(frame_size(fits), 65'516u);
  EXPECT_TRUE(check_message_budget(input(1, {key(std::string(fits, 'k'))})));
  const auto over = Problem::failed("controller message exceeds its lane budget");
  EXPECT_EQ(check_message_budget(input(1, {key(std::string(fits + 1, 'k'))})).error(), over);
  EXPECT_EQ(check_message_budget({ControllerMsg::Clipboard{"x"}}).error(), over) << "a Bulk-lane message";
  // Calling admit directly bypasses push's string limit and splitting, so the refusal comes from
  // the encoded frame's size.
  auto refused = queue->admit(input(1, {key(std::string(fits + 1, 'k'))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), over);
  EXPECT_EQ(queue->entries(), 0u);
}

// The second settings message overwrites the first in the slot, and the slot is emptied before the
// display message, although that was pushed first.
TEST_F(CommandQueueTest, OnlyTheNewestSettingsAreSentAndFirst) {
  push_ok(other(1));
  push_ok(settings(30));
  push_ok(settings(60));
  const std::vector<ControllerMsg> expected{settings(60), other(1)};
  EXPECT_EQ(drain(), expected);
}

TEST_F(CommandQueueTest, AFullQueueShedsInputForOneReleaseAll) {
  base::testing::LogCapture log;
  for (int i = 0; i < 100; ++i) push_ok(other(1));
  // Key events are never merged, so these 28 fill the queue to exactly 128 entries.
  for (int i = 0; i < 28; ++i) push_ok(input(i, {key("KeyA")}));
  push_ok(other(2));
  // The 28 inputs go and one release-all comes, giving 101 entries, and the new message makes 102.
  // The 100 display messages all survive.
  EXPECT_EQ(queue->entries(), 102u);
  auto got = drain();
  ASSERT_EQ(got.size(), 102u);
  EXPECT_EQ(events_of(got[0]), Events{InputEvent{InputEvent::ReleaseAll{}}});
  EXPECT_EQ(got[1], other(1));
  EXPECT_EQ(got.back(), other(2));
  const auto lines = log.lines_with("controller command queue full, dropped the queued input");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped=28"), std::string::npos) << lines[0];
}

TEST_F(CommandQueueTest, TheByteBoundAlsoFillsTheQueue) {
  // Large key events: 32 of them hold about 2 MiB.
  const std::string name(65'000, 'k');
  // Even at the largest frame size, 32 × 65,516 = 2,096,512 bytes stay under the bound of
  // 2,097,152. A 33rd name of 65,000 bytes does not fit, although the entry count is far from 128.
  for (int i = 0; i < 32; ++i) push_ok(input(i, {key(name)}));
  EXPECT_EQ(queue->entries(), 32u);
  push_ok(input(99, {key(name)}));
  EXPECT_EQ(queue->entries(), 2u) << "the release-all and the new entry";
  EXPECT_LE(queue->queued_bytes(), kCommandQueueBytes);
}

TEST_F(CommandQueueTest, OverflowClosesTheQueue) {
  struct Case {
    const char* name;
    int others;
    int inputs;
  };
  // 127 others and one input: shedding the input puts a release-all in its
  // place, so the queue is still full.
  for (const Case c : {Case{"only other messages", 128, 0}, Case{"one input among them", 127, 1}}) {
    queue = CommandQueue::create(io.get_executor(), clock);
    for (int i = 0; i < c.others; ++i) push_ok(other(1));
    for (int i = 0; i < c.inputs; ++i) push_ok(input(1, {key("KeyA")}));
    // Settings use no entry, so this succeeds with 128 entries already waiting. The overflow
    // discards them too: next_frame answers Closed and not this frame.
    push_ok(settings(30));
    auto r = queue->push(other(2));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Problem::failed("controller command queue overflow")) << c.name;
    EXPECT_TRUE(queue->overflowed()) << c.name;
    EXPECT_TRUE(std::holds_alternative<NextFrame::Closed>(queue->next_frame().value)) << c.name;
    EXPECT_EQ(queue->queued_bytes(), 0u);
    // Only the push that overflowed reports the overflow text; later ones get SessionEnded.
    EXPECT_EQ(queue->push(other(3)).error(), Problem::of(Problem::Kind::SessionEnded)) << c.name;
  }
}

TEST_F(CommandQueueTest, CloseRefusesEverythingAfter) {
  push_ok(other(1));
  queue->close();
  // Closing twice must be harmless, and overflowed stays false, which tells a plain close from an
  // overflow.
  queue->close();
  EXPECT_FALSE(queue->overflowed());
  EXPECT_TRUE(std::holds_alternative<NextFrame::Closed>(queue->next_frame().value));
  // Settings take a separate branch in admit and Input passes through push's collapsing first, so
  // each route is checked against the closed queue.
  for (auto m : {other(1), settings(30), input(1, {key("KeyA")})}) {
    EXPECT_EQ(queue->push(m).error(), Problem::of(Problem::Kind::SessionEnded));
  }
  auto send = direct_msg_sender(queue);
  send(proto::DirectOffer{});  // ignored, as the direct-path task expects
}

TEST_F(CommandQueueTest, TheConsumerIsWokenByPushesFromOtherThreadsAndMissesNone) {
  constexpr std::size_t kCount = 2000;
  std::vector<ControllerMsg> got;
  auto consumer = base::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    while (got.size() < kCount) {
      // Takes frames until there are none and only then waits. A push landing between the empty
      // answer and the wait is remembered by the notifier; without that the consumer could sleep
      // with a frame queued.
      if (auto m = next()) {
        got.push_back(std::move(*m));
        continue;
      }
      co_await queue->woken();
    }
  });
  std::thread pusher([&] {
    auto send = direct_msg_sender(queue);
    for (std::size_t i = 0; i < kCount; ++i) {
      while (queue->entries() > 100) std::this_thread::yield();  // no overflow: this is about wake-ups
      // Failures are ignored here, so an overflow would show only as missing rounds below. With
      // one pusher the queue stays at 101 entries or fewer, under the limit of 128.
      send(proto::DirectOffer{.round = static_cast<std::uint32_t>(i)});
    }
  });
  // Returns once the consumer has finished, so the 10 s are only an upper bound in case a wake-up
  // is missed.
  io.run_for(10s);
  pusher.join();
  ASSERT_EQ(got.size(), kCount);
  // Direct messages are neither merged nor shed, so the rounds must arrive complete and in the
  // order pushed.
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(std::get<ControllerMsg::Direct>(got[i].value).offer.round, static_cast<std::uint32_t>(i));
  }
}

}  // namespace
}  // namespace quillet::link::controller
