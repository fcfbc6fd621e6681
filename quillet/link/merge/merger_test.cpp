// The ordered and video merges: their rules over the core (video on a
// manual clock), then the whole merger over loopback QUIC streams.
#include "quillet/link/merge/merger.hpp"

#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::merge {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using lanes::IncomingLane;

// One fixed key seals and opens throughout these tests, so an authentication failure comes from an
// altered byte and not from mismatched keys.
crypto::Key32 lane_key() { return crypto::testing::key_from_seed(9); }

// A frame sealed under counter `c`: its prefix, then the body.
Bytes sealed_frame(std::uint64_t c, std::size_t length, std::uint8_t fill = 0) {
  // A fresh sealing state starting at `c` lets a test make frames in any order, or the same
  // counter twice, which one running state would not allow.
  crypto::SealState s{crypto::AesGcmKey(lane_key()), c};
  Bytes frame(4 + length, fill);
  base::store_le(frame.data(), static_cast<std::uint32_t>(length));
  EXPECT_TRUE(crypto::seal_frame(s, frame));
  return frame;
}
// The core takes what a reader would send it, a sealed body without its 4-byte prefix. Sealing
// adds 24 bytes, so a `length` of 16 gives a body of 40.
Bytes sealed_body(std::uint64_t c, std::size_t length = 16, std::uint8_t fill = 0) {
  Bytes f = sealed_frame(c, length, fill);
  return Bytes(f.begin() + 4, f.end());
}

// The plaintext is filled with the low byte of the counter, which is how `drain` can tell frames
// apart once they are opened; counters used with it must stay below 256.
MergeItem frame_item(MergeSource from, std::uint64_t c, std::size_t length = 16) {
  return MergeItem{from, MergeItem::Frame{sealed_body(c, length, static_cast<std::uint8_t>(c)), c * 10, {}, {}}};
}
// The `false` marks an end that the stream itself reported, clean or with an error. A reader that
// broke sets it to true, and that ends the lane on either path.
MergeItem end_item(MergeSource from, std::optional<base::Error> error = std::nullopt) {
  return MergeItem{from, MergeItem::End{std::move(error), false}};
}

// Drives `accept` and `hand_out` directly, with no readers or sockets and without running `io`,
// which merely supplies the executor that the channels and the task group need.
class OrderedCoreTest : public ::testing::Test {
 protected:
  Merger make(lanes::LaneClass c = lanes::LaneClass::Control) {
    // The sending end goes away when this function returns, yet the core doesn't notice: it learns
    // that no more streams may come from `streams_closed`, as EndsOfStreams shows.
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(io.get_executor());
    return Merger::create(io.get_executor(), c, 0, std::move(rx), crypto::OpenState{crypto::AesGcmKey(lane_key())},
                          MergeShared::create(io.get_executor()));
  }
  // Hands out what is ready: the counters (from the first plaintext byte) and their paths.
  static std::vector<std::pair<int, LaneSource>> drain(Merger& m) {
    std::vector<std::pair<int, LaneSource>> out;
    for (;;) {
      auto r = m.hand_out();
      EXPECT_TRUE(r) << r.error().chain_text();
      // An error and an empty result both stop the loop. The error has already been recorded as a
      // test failure by then, so it can't pass for a quiet lane.
      if (!r || !*r) return out;
      const auto& f = std::get<MergeOutput::Frame>((*r)->value);
      out.emplace_back(f.plaintext.front(), f.source);
    }
  }
  asio::io_context io;
};

constexpr auto R = LaneSource::Relay;
constexpr auto D = LaneSource::Direct;

TEST_F(OrderedCoreTest, DirectCopiesThatComeFirstWinAndRelayCopiesAreDropped) {
  auto m = make();
  for (std::uint64_t c : {1, 2}) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c)));
  EXPECT_TRUE(drain(m).empty()) << "1 and 2 wait for 0";
  // All three relay copies go in before anything is drained, so the relay's 1 and 2 meet direct
  // copies that are still held. The first copy is kept, hence the D for both.
  for (std::uint64_t c : {0, 1, 2}) ASSERT_TRUE(m.accept(frame_item(MergeSource::relay(), c)));
  EXPECT_EQ(drain(m), (std::vector<std::pair<int, LaneSource>>{{0, R}, {1, D}, {2, D}}));
  // A late direct copy of a frame already out is dropped too.
  ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), 2)));
  EXPECT_TRUE(drain(m).empty());
  // The counter moved on by one for each frame handed out, not for each copy accepted: six copies
  // went in, three frames came out.
  EXPECT_EQ(m.next_counter(), 3u);
  EXPECT_EQ(m.held_bytes(), 0u);
}

