// The session receiver over scripted lanes: the host-message reader's lane
// rule and skipping, the conversion of merger outputs, and the video lane
// tasks (order per lane, ends, a full channel, the round trip, the drop).
#include "quillet/link/controller/receiver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/proto/frame.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using merge::MergeOutput;
using proto::HostMsg;
using proto::LaneKind;

// A lane the test feeds; it records the round trips it is given and tells
// when it is gone.
struct Script {
  // The lane's only sender. Clearing it ends the lane, but dropping the test's pointer to the
  // script does not: the lane holds the script too, and so keeps its own feed open.
  base::Sender<base::Result<MergeOutput>> feed;
  std::vector<std::uint32_t> rtts;
  // Counts the results pulled out of the feed, errors included. The end reported for a closed feed
  // is not counted.
  std::size_t taken = 0;
  bool dropped = false;
  // Called as the lane gives out an item; the lane then yields once more
  // (a step that no cancellation interrupts) before handing the item over.
  std::function<void()> on_take;
};

// Leaves take_in at its base version, which never completes, so while a lane task waits for room
// in the channel only the send can move it on, and `taken` stands still.
class ScriptedLane final : public MergedLane {
 public:
  ScriptedLane(base::Receiver<base::Result<MergeOutput>> in, std::shared_ptr<Script> script)
      : in_(std::move(in)), script_(std::move(script)) {}
  // The test shares the script, so the flag can still be read after the lane task has destroyed
  // its lane.
  ~ScriptedLane() override { script_->dropped = true; }
  base::Awaitable<base::Result<MergeOutput>> next_frame() override {
    auto v = co_await in_.recv();
    // A closed and emptied feed reads as the lane's end, so a test can end a lane without feeding
    // an End.
    if (!v) co_return MergeOutput{MergeOutput::End{}};
    ++script_->taken;
    if (script_->on_take) {
      script_->on_take();
      // The item has left the feed but is not yet returned. Suspending here lets a change sent
      // from on_take win the task's select while this coroutine still holds the item.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return std::move(*v);
  }
  void set_rtt_ms(std::uint32_t rtt_ms) override { script_->rtts.push_back(rtt_ms); }
  std::shared_ptr<merge::MergeStats> stats() const override { return stats_; }

 private:
  base::Receiver<base::Result<MergeOutput>> in_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<merge::MergeStats> stats_ = std::make_shared<merge::MergeStats>();
};

class ReceiverTest : public ::testing::Test {
 protected:
  std::pair<std::unique_ptr<MergedLane>, std::shared_ptr<Script>> lane() {
    auto [tx, rx] = base::unbounded_channel<base::Result<MergeOutput>>(io.get_executor());
    auto script = std::make_shared<Script>();
    script->feed = std::move(tx);
    return {std::make_unique<ScriptedLane>(std::move(rx), script), script};
  }
  static MergeOutput frame(Bytes body, std::uint64_t at = 0, bool direct = false) {
    return {MergeOutput::Frame{std::move(body), at, direct ? proto::LaneSource::Direct : proto::LaneSource::Relay}};
  }
  // recv_host_msg decodes the plaintext as it stands, so the prefix that encode_frame puts in
  // front has to come off first.
  static MergeOutput host_frame(const HostMsg& m) {
    Bytes f = proto::encode_frame(m).frame;
    return frame(Bytes(f.begin() + proto::kFramePrefixSize, f.end()));
  }
  // A media packet of lane `stream` whose header carries `seq`.
  static Bytes video(std::uint32_t seq, std::uint8_t stream) {
    // Only bytes 4 to 7 matter to the conversion, which reads the frame id there in little-endian
    // order. The lane number in byte 12 makes packets with equal ids differ between lanes, so
    // comparing whole packets also catches a frame reported under the wrong lane.
    Bytes p(28, 0);
    p[0] = 1;
    p[3] = 24;
    base::store_le<std::uint32_t>(p.data() + 4, seq);
    p[12] = stream;
    return p;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs on this thread, in slices of at most 10 ms, so other tasks on `io`
    // advance along with it. Each slice needs the restart, because a context that ran out of work
    // stays stopped and would run nothing more.
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return f.get();
  }
  // Appends one script per video lane in lane order. With an empty `scripts`, scripts[i] drives
  // lane i; a test that spawns a second receiver has to clear the vector first.
  SessionReceiver spawn(std::vector<std::shared_ptr<Script>>& scripts, std::size_t n) {
    std::vector<std::unique_ptr<MergedLane>> video;
    for (std::size_t i = 0; i < n; ++i) {
      auto [l, s] = lane();
      video.push_back(std::move(l));
      scripts.push_back(s);
    }
    // These two scripts go out of scope here, yet their lanes stay open, since each lane keeps its
    // script and with it the feed.
    auto [c, cs] = lane();
    auto [b, bs] = lane();
    return spawn_receiver(io.get_executor(), std::move(c), std::move(b), std::move(video), {}, {}, {});
  }
  // Drops the receiver and lets its tasks unwind before the runtime goes.
  void stop(SessionReceiver& r) {
    r = SessionReceiver{};
    settle();
  }
  // Runs the tasks until nothing more moves.
  void settle() {
    for (;;) {
      // A stopped context makes poll return 0 at once, which would pass for a settled one.
      // Handlers may ready further handlers, so the loop ends only after a pass that ran none.
      // Timers that are still pending are not waited for.
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  asio::io_context io;
};

// Each message goes through encoding and decoding on a fresh lane. One that passes must come back
// equal, so the table covers the round trip as well as the lane rule.
TEST_F(ReceiverTest, HostMessagesKeepToTheirLanes) {
  const HostMsg clipboard{HostMsg::Clipboard{"x"}};
  const HostMsg cursor{HostMsg::Cursor{proto::CursorVisibility::Visible, std::nullopt}};
  const HostMsg offer{HostMsg::File{proto::FileMsg{proto::FileMsg::Offer{3, {}}}}};
  const HostMsg mic{HostMsg::Mic{proto::MicState::Ready, std::nullopt}};
  struct Case {
    const char* name;
    // Refers to the messages declared above, which therefore have to outlive the table.
    const HostMsg& msg;
    LaneKind lane;
    bool passes;
  };
  const Case cases[] = {
      {"Clipboard on Control", clipboard, LaneKind::control(), false},
      {"Clipboard on Bulk", clipboard, LaneKind::bulk(), true},
      {"Cursor on Bulk", cursor, LaneKind::bulk(), false},
      {"Cursor on Control", cursor, LaneKind::control(), true},
      {"file Offer on Bulk", offer, LaneKind::bulk(), true},
      {"file Offer on Control", offer, LaneKind::control(), false},
      {"Mic on Control", mic, LaneKind::control(), true},
  };
  for (const auto& c : cases) {
    auto [l, s] = lane();
    (void)s->feed.try_send(host_frame(c.msg));
    auto got = run(recv_host_msg(*l, c.lane));
    if (c.passes) {
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ(**got, c.msg) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "a message on the wrong lane") << c.name;
    }
  }
}

TEST_F(ReceiverTest, NewerMessagesAndFeedbackAreSkippedAndTheEndIsReported) {
  base::testing::LogCapture log("debug");
  auto [l, s] = lane();
  const HostMsg mic{HostMsg::Mic{proto::MicState::Busy, std::nullopt}};
  (void)s->feed.try_send(frame(Bytes{0x82, 0x0F, 0x80}));  // [15, []]
  (void)s->feed.try_send(MergeOutput{MergeOutput::Lost{1}});
  (void)s->feed.try_send(host_frame(mic));
  (void)s->feed.try_send(frame(Bytes{0x82, 0x01}));  // cut short
  (void)s->feed.try_send(MergeOutput{MergeOutput::End{}});
  // This one call passes over two items, the unknown variant and the Lost feedback, before it
  // returns the Mic message.
  auto got = run(recv_host_msg(*l, LaneKind::control()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, mic);
  // Exactly one line: the unknown variant is logged, while the merger's feedback is passed over
  // silently.
  const auto lines = log.lines_with("skipping a message from a newer peer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("variant=15"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("quillet_link::transport"), std::string::npos) << lines[0];

  // The failed read has used up its frame, so the next call goes on to the End behind it.
  EXPECT_FALSE(run(recv_host_msg(*l, LaneKind::control()))) << "a decoding failure";
  auto end = run(recv_host_msg(*l, LaneKind::control()));
  ASSERT_TRUE(end);
  // The outer result holds and the inner optional is empty, which is how a reader tells the lane's
  // end from an error.
  EXPECT_FALSE(*end);
}

// One `last_out` runs through all the conversions, so the order of the calls matters: each stall
// shows what the earlier outputs left in it.
TEST_F(ReceiverTest, MergerOutputsBecomeWhatTheReceiveLoopReads) {
  std::uint32_t last_out = 0;
  auto stalled = from_merge_output({MergeOutput::Stalled{}}, last_out);
  EXPECT_EQ(std::get<FromHost::RequestKeyframe>(std::get<FromHost>(stalled).value).after, 0u) << "none handed out";

  auto v = from_merge_output(frame(video(41, 0), 1234, true), last_out);
  const auto& got = std::get<FromHost::Video>(std::get<FromHost>(v).value);
  EXPECT_EQ(got.frame, video(41, 0));
  EXPECT_EQ(got.arrived, 1234u);
  EXPECT_TRUE(got.direct);
  EXPECT_EQ(last_out, 41u);

  // Undecodable takes the time first and the id second, Ack the other way round; the distinct
  // values 777 and 43 would show a swap.
  auto ack = from_merge_output({MergeOutput::Undecodable{777, 43}}, last_out);
  const auto& a = std::get<FromHost::Ack>(std::get<FromHost>(ack).value);
  EXPECT_EQ(a.seq, 43u);
  EXPECT_EQ(a.arrived, 777u);
  auto lost = from_merge_output({MergeOutput::Lost{41}}, last_out);
  EXPECT_EQ(std::get<FromHost::Lost>(std::get<FromHost>(lost).value).decoded, 41u);
  stalled = from_merge_output({MergeOutput::Stalled{}}, last_out);
  // Still 41 and not 43: only a frame that is handed out moves `last_out`, so an undecodable one
  // leaves it alone.
  EXPECT_EQ(std::get<FromHost::RequestKeyframe>(std::get<FromHost>(stalled).value).after, 41u);
  EXPECT_TRUE(std::holds_alternative<LaneEnded>(from_merge_output({MergeOutput::End{}}, last_out)));
}

// With four lanes the channel holds 2 * 4 = 8 items, against 120 frames, one error and one end, so
// the lane tasks must block and resume many times while the reader drains it.
TEST_F(ReceiverTest, VideoLanesInterleaveInOrderAndEndOnce) {
  std::vector<std::shared_ptr<Script>> scripts;
  SessionReceiver r = spawn(scripts, 4);
  EXPECT_EQ(r.running_lanes, 4u);
  EXPECT_EQ(r.video_stats.size(), 4u);
  constexpr std::uint32_t kFrames = 30;
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) {
    for (std::uint8_t i = 0; i < 4; ++i) (void)scripts[i]->feed.try_send(frame(video(seq, i)));
  }
  (void)scripts[2]->feed.try_send(base::fail("lane broke"));
  // The 30 frames already queued still come out; the end follows them.
  scripts[1]->feed = {};  // lane 1 ends
  std::array<std::uint32_t, 4> next{1, 1, 1, 1};
  std::array<int, 4> ends{}, errors{};
  auto reader = [&]() -> asio::awaitable<void> {
    while (auto item = co_await r.items.recv()) {
      const auto i = item->lane;
      if (auto* f = std::get_if<FromHost>(&item->value)) {
        const auto& v = std::get<FromHost::Video>(f->value);
        // Checks the order within a lane only. How the lanes interleave is left open.
        EXPECT_EQ(v.frame, video(next[i], i)) << "lane " << int(i);
        ++next[i];
      } else if (std::holds_alternative<LaneEnded>(item->value)) {
        ++ends[i];
      } else {
        ++errors[i];
      }
      // Lanes 0 and 3 stay open, so the channel never closes and the loop has to stop by count.
      // Lanes 1 and 2 need only their end or error, which comes after their frames.
      if (ends[1] == 1 && errors[2] == 1 && next[0] > kFrames && next[3] > kFrames) co_return;
    }
  };
  run(reader());
  // Gives the ended tasks time to destroy their lanes, and any surplus item time to show up in the
  // queue, before both are checked.
  settle();
  EXPECT_EQ(next, (std::array<std::uint32_t, 4>{kFrames + 1, kFrames + 1, kFrames + 1, kFrames + 1}));
  EXPECT_EQ(ends, (std::array<int, 4>{0, 1, 0, 0}));
  EXPECT_EQ(errors, (std::array<int, 4>{0, 0, 1, 0}));
  EXPECT_TRUE(scripts[1]->dropped && scripts[2]->dropped) << "their tasks ended";
  EXPECT_FALSE(scripts[0]->dropped || scripts[3]->dropped) << "the other lanes go on";
  EXPECT_EQ(r.items.queued(), 0u) << "an ended lane sends nothing more";
  stop(r);
}

TEST_F(ReceiverTest, AFullChannelHoldsTheLanesBackAndLosesNothing) {
  std::vector<std::shared_ptr<Script>> scripts;
  SessionReceiver r = spawn(scripts, 2);
  for (std::uint32_t seq = 1; seq <= 10; ++seq) (void)scripts[0]->feed.try_send(frame(video(seq, 0)));
  settle();
  // Two lanes give a capacity of 2 * 2 = 4. The fifth frame has left the lane and waits in
  // hand_over, and the other five stay in the feed.
  EXPECT_EQ(r.items.queued(), 4u) << "two items per lane";
  EXPECT_EQ(scripts[0]->taken, 5u) << "one more waits in the task, the rest in the lane";
  (void)scripts[1]->feed.try_send(frame(video(1, 1)));
  settle();
  EXPECT_EQ(scripts[1]->taken, 1u);
  EXPECT_EQ(r.items.queued(), 4u) << "lane 1 waits for room too";

  std::vector<std::pair<int, std::uint32_t>> got;
  // Ten frames of lane 0 and one of lane 1. Settling after each read lets a waiting task fill the
  // slot just freed.
  for (int i = 0; i < 11; ++i) {
    auto item = run(r.items.recv());
    ASSERT_TRUE(item);
    got.emplace_back(item->lane, base::load_le<std::uint32_t>(
                                     std::get<FromHost::Video>(std::get<FromHost>(item->value).value).frame.data() + 4));
    settle();
  }
  std::vector<std::uint32_t> lane0;
  for (auto [lane, seq] : got) {
    if (lane == 0) lane0.push_back(seq);
  }
  EXPECT_EQ(lane0, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The place of lane 1's frame among the others is not fixed, only that it arrives exactly once.
  EXPECT_EQ(std::count(got.begin(), got.end(), std::pair<int, std::uint32_t>{1, 1}), 1);
  stop(r);
}

TEST_F(ReceiverTest, ANewRoundTripReachesEveryLaneAndTheDropStopsThem) {
  std::vector<std::shared_ptr<Script>> scripts;
  SessionReceiver r = spawn(scripts, 4);
  settle();
  for (auto& s : scripts) EXPECT_TRUE(s->rtts.empty()) << "the initial 0 is no change";
  // The task rounds to whole milliseconds before telling its lane, so 42.4 arrives as 42.
  r.rtt->send(42.4);
  settle();
  for (auto& s : scripts) EXPECT_EQ(s->rtts, (std::vector<std::uint32_t>{42}));

  r = SessionReceiver{};
  settle();
  for (auto& s : scripts) EXPECT_TRUE(s->dropped);
}

// The merger has given the item out when the watch wins the race: the item
// must still reach the channel.
TEST_F(ReceiverTest, AnItemGivenOutAsTheRoundTripChangesIsNotLost) {
  std::vector<std::shared_ptr<Script>> scripts;
  SessionReceiver r = spawn(scripts, 1);
  // Lets the task reach its select first, so that both branches are already waiting when the frame
  // is fed.
  settle();
  // Changes the round trip at the moment the item leaves the feed. The watch then wins, the lane
  // is given 7, and the task must find frame 5 in `produced` on its next turn and forward it.
  scripts[0]->on_take = [&] { r.rtt->send(7.0); };
  (void)scripts[0]->feed.try_send(frame(video(5, 0)));
  settle();
  EXPECT_EQ(scripts[0]->rtts, (std::vector<std::uint32_t>{7}));
  ASSERT_EQ(r.items.queued(), 1u);
  auto item = run(r.items.recv());
  ASSERT_TRUE(item);
  const auto& video_item = std::get<FromHost::Video>(std::get<FromHost>(item->value).value);
  EXPECT_EQ(base::load_le<std::uint32_t>(video_item.frame.data() + 4), 5u);
  stop(r);
}

TEST_F(ReceiverTest, LaneTasksEndWhenTheWatchOrTheChannelIsGone) {
  std::vector<std::shared_ptr<Script>> scripts;
  SessionReceiver r = spawn(scripts, 2);
  // Idle tasks notice this at once, as the watch is one of the two things they wait for.
  r.rtt.reset();
  settle();
  EXPECT_TRUE(scripts[0]->dropped && scripts[1]->dropped) << "the watch's sender went";

  scripts.clear();
  SessionReceiver r2 = spawn(scripts, 1);
  // An idle task does not watch the channel. It learns of the closing only when it offers an item,
  // which is why a frame is fed next.
  r2.items.close();
  (void)scripts[0]->feed.try_send(frame(video(1, 0)));
  settle();
  EXPECT_TRUE(scripts[0]->dropped) << "the channel's receiver went";
}

}  // namespace
}  // namespace quillet::link::controller