// Each of these errors comes from `accept`, before any hand-out. The text compared is the whole
// chain, outermost context first, so lost or reordered context fails the case too.
TEST_F(OrderedCoreTest, FramesThatEndTheLane) {
  struct Case {
    const char* name;
    // Functions that make the items, rather than the items themselves, let the table be a const
    // vector filled from an initializer list, which copies its elements; a fresh item is made for
    // each `accept`.
    std::vector<MergeItem (*)()> items;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a relay frame ahead",
       {[] { return frame_item(MergeSource::relay(), 0); }, [] { return frame_item(MergeSource::relay(), 2); }},
       "a session frame was dropped or reordered"},
      {"too short",
       {[] { return MergeItem{MergeSource::direct_path(), MergeItem::Frame{Bytes(23), 0, {}, {}}}; }},
       "a session frame is too short"},
      {"a relay read error",
       {[] { return end_item(MergeSource::relay(), base::Error("io: connection lost")); }},
       "io: connection lost"},
      {"a broken reader, even a direct one",
       {[] {
         return MergeItem{MergeSource::direct_path(),
                          MergeItem::End{base::Error("boom").context("session stream reader failed"), true}};
       }},
       "session stream reader failed: boom"},
  };
  for (const auto& c : cases) {
    auto m = make();
    base::Result<void> r;
    for (auto item : c.items) {
      // The first failing item stops the case. `r` begins as a success, so a case in which every
      // item is accepted fails at the assertion below.
      r = m.accept(item());
      if (!r) break;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
  }
}

TEST_F(OrderedCoreTest, AFrameThatFailsAuthenticationEndsTheLaneWhenItsTurnComes) {
  auto m = make();
  auto item = frame_item(MergeSource::relay(), 0);
  std::get<MergeItem::Frame>(item.value).body[0] ^= 1;
  // An ordered frame is kept sealed until its counter is next, so `accept` takes the altered body
  // and the error appears when `hand_out` opens it. Video opens in `accept` and fails there
  // instead.
  ASSERT_TRUE(m.accept(std::move(item)));
  auto r = m.hand_out();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), crypto::open_error_text(crypto::OpenError::Authentication));
}

TEST_F(OrderedCoreTest, DirectFramesBeyondTheHoldLimitAreDroppedAndComeFromTheRelay) {
  auto m = make(lanes::LaneClass::Bulk);
  // Nine 1 MiB frames run ahead on the direct path: eight fit in 8 MiB.
  const std::size_t mib = 1 << 20;
  // A plaintext of 1 MiB less 24 bytes seals to exactly 1 MiB, so frames 1 to 8 fill the limit of
  // 8,388,608 bytes to the last byte. Frame 9 is dropped, but `accept` still succeeds: the relay
  // will bring it.
  for (std::uint64_t c = 1; c <= 9; ++c) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c, mib - 24)));
  EXPECT_EQ(m.held_bytes(), 8 * mib);
  // The relay brings everything in turn, the consumer taking frames as they come.
  std::vector<std::pair<int, LaneSource>> want, got;
  for (std::uint64_t c = 0; c <= 9; ++c) {
    // Relay frame 0 is taken although the hold is already full, so the limit binds direct frames
    // alone. Were it refused, nothing held could ever come out. Draining after it yields 0 to 8 at
    // once; the relay's 1 to 8 are then late copies.
    auto r = m.accept(frame_item(MergeSource::relay(), c, mib - 24));
    ASSERT_TRUE(r) << r.error().chain_text();
    // Frame 0 never had a direct copy and the one of 9 was dropped, so these two come from the
    // relay and the eight between them from the direct path.
    want.emplace_back(static_cast<int>(c), c == 0 || c == 9 ? R : D);
    for (auto& g : drain(m)) got.push_back(g);
  }
  EXPECT_EQ(got, want);
}

TEST_F(OrderedCoreTest, EndsOfStreams) {
  // The relay's clean end: the lane ends once what is next in line is out.
  auto m = make();
  ASSERT_TRUE(m.accept(frame_item(MergeSource::relay(), 0)));
  for (std::uint64_t c : {1, 2, 4}) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c)));
  ASSERT_TRUE(m.accept(end_item(MergeSource::relay())));
  // The relay has ended, but 0, 1 and 2 are still to be handed out. Ending here would lose frames
  // that arrived whole.
  EXPECT_FALSE(m.ended());
  EXPECT_EQ(drain(m).size(), 3u);
  EXPECT_TRUE(m.ended()) << "frame 4 can never be next";

  // Direct ends, clean or not, change nothing; with no relay stream ever, the
  // lane ends when no more streams may come.
  auto n = make();
  // The same kind of error that ends the lane on the relay stream is ignored here, because direct
  // streams carry copies and the relay can still bring every frame.
  ASSERT_TRUE(n.accept(end_item(MergeSource::direct_path(), base::Error("io: reset"))));
  ASSERT_TRUE(n.accept(end_item(MergeSource::direct_path())));
  EXPECT_FALSE(n.ended());
  n.streams_closed();
  EXPECT_TRUE(n.ended());
}

// ---- video ----

// What a video frame depends on.
struct Dep {
  // Previous is the default of `video_item`, so a plain item is a frame that becomes undecodable
  // as soon as the one before it is missing.
  enum Kind { Key, Previous, LongTerm } kind = Previous;
  std::uint32_t long_term = 0;
};
constexpr Dep kKey{Dep::Key};
constexpr Dep kPrev{Dep::Previous};
Dep ltr(std::uint32_t id) { return {Dep::LongTerm, id}; }

// An opened video frame: the media header (with a long-term reference
// extension when asked for), then `extra` bytes.
Bytes video_plaintext(std::uint32_t id, Dep dep, std::size_t extra = 8) {
  // The base header is 24 bytes. A long-term reference adds an empty extension (2 bytes), then a
  // second one of 2 bytes plus a 4-byte id, which makes 32.
  const std::size_t header = dep.kind == Dep::LongTerm ? 24 + 2 + 2 + 4 : 24;
  // The fill also covers the header bytes that aren't set below, so a merger that began to depend
  // on one of them would read 0x5A there.
  Bytes p(header + extra, 0x5A);
  p[0] = 1;
  p[1] = dep.kind == Dep::Key ? 1 : 0;
  // The header's own length is stored in one byte. The merger rejects a value below 24 or beyond
  // the frame, which the malformed cases further down rely on.
  p[3] = static_cast<std::uint8_t>(header);
  base::store_le(p.data() + 4, id);
  if (dep.kind == Dep::LongTerm) {
    // An unknown extension first, which is passed over.
    p[24] = 9;
    p[25] = 0;
    // The id must be found behind the empty extension. If the walk stopped at the unknown one, the
    // 1023 case of the long-term test would not come out as a decodable frame.
    p[26] = 1;
    p[27] = 4;
    base::store_le(p.data() + 28, dep.long_term);
  }
  return p;
}

// No length prefix is added here, since the core takes bare bodies. The loopback test puts the
// prefix in front itself.
Bytes sealed_video(std::uint64_t c, const Bytes& plaintext) {
  crypto::SealState s{crypto::AesGcmKey(lane_key()), c};
  Bytes body = plaintext;
  EXPECT_TRUE(crypto::seal(s, body, 0));
  return body;
}

// Frame ids run 100 above the counters, so "F103" in an expectation is counter 3, and a mix-up of
// id and counter shows. `lag` is how long the stream was silent while others delivered.
MergeItem video_item(std::uint64_t c, Dep dep = kPrev, std::uint64_t arrival_us = 0, base::Duration lag = {},
                     std::size_t extra = 8) {
  return MergeItem{MergeSource::stream(c % 2 == 1, c),
                   MergeItem::Frame{sealed_video(c, video_plaintext(static_cast<std::uint32_t>(100 + c), dep, extra)),
                                    arrival_us, lag, {}}};
}

// What next_video says, in short: "F<id>", "U<id>", "L<decoded>", "S".
std::string said(const std::optional<MergeOutput>& out) {
  if (!out) return "-";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The id is read back from bytes 4 to 7 of the opened frame, where `video_plaintext`
        // stored it, so the result also shows that the right plaintext came out.
        if constexpr (std::is_same_v<T, MergeOutput::Frame>)
          return "F" + std::to_string(base::load_le<std::uint32_t>(v.plaintext.data() + 4));
        if constexpr (std::is_same_v<T, MergeOutput::Undecodable>) return "U" + std::to_string(v.frame_id);
        if constexpr (std::is_same_v<T, MergeOutput::Lost>) return "L" + std::to_string(v.decoded);
        if constexpr (std::is_same_v<T, MergeOutput::Stalled>) return "S";
        return "E";
      },
      out->value);
}

// Runs the video core on a clock that moves when a test moves it, so waits can be checked to the
// millisecond. The replay window in `make` is needed because video frames are opened in whatever
// order they arrive.
class VideoCoreTest : public ::testing::Test {
 protected:
  Merger make() {
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(io.get_executor());
    return Merger::create(io.get_executor(), lanes::LaneClass::Video, 0, std::move(rx),
                          crypto::OpenState{crypto::AesGcmKey(lane_key()), crypto::ReplayGuard::window()},
                          MergeShared::create(io.get_executor(), clock));
  }
  void accept(Merger& m, MergeItem item) {
    // A failed assertion in a helper returns from the helper alone; the test goes on, so the first
    // message in the output is the one to read.
    auto r = m.accept(std::move(item));
    ASSERT_TRUE(r) << r.error().chain_text();
  }
  // Everything next_video says now, until it has nothing.
  std::vector<std::string> drain(Merger& m) {
    // The clock stands still during the loop. It ends because a `Lost` isn't repeated until a
    // further wait has passed, and `Stalled` is said once for a gap.
    std::vector<std::string> out;
    while (auto o = m.next_video(clock.now())) out.push_back(said(o));
    return out;
  }
  // The time is counted from `start`, not from now: `at_ms(179)` followed by `at_ms(180)` moves
  // the clock by one millisecond.
  void at_ms(int ms) { clock.advance(start + std::chrono::milliseconds(ms) - clock.now()); }
  using Said = std::vector<std::string>;

  asio::io_context io;
  base::ManualClock clock;
  // Initialised from `clock`, so it must stay declared after it.
  const base::TimePoint start = clock.now();
};

TEST_F(VideoCoreTest, AMissingFrameIsReportedLostThenSkippedForAKeyframe) {
  base::testing::LogCapture log("debug");
  auto m = make();
  accept(m, video_item(0, kKey));
  for (std::uint64_t c : {1, 3}) accept(m, video_item(c));
  EXPECT_EQ(drain(m), (Said{"F100", "F101"}));
  // Counter 2 is missing since time 0. With the initial round trip of 100 ms, 1.5 × 100 + 30 =
  // 180, which is above the floor of 60.
  EXPECT_EQ(m.next_wake_up(), start + 180ms) << "60 ms or 1.5 round trips and 30 ms";
  at_ms(179);
  EXPECT_EQ(drain(m), Said{});
  at_ms(180);
  // The number is the id of the last frame handed out as decodable, 101 for counter 1, and not the
  // id of the missing frame.
  EXPECT_EQ(drain(m), Said{"L101"});
  EXPECT_EQ(m.next_wake_up(), start + 380ms) << "then 100 ms or 2 round trips";
  at_ms(380);
  EXPECT_EQ(drain(m), Said{"L101"});
  // A held keyframe ends the wait at once, with no time passing. Counter 2 is given up, 3 was
  // predicted from it and comes out undecodable, and 4 needs nothing before it.
  accept(m, video_item(4, kKey));
  EXPECT_EQ(drain(m), (Said{"U103", "F104"}));
  EXPECT_EQ(m.next_wake_up(), std::nullopt);
  EXPECT_EQ(m.held_bytes(), 0u);
  EXPECT_EQ(log.lines_with("video: a frame isn't coming").size(), 2u);
  EXPECT_EQ(log.lines_with("video: not waiting for missing frames").size(), 1u);
}

// The first wait is 1.5 round trips plus 30 ms, kept within 60 and 800 ms; later ones are two
// round trips, kept within 100 and 1000. At 10 ms that gives 45, raised to 60, and 20, raised to
// 100; at 1000 ms, 1530 is cut to 800 and 2000 to 1000.
TEST_F(VideoCoreTest, TheWaitsFollowTheRoundTripWithinBounds) {
  struct Case {
    std::uint32_t rtt_ms;
    int first, later;  // the waits before the first Lost and between the next ones
  };
  // With the longer round trips the gap passes one second during the second wait (630 + 800 = 1430
  // ms), so a `Stalled` turns up that this test isn't about.
  auto without_stalled = [](Said said) {
    std::erase(said, "S");
    return said;
  };
  for (const Case c : {Case{100, 180, 200}, Case{10, 60, 100}, Case{400, 630, 800}, Case{1000, 800, 1000}}) {
    auto m = make();
    m.set_rtt_ms(c.rtt_ms);
    // Counter 0 never came, so a gap can exist before the first frame is handed out. With nothing
    // decoded yet, the `Lost` carries 0.
    accept(m, video_item(1));
    EXPECT_EQ(drain(m), Said{}) << c.rtt_ms;
    clock.advance(std::chrono::milliseconds(c.first - 1));
    EXPECT_EQ(drain(m), Said{}) << c.rtt_ms;
    clock.advance(1ms);
    EXPECT_EQ(drain(m), Said{"L0"}) << c.rtt_ms;
    clock.advance(std::chrono::milliseconds(c.later - 1));
    EXPECT_EQ(without_stalled(drain(m)), Said{}) << c.rtt_ms;
    clock.advance(1ms);
    EXPECT_EQ(without_stalled(drain(m)), Said{"L0"}) << c.rtt_ms;
  }
}

TEST_F(VideoCoreTest, AGapIsReportedStalledOnce) {
  auto m = make();
  accept(m, video_item(0, kKey));
  accept(m, video_item(2));
  EXPECT_EQ(drain(m), Said{"F100"});
  Said all;
  // Jumping straight to each wake-up tests `next_wake_up` against `next_video`: a wake-up that
  // came late for the one-second mark would stamp the `Stalled` with another time than 1000.
  while (auto wake = m.next_wake_up()) {
    if (*wake > start + 3s) break;
    clock.advance(*wake - clock.now());
    for (auto& s : drain(m)) all.push_back(s + "@" + std::to_string((clock.now() - start) / 1ms));
  }
  // Lost every 200 ms after the first 180, and one Stalled at one second.
  Said want;
  for (int t = 180; t <= 3000; t += 200) {
    // Stalled falls between the waits ending at 980 and 1180 ms and doesn't shift them: the next
    // Lost is still 200 ms after the last one.
    if (t == 1180) want.push_back("S@1000");
    want.push_back("L100@" + std::to_string(t));
  }
  EXPECT_EQ(all, want);

  // The gap ends as 64 frames behind it are skipped (none decodable); a
  // later gap is a gap of its own, with its own waits and its own Stalled.
  for (std::uint64_t c = 3; c <= 66; ++c) accept(m, video_item(c));
  // Frame 2 was held already, so 65 frames come out, each undecodable because the chain back to
  // the missing 1 is broken. The next expected counter is then 67.
  EXPECT_EQ(drain(m).size(), 65u);
  accept(m, video_item(68));
  const auto gap = clock.now();
  EXPECT_EQ(drain(m), Said{});
  EXPECT_EQ(m.next_wake_up(), gap + 180ms);
  clock.advance(1s);
  // One jump of a second spans several waits but gives a single Lost, as the next wait counts from
  // this report. It still names 100, since nothing decodable has come out since.
  EXPECT_EQ(drain(m), (Said{"L100", "S"}));
}

TEST_F(VideoCoreTest, TooMuchHeldBehindAGapIsSkippedAtOnce) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::size_t extra;
  };
  for (const Case c : {Case{"64 frames", 64, 8}, Case{"over 32 MiB", 2, 16 * 1024 * 1024}}) {
    auto m = make();
    // One frame fewer than the case asks for: 63 frames, or about 16 MiB, are within the bounds
    // and the merger keeps waiting.
    for (std::uint64_t i = 1; i < c.frames; ++i) accept(m, video_item(i, kPrev, 0, {}, c.extra));
    EXPECT_EQ(drain(m), Said{}) << c.name << ": still waiting";
    // The 64th frame exceeds `kVideoHoldFrames` (63). In the other case two frames of 16 MiB plus
    // a 24-byte header each pass 32 MiB by 48 bytes.
    accept(m, video_item(c.frames, kPrev, 0, {}, c.extra));
    const auto out = drain(m);
    ASSERT_EQ(out.size(), c.frames) << c.name;
    EXPECT_EQ(out.front(), "U101") << c.name << ": frame 1 depends on the missing 0";
    EXPECT_EQ(m.held_bytes(), 0u) << c.name;
  }
}

TEST_F(VideoCoreTest, ALongTermReferenceIsDecodableWhileAmongTheLast1024Frames) {
  // The ring keeps 1024 ids. With 1023 frames after it, id 100 is the oldest one still there; the
  // 1024th overwrites it, and the reference can't be resolved any more.
  for (const auto& [others, want] : {std::pair{1023, "F"}, std::pair{1024, "U"}}) {
    auto m = make();
    // Frame 0 has id 100; the others are keyframes.
    accept(m, video_item(0, kKey));
    for (int i = 1; i <= others; ++i) accept(m, video_item(i, kKey));
    EXPECT_EQ(drain(m).size(), static_cast<std::size_t>(others + 1));
    // Its counter is next, so no gap is involved: whether it comes out as F or U depends on the
    // remembered ids alone.
    accept(m, video_item(others + 1, ltr(100)));
    const auto out = drain(m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 1), want) << others << " frames after it";
  }
}

TEST_F(VideoCoreTest, StalledFramesAreCounted) {
  auto m = make();
  accept(m, video_item(0, kKey));
  accept(m, video_item(3, kKey));
  accept(m, video_item(2, kPrev, 0, 20ms));  // silent 20 ms while 3 came: stalled
  accept(m, video_item(1, kPrev, 0, 10ms));  // within 15 ms: not
  // Four frames were taken in and one was stalled. `take` also resets the counts, so the second
  // check below starts from zero.
  EXPECT_EQ(m.stats()->take(), (MergeStats::Counts{4, 1}));
  EXPECT_EQ(drain(m), (Said{"F100", "F101", "F102", "F103"}));

  // Skipped past, 5 comes late: counted stalled, once; a replay of 6 is not counted.
  accept(m, video_item(6, kKey));
  // Frames 4 and 5 are missing, but 6 is a keyframe and is handed out without a wait, which moves
  // the next counter to 7.
  EXPECT_EQ(drain(m), (Said{"F106"}));
  accept(m, video_item(5, kPrev));
  accept(m, video_item(6, kKey));
  // The two frames are 6 and 5. Frame 5 counts as stalled despite its zero lag because its turn
  // had passed, and for the same reason it isn't handed out.
  EXPECT_EQ(m.stats()->take(), (MergeStats::Counts{2, 1}));
  EXPECT_EQ(drain(m), Said{});
}

// Video bodies are opened and their headers read in `accept`, so malformed and forged frames end
// the lane there, without waiting for their turn.
TEST_F(VideoCoreTest, FramesThatEndTheLaneAndFramesDroppedSilently) {
  struct Case {
    const char* name;
    Bytes plaintext;
    const char* error;  // none: dropped
  };
  Bytes audio = video_plaintext(1, kKey);
  audio[0] = 3;
  Bytes short_header = video_plaintext(1, kKey);
  short_header[3] = 23;
  Bytes long_header = video_plaintext(1, kKey);
  // The frame is 32 bytes long and the header claims 33, one byte past the end.
  long_header[3] = static_cast<std::uint8_t>(long_header.size() + 1);
  const Case cases[] = {
      {"not video", audio, "unexpected packet on the video stream"},
      {"a header below 24 bytes", short_header, "unexpected packet on the video stream"},
      {"a header beyond the frame", long_header, "unexpected packet on the video stream"},
      {"three bytes", Bytes{1, 1, 0}, "unexpected packet on the video stream"},
  };
  for (const auto& c : cases) {
    auto m = make();
    auto r = m.accept(
        MergeItem{MergeSource::stream(false, 0), MergeItem::Frame{sealed_video(0, c.plaintext), 0, {}, {}}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
  }
  auto m = make();
  auto forged = video_item(0, kKey);
  std::get<MergeItem::Frame>(forged.value).body[0] ^= 1;
  auto r = m.accept(std::move(forged));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), crypto::open_error_text(crypto::OpenError::Authentication));
  auto short_body = m.accept(MergeItem{MergeSource::stream(false, 0), MergeItem::Frame{Bytes(23), 0, {}, {}}});
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().message(), "a session frame is too short");

  // Copies, and counters more than 128 behind the newest, are dropped.
  auto n = make();
  accept(n, video_item(200, kKey));
  accept(n, video_item(200, kKey));
  // 200 − 71 = 129, one more than the window of 128. Both this frame and the copy above are
  // accepted without error but left out of the count.
  accept(n, video_item(71, kKey));
  EXPECT_EQ(n.stats()->take(), (MergeStats::Counts{1, 0}));
}

TEST_F(VideoCoreTest, TimestampsNeverGoBack) {
  auto m = make();
  // The hand-outs happen at 10 ms, later than both arrivals. That moment becomes the lower bound
  // for the second frame, so it gets max(7,000, 10,000).
  at_ms(10);
  accept(m, video_item(0, kKey, 5'000));
  accept(m, video_item(1, kPrev, 7'000));
  auto first = m.next_video(clock.now());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<MergeOutput::Frame>(first->value).timestamp_us, 5'000u);
  auto second = m.next_video(clock.now());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<MergeOutput::Frame>(second->value).timestamp_us, 10'000u)
      << "the later of its arrival and the previous hand-out";
}

// The session's video task waits for its merger beside the round-trip
// watch. When the watch wins at the moment the merger's own wait ends, the
// frame the merger would hand out stays held for the next call: lost there,
// every frame predicted from it could no longer be decoded.
TEST_F(VideoCoreTest, ACallerThatGivesUpInASelectLosesNoFrame) {
  for (const bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "the other branch wakes first" : "the merger's wait ends first");
    // `streams_tx` stays in scope for the whole round, so more streams remain possible; no reader
    // is running here, and without it nothing would keep the lane open.
    auto [streams_tx, streams_rx] = base::unbounded_channel<IncomingLane>(io.get_executor());
    auto m = Merger::create(io.get_executor(), lanes::LaneClass::Video, 0, std::move(streams_rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key()), crypto::ReplayGuard::window()},
                            MergeShared::create(io.get_executor(), clock));
    accept(m, video_item(0, kKey));
    accept(m, video_item(2));  // 1 is missing: the merger waits 180 ms for it
    base::Notifier other(io.get_executor(), 1);
    Said got;
    auto consumer = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
      for (;;) {
        std::vector<base::Awaitable<std::string>> branches;
        // The branch lambdas take references as parameters instead of capturing. The closure is a
        // temporary that is gone after this statement, while its coroutine lives on and would be
        // left with dangling captures.
        branches.push_back([](base::Notifier& n) -> base::Awaitable<std::string> {
          co_await base::wait_for(n);
          co_return "other";
        }(other));
        branches.push_back([](Merger& merger) -> base::Awaitable<std::string> {
          auto out = co_await merger.next_frame();
          co_return out ? said(std::move(*out)) : out.error().chain_text();
        }(m));
        got.push_back((co_await base::select(std::move(branches))).value);
      }
    });
    // An io_context that ran out of work stays stopped, and `poll` then returns at once; `restart`
    // clears that before each further poll.
    io.restart();
    io.poll();
    ASSERT_EQ(got, Said{"F100"});
    // Frame 1 arrives; the merger's wait and the other branch end together.
    accept(m, video_item(1));
    if (other_first) other.try_send(boost::system::error_code{});
    clock.advance(180ms);
    if (!other_first) other.try_send(boost::system::error_code{});
    io.restart();
    io.poll();
    // How often the other branch won isn't checked, only that the merger's frames are complete and
    // in order afterwards.
    std::erase(got, "other");
    EXPECT_EQ(got, (Said{"F100", "F101", "F102"}));
    // The consumer refers to `got`, `other` and `m`, which belong to this round; cancelling and
    // polling lets it finish before they go.
    consumer.cancel();
    io.restart();
    io.poll();
  }
}

TEST(VideoActivity, LagIsHowLongOtherStreamsDeliveredWhileOneWasSilent) {
  VideoActivity a;
  const base::TimePoint t0{};
  EXPECT_EQ(a.note_activity(1, t0), 0ms);
  EXPECT_EQ(a.note_activity(2, t0 + 5ms), 0ms);
  EXPECT_EQ(a.note_activity(2, t0 + 10ms), 0ms) << "nothing else came since its own last data";
  // Stream 1 was last heard at 0 ms and the first delivery by another stream after that was at 5
  // ms, so 25 − 5 = 20, not the 25 ms it was silent.
  EXPECT_EQ(a.note_activity(1, t0 + 25ms), 20ms) << "stream 2 delivered from 5 ms on";
  EXPECT_EQ(a.note_activity(1, t0 + 30ms), 20ms) << "the lag only grows";
  // The oldest is the smallest of the streams' latest times: 10 ms for stream 2 against 30 for
  // stream 1. A stream that is done must be forgotten, or it would hold this value back.
  EXPECT_EQ(a.oldest(), t0 + 10ms);
  a.forget(2);
  EXPECT_EQ(a.oldest(), t0 + 30ms);
}

TEST(ReadBudget, ReservationsWaitInOrderAndCancelledOnesHoldNothing) {
  asio::io_context io;
  auto budget = ReadBudget::create(io.get_executor(), 100);
  std::vector<ReadLease> leases;
  std::vector<std::string> order;
  auto take = [&](std::string name, std::uint64_t n) {
    return base::spawn(io.get_executor(), [&, name, n]() -> base::Awaitable<void> {
      // The lease moves into `leases` and outlives its task, so the bytes stay taken until the
      // vector is cleared.
      leases.push_back(co_await budget->reserve(n));
      order.push_back(name);
    });
  };
  auto a = take("a", 60);
  auto b = take("b", 60);  // waits for a
  // 40 bytes are free and 10 would fit, but letting small requests pass could keep a large one
  // waiting without end.
  auto c = take("c", 10);  // fits, but waits behind b
  auto d = take("d", 30);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(budget->available(), 40u);
  b.cancel();  // leaving the head of the line lets c and d through
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  // Once b has left, 40 − 10 − 30 = 0: both remaining reservations are granted in their order.
  EXPECT_EQ(budget->available(), 0u);
  leases.clear();
  EXPECT_EQ(budget->available(), 100u);
}

// ---- the whole merger over loopback QUIC ----

struct Wire {
  // The connections are declared after the peers, so they are destroyed before the endpoints they
  // run on.
  Peer a, b;
  quic::Connection out, in;
};

asio::awaitable<bool> connect(asio::any_io_executor ex, Wire& w) {
  w.a = Peer::make(ex);
  w.b = Peer::make(ex);
  w.b.serve();
  const auto dial = w.a.dial_config(w.b.cert.fingerprint);
  // Dialling and accepting run side by side, as the handshake needs both ends at work. `serve` has
  // to come first, and the fingerprint ties the dialler to the certificate of `b`.
  auto [c, s] = co_await (w.a.endpoint->connect(w.b.address, dial) && accept_one(*w.b.endpoint));
  if (!c || !s) co_return false;
  w.out = std::move(*c);
  w.in = std::move(*s);
  co_return true;
}

// Opens a stream carrying `bytes`, and the peer's end of it.
asio::awaitable<std::pair<quic::SendStream, quic::RecvStream>> stream_with(Wire& w, const Bytes& bytes) {
  auto out = co_await w.out.open_uni();
  EXPECT_TRUE(out);
  // The write has to come before the accept: opening a QUIC stream sends nothing by itself, so the
  // peer learns of it with the first data.
  EXPECT_TRUE(co_await out->write(bytes));
  auto in = co_await w.in.accept_uni();
  EXPECT_TRUE(in);
  // The sending half goes back unfinished, which leaves it to the test whether and when the stream
  // ends cleanly or is reset.
  co_return std::pair{std::move(*out), std::move(*in)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MergedStream, RelayAndDirectStreamsMergeInOrderUntilTheRelayEnds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    auto m = Merger::create(ex, lanes::LaneClass::Control, 0, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key())}, MergeShared::create(ex));
    // The direct copies of 1 and 2 come first; the relay brings 0, 1, 2, 3.
    const Bytes direct_bytes = concat({sealed_frame(1, 5, 1), sealed_frame(2, 5, 2)});
    auto direct = co_await stream_with(*w, direct_bytes);
    tx.try_send(IncomingLane(std::move(direct.second), D));
    const Bytes relay_bytes =
        concat({sealed_frame(0, 5, 0), sealed_frame(1, 5, 1), sealed_frame(2, 5, 2), sealed_frame(3, 5, 3)});
    auto relay = co_await stream_with(*w, relay_bytes);
    co_await sleep(50ms);  // the direct copies are read first
    tx.try_send(IncomingLane(std::move(relay.second), R));
    // The lane ends with the relay stream, so without this the loop below would wait for ever
    // after frame 3. The direct stream is left unfinished and `tx` open: neither holds up the end.
    relay.first.finish();
    std::vector<int> got;
    for (;;) {
      auto out = co_await m.next_frame();
      CO_ASSERT_OK(out);
      if (std::holds_alternative<MergeOutput::End>(out->value)) break;
      const auto& f = std::get<MergeOutput::Frame>(out->value);
      // Each frame is five copies of its counter, so a prefix left in place or bytes of a
      // neighbouring frame would show. Which path won isn't checked.
      EXPECT_EQ(f.plaintext, Bytes(5, f.plaintext.front()));
      got.push_back(f.plaintext.front());
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  });
}

TEST(MergedStream, ASecondRelayStreamEndsTheLane) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    auto m = Merger::create(ex, lanes::LaneClass::Control, 0, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key())}, MergeShared::create(ex));
    const Bytes frame = sealed_frame(0, 5);
    auto first = co_await stream_with(*w, frame);
    auto second = co_await stream_with(*w, frame);
    tx.try_send(IncomingLane(std::move(first.second), R));
    tx.try_send(IncomingLane(std::move(second.second), R));
    // Frame 0 of the first stream may come out before the second stream is taken in, so the loop
    // passes over frames until the error comes.
    for (;;) {
      auto r = co_await m.next_frame();
      if (!r) {
        EXPECT_EQ(r.error().message(), "the relay opened Control twice");
        break;
      }
    }
    // The lane stays ended: a caller that lost the error in a select learns it again.
    auto again = co_await m.next_frame();
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().message(), "the relay opened Control twice");
  });
}

TEST(MergedStream, VideoFramesOnStreamsOfTheirOwnComeOutInOrder) {
  // This clock is never advanced, so however long the real connection takes, no wait runs out and
  // no `Lost` or `Stalled` can slip into the result.
  base::ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    auto m = Merger::create(ex, lanes::LaneClass::Video, 2, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key()), crypto::ReplayGuard::window()},
                            MergeShared::create(ex, clock));
    std::vector<quic::SendStream> senders;
    for (std::uint64_t c : {2, 0, 1}) {
      const Bytes body = sealed_video(c, video_plaintext(static_cast<std::uint32_t>(100 + c), c == 0 ? kKey : kPrev));
      Bytes frame(4 + body.size());
      // The prefix counts the sealed body, with the 24 bytes that sealing adds, and not the
      // plaintext.
      base::store_le(frame.data(), static_cast<std::uint32_t>(body.size()));
      std::copy(body.begin(), body.end(), frame.begin() + 4);
      auto s = co_await stream_with(*w, frame);
      s.first.finish();
      senders.push_back(std::move(s.first));
      tx.try_send(IncomingLane(std::move(s.second), c == 1 ? D : R));
    }
    // Dropping the sender closes the channel behind the three queued streams. With that, and with
    // the readers' ends, the merger can report `End`.
    tx = {};  // no more streams
    std::vector<std::string> got;
    for (;;) {
      auto out = co_await m.next_frame();
      CO_ASSERT_OK(out);
      if (std::holds_alternative<MergeOutput::End>(out->value)) break;
      got.push_back(said(*out));
      if (auto* f = std::get_if<MergeOutput::Frame>(&out->value)) {
        // Byte 4 is the low byte of the frame id; 101 is counter 1, the one frame sent as direct.
        EXPECT_EQ(f->source, f->plaintext[4] == 101 ? D : R);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"F100", "F101", "F102"}));
    EXPECT_EQ(m.stats()->take().frames, 3u);
  });
}

TEST(MergedStream, ReadersAnnouncingFullFramesStayWithinTheSessionBudget) {
  for (auto lane_class : {lanes::LaneClass::Control, lanes::LaneClass::Video}) {
    run([lane_class](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto w = std::make_unique<Wire>();
      CO_ASSERT(co_await connect(ex, *w));
      auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
      // A third of the session's budget each: video streams announcing 32 MiB.
      const std::uint64_t budget = lanes::lane_budget(lane_class);
      MergeShared shared{ReadBudget::create(ex, 3 * budget)};
      // The guard follows the merge mode: ordered lanes open counters strictly in turn, video
      // opens them as they come.
      const auto guard =
          lane_class == lanes::LaneClass::Video ? crypto::ReplayGuard::window() : crypto::ReplayGuard::strict();
      auto m = Merger::create(ex, lane_class, 0, std::move(rx), crypto::OpenState{crypto::AesGcmKey(lane_key()), guard},
                              shared);
      // Five streams each announce the largest frame of their lane and send 10 bytes.
      Bytes announce(4 + 10, 0);
      base::store_le(announce.data(), static_cast<std::uint32_t>(budget));
      std::vector<quic::SendStream> senders;
      for (int i = 0; i < 5; ++i) {
        auto s = co_await stream_with(*w, announce);
        senders.push_back(std::move(s.first));
        // Sent as direct because a second relay stream would end the Control lane before the
        // budget could fill.
        tx.try_send(IncomingLane(std::move(s.second), D));
      }
      // The merger starts the readers as it waits for frames.
      auto waiting = base::spawn(ex, [&]() -> base::Awaitable<void> { (void)co_await m.next_frame(); });
      // The announcements cross a real connection: their time varies.
      EXPECT_TRUE(co_await until([&] { return shared.budget->available() == 0; }))
          << "three readers hold the whole budget, two wait: " << shared.budget->available() << " left";
      // Ending the streams frees it all.
      for (auto& s : senders) s.reset(0);
      // The budget is whole again once the three holders have given theirs back and the two
      // waiting readers keep nothing either, even if they were granted a reservation in between.
      EXPECT_TRUE(co_await until([&] { return shared.budget->available() == 3 * budget; }))
          << shared.budget->available() << " of " << 3 * budget;
    });
  }
}

}  // namespace
}  // namespace quillet::link::merge
