// The receive loop's handlers and the loop itself over fed lanes and
// datagram sources, with a recording console and the host's end of a
// loopback connection reading what the controller sends back.
#include "quillet/link/controller/recv_loop.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/controller/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

using namespace testing;
using merge::MergeOutput;
using proto::HostMsg;
using proto::Problem;
using CD = proto::ControllerDatagram;
using HD = proto::HostDatagram;
using Json = nlohmann::json;

// Runs `body` with a fixture whose clock is `clock`.
template <class F>
void with_fixture(base::Clock& clock, F body, bool with_direct = false) {
  // The fixture lives in this coroutine's frame, so `body` may hold references to it across its
  // own awaits. A `co_return` in `body` leaves only `body`, and the close below still runs.
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto f = co_await make_session_fixture(ex, clock, with_direct);
    CO_ASSERT(f);
    co_await body(*f);
    co_await f->close();
  });
}

// Keeps the packets it is given as they are, buffers and all.
struct BufferConsole final : console::ConsoleChannel {
  std::vector<Bytes> packets;
  bool send_media(Bytes packet) override {
    // Moving hands over the allocation, so a test can compare `data()` with the pointer it noted
    // before the send.
    packets.push_back(std::move(packet));
    return true;
  }
  bool send_event(console::SessionEvent) override { return true; }
};

// A success gives the empty text, so comparing with a non-empty message also fails when the call
// unexpectedly succeeded.
std::string error_text(const base::Result<void>& r) { return r ? "" : r.error().chain_text(); }

// Runs one message per case through a new handler and compares the event at the console's end with
// the expected JSON. Cases with no event must still succeed and still count as a sign of life.
TEST(ReceiveHandlers, HostMessagesBecomeTheirEvents) {
  proto::HostHello hello;
  hello.hostname = "desk";
  // The event is expected to say 4, not 9: the stream count is capped before the page sees it.
  hello.max_streams = 9;
  // The unnamed codec 7 must vanish from the list while the order of the other two stays: `h264`,
  // `av1`.
  hello.codecs = {proto::Codec::H264, proto::Codec{7}, proto::Codec::AV1};
  // A platform number without a name is expected to come out as `linux`, unlike the mic and
  // privacy states below, which keep their number.
  hello.platform = proto::Platform{9};
  // Codec 5 has no name either, but here the number itself must reach the page, since it describes
  // what the encoder runs rather than what may be chosen.
  proto::EncoderInfo encoder{proto::Codec{5}, "x264", false, 1920, 1080, 2};
  struct Case {
    const char* name;
    HostMsg msg;
    std::optional<Json> event;  // none: nothing reaches the console
  };
  // An empty shown list is filled with the current display: current 0 gives `[0]` in the hello,
  // and current 2 gives `[2]` in the displays event.
  const Case cases[] = {
      {"hello, adjusted", HostMsg{HostMsg::Hello{hello}},
       Json{{"type", "hello"}, {"hostname", "desk"}, {"os", ""}, {"version", ""}, {"displays", Json::array()},
            {"current", 0}, {"shown", {0}}, {"maxStreams", 4}, {"codecs", {"h264", "av1"}}, {"platform", "linux"},
            {"touch", false}, {"actions", Json::array()}}},
      {"displays without a shown list", HostMsg{HostMsg::Displays{{}, 2, {}}},
       Json{{"type", "displays"}, {"displays", Json::array()}, {"current", 2}, {"shown", {2}}}},
      {"an encoder's codec as received", HostMsg{HostMsg::Encoder{encoder}},
       Json{{"type", "encoder"}, {"stream", 2}, {"codec", 5}, {"name", "x264"}, {"hardware", false},
            {"width", 1920}, {"height", 1080}}},
      {"a notice with its detail", HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::CaptureFailed{"gone"}}}},
       Json{{"type", "notice"}, {"notice", {{"kind", "captureFailed"}, {"detail", "gone"}}}}},
      {"a notice with its flags",
       HostMsg{HostMsg::Notice{proto::Notice{proto::Notice::MissingPermissions{true, false}}}},
       Json{{"type", "notice"}, {"notice", {{"kind", "missingPermissions"}, {"screen", true}, {"input", false}}}}},
      {"a newer host's notice", HostMsg{HostMsg::Notice{std::nullopt}}, std::nullopt},
      {"mic with a detail", HostMsg{HostMsg::Mic{proto::MicState::Failed, "no device"}},
       Json{{"type", "mic"}, {"state", "failed"}, {"detail", "no device"}}},
      {"a mic state this version doesn't know", HostMsg{HostMsg::Mic{proto::MicState{42}, std::nullopt}},
       Json{{"type", "mic"}, {"state", 42}, {"detail", nullptr}}},
      {"a privacy state this version doesn't know", HostMsg{HostMsg::Privacy{proto::PrivacyState{42}, "x"}},
       Json{{"type", "privacy"}, {"state", 42}, {"detail", "x"}}},
      {"privacy on", HostMsg{HostMsg::Privacy{proto::PrivacyState::On, std::nullopt}},
       Json{{"type", "privacy"}, {"state", "on"}, {"detail", nullptr}}},
      {"clipboard text without a local clipboard", HostMsg{HostMsg::Clipboard{"copied"}},
       Json{{"type", "clipboard"}, {"text", "copied"}}},
      {"a file message of a newer host", HostMsg{HostMsg::File{std::nullopt}}, std::nullopt},
  };
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A new capture for each case keeps the count of log lines below from including an earlier
      // case's lines.
      base::testing::LogCapture logs("debug");
      ReceiveHandlers handle(f.parts, f.ctx);
      // The fixture's console is shared by the cases and its events pile up, so each case is
      // judged by the growth since this count.
      const auto before = f.console->events().size();
      // Without a step per case, `last_heard` could equal the clock through the message of the
      // case before.
      clock.advance(std::chrono::seconds(1));
      EXPECT_TRUE(handle.host_msg(c.msg));
      auto events = f.console->events();
      if (c.event) {
        EXPECT_EQ(events.size(), before + 1);
        // The check above doesn't stop the test, so this guards `back()` against an empty list or
        // another case's event.
        if (events.size() == before + 1) {
          EXPECT_EQ(events.back(), *c.event);
        }
      } else {
        EXPECT_EQ(events.size(), before);
      }
      std::lock_guard lock(f.ctx.stats->mutex);
      EXPECT_EQ(f.ctx.stats->last_heard, clock.now()) << "every message tells that the host is alive";
      // The `std::string` makes this a comparison of text; two `const char*` would be compared by
      // address.
      if (c.name == std::string("a newer host's notice")) {
        EXPECT_EQ(logs.lines_with("skipping a notice from a newer host").size(), 1u);
      }
    }
    co_return;
  });
}

// Follows one cursor through its states: visibility alone, a reference to a shape that hasn't
// come, an image that can't be right, then the real image. The steps build on each other, because
// the handler remembers the reference it was last given.
TEST(ReceiveHandlers, CursorsReachTheConsoleAsCursorPackets) {
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    ReceiveHandlers handle(f.parts, f.ctx);
    // Visibility 0, 1, 2 and 3 in the flags.
    for (auto [visibility, flags] : {std::pair{0u, 0x00}, {1u, 0x01}, {2u, 0x09}, {3u, 0x01}}) {
      // With no shape given, only the visibility decides the flags in byte 1. The value 3 is
      // expected to give the same flags as 1, so an unknown visibility doesn't hide the cursor.
      EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::Cursor{proto::CursorVisibility{visibility}, std::nullopt}}));
      EXPECT_EQ(f.console->media().back().at(1), flags) << visibility;
    }
    const proto::CursorRef five{5, 7};
    // The handler must remember this reference: the image that arrives later completes it without
    // a second cursor message.
    EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::Cursor{proto::CursorVisibility::Visible, five}}));
    EXPECT_EQ(f.console->media().back().size(), proto::kMediaHeaderSize) << "the shape has not come yet";
    // A forged size whose byte count overflows 32 bits, with a short buffer.
    const auto count = f.console->media().size();
    // At four bytes a pixel this size needs 65535 * 65535 * 4 = 17,179,344,900 bytes, and four are
    // given. The image is ignored rather than treated as an error, so the call succeeds and no
    // packet goes out.
    EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::CursorImage{five, proto::CursorShape{65535, 65535, 0, 0, Bytes(4)}}}));
    EXPECT_EQ(f.console->media().size(), count);
    // 4 * 3 pixels of four bytes make the 48 bytes given, so this image is accepted. It belongs to
    // the cursor already shown, so a packet goes out at once, with flag 0x02 now set beside 0x01
    // and the pixels after the header.
    EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::CursorImage{five, proto::CursorShape{4, 3, 0, 0, Bytes(48, 7)}}}));
    EXPECT_EQ(f.console->media().back().at(1), 0x03);
    EXPECT_EQ(f.console->media().back().size(), proto::kMediaHeaderSize + 48);
    // A refused cursor packet ends the session.
    f.console->refuse(true);
    EXPECT_EQ(error_text(handle.host_msg(HostMsg{HostMsg::Cursor{proto::CursorVisibility::Visible, five}})),
              "the console was closed");
    co_return;
  });
}

// Records what is put on it and reports no local change, so what it holds at the end came from the
// handler.
struct FakeClipboard final : console::ClipboardAccess {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> clips;
  std::optional<console::LocalChange> poll() override { return std::nullopt; }
  void put_text(std::string text) override { texts.push_back(std::move(text)); }
  void put_files(const files::PeerOffer& offer) override {
    // An offer without a files object isn't recorded, so a clip number in the list also shows that
    // the offer came with its source.
    if (offer.files) clips.push_back(offer.clip);
  }
};

struct RecordingFileSink final : files::FileMsgSink {
  std::vector<proto::FileMsg> sent;
  // Accepts each message, so the file code never sees a full or closed queue here.
  bool try_send(proto::FileMsg msg) override {
    sent.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
};

// The three cases give three different outcomes: the text goes to the page, goes to the clipboard,
// or goes nowhere. Sync turned off doesn't fall back to the page.
TEST(ReceiveHandlers, HostClipboardTextGoesToTheLocalClipboardOnlyWhileSyncIsOn) {
  struct Case {
    const char* name;
    bool handle;
    bool sync;
    bool event;
    bool put;
  };
  for (const auto& c : {Case{"no local clipboard: the page shows it", false, false, true, false},
                        Case{"sync on", true, true, false, true}, Case{"sync off: dropped", true, false, false, false}}) {
    base::ManualClock clock;
    with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
      // Made even for the case that doesn't install it, so the same check can show that nothing
      // was put there.
      auto clipboard = std::make_shared<FakeClipboard>();
      if (c.handle) {
        f.parts.clipboard = clipboard;
        // The clipboard and its sync flag are installed together, before the handler is made; the
        // first case leaves both as the fixture has them.
        f.parts.clipboard_sync = std::make_shared<std::atomic<bool>>(c.sync);
      }
      ReceiveHandlers handle(f.parts, f.ctx);
      EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::Clipboard{"copied"}}));
      EXPECT_EQ(f.console->events().size(), c.event ? 1u : 0u) << c.name;
      EXPECT_EQ(clipboard->texts, c.put ? std::vector<std::string>{"copied"} : std::vector<std::string>{}) << c.name;
      co_return;
    });
  }
}

// The offer is kept in `remote_offer` in each case, whatever the clipboard does with it. The cases
// differ in who learns of it and in whether the handler itself sends `Ready`.
TEST(ReceiveHandlers, HostFileOffersAreKeptShownOrPutAndConfirmed) {
  struct Case {
    const char* name;
    bool handle;
    bool sync;
    bool event;
    bool put;
  };
  const proto::FileEntry item{{"a.txt"}, proto::FileKind::File, 3};
  for (const auto& c : {Case{"no local clipboard: the page shows it", false, false, true, false},
                        Case{"sync on", true, true, false, true}, Case{"sync off", true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sink = std::make_shared<RecordingFileSink>();
      files::FilesParts parts;
      parts.runtime = ex;
      // Blocking work shares the fixture's executor, so the test needs no further threads.
      parts.blocking = ex;
      parts.sink = sink;
      f.ctx.files = files::Files::create(std::move(parts));
      f.parts.remote_offer = std::make_shared<RemoteOffer>();
      auto clipboard = std::make_shared<FakeClipboard>();
      if (c.handle) {
        f.parts.clipboard = clipboard;
        f.parts.clipboard_sync = std::make_shared<std::atomic<bool>>(c.sync);
      }
      ReceiveHandlers handle(f.parts, f.ctx);
      // The same entry is offered twice on purpose: one copy is expected both in the kept offer
      // and in the page's event.
      EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::File{proto::FileMsg{proto::FileMsg::Offer{4, {item, item}}}}}));
      {
        // The block releases the lock before the rest of the test, which calls the handler again.
        std::lock_guard lock(f.parts.remote_offer->mutex);
        CO_ASSERT(f.parts.remote_offer->offer.has_value());
        EXPECT_EQ(f.parts.remote_offer->offer->clip, 4u);
        EXPECT_EQ(*f.parts.remote_offer->offer->items, std::vector<proto::FileEntry>{item});
      }
      const auto events = f.console->events();
      if (c.event) {
        // Has to stop the test here, since the lines below index the first event.
        CO_ASSERT(events.size() == 1u);
        EXPECT_EQ(events[0]["type"], "clipboardFiles");
        EXPECT_EQ(events[0]["clip"], 4);
        EXPECT_EQ(events[0]["items"].size(), 1u);
      } else {
        EXPECT_TRUE(events.empty());
      }
      // With sync off neither the clipboard nor the page gets the offer, yet `Ready` for clip 4 is
      // still sent to the host.
      EXPECT_EQ(clipboard->clips, c.put ? std::vector<std::uint32_t>{4} : std::vector<std::uint32_t>{});
      // Put on the clipboard, the files are confirmed from there.
      EXPECT_EQ(sink->sent, c.put ? std::vector<proto::FileMsg>{}
                                  : std::vector<proto::FileMsg>{proto::FileMsg{proto::FileMsg::Ready{4}}});

      // The host's text replaces our files there: they are no longer awaited.
      f.ctx.files->offer_entries(nullptr, {item});
      // This is the first offer made from our side, so it gets number 1, independent of the host's
      // clip 4.
      EXPECT_EQ(f.ctx.files->awaiting_ready(), 1u);
      EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::Clipboard{"text"}}));
      // Holds in all three cases, so the wait is dropped even where the text itself is not put on
      // a local clipboard.
      EXPECT_EQ(f.ctx.files->awaiting_ready(), std::nullopt);
      f.ctx.files->close();
    });
  }
}

// Nothing takes offers while the handler runs, so the channel fills up. The call must then drop
// the offer and still succeed, because waiting for room would hold up the messages behind it.
TEST(ReceiveHandlers, DirectOffersNeverWait) {
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    ReceiveHandlers handle(f.parts, f.ctx);
    for (std::uint32_t i = 0; i < 5; ++i) {
      proto::DirectOffer offer;
      // The round number marks each offer, so the check below can tell which ones were kept: the
      // oldest four, not the newest.
      offer.round = i;
      EXPECT_TRUE(handle.host_msg(HostMsg{HostMsg::Direct{offer}}));
    }
    std::vector<std::uint32_t> taken;
    while (auto o = f.offers.try_recv()) taken.push_back(o->round);
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 1, 2, 3})) << "the fifth met a full channel";
    co_return;
  });
}

// Malformed packets come first and good frames after, on one fixture. The exact totals near the
// end therefore also prove that the refused packets were not counted.
TEST(ReceiveHandlers, VideoFramesAreCheckedCountedAndHandedOnUncopied) {
  struct Bad {
    const char* name;
    Bytes packet;
    std::uint8_t lane;
    std::string error;
  };
  // Both helpers take the packet by value and return the altered copy, so each case starts from a
  // well-formed packet and differs in one place.
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  auto cut = [](Bytes p, std::size_t size) {
    p.resize(size);
    return p;
  };
  // As the cases use them, byte 0 is the packet's kind and byte 3 the length of its header. A
  // packet cut to 20 bytes still states its full header length, which must be noticed before
  // anything is read past the end. The last packet is well-formed and fails only because its
  // stream isn't its lane.
  const Bad bad[] = {
      {"three bytes", Bytes{1, 0, 0}, 0, "bad video packet header"},
      {"a cursor packet", with(video_packet(1, 0), 0, 2), 0, "bad video packet header"},
      {"a header of 23 bytes", with(video_packet(1, 0), 3, 23), 0, "bad video packet header"},
      {"a header longer than the packet", cut(video_packet(1, 0), 20), 0, "bad video packet header"},
      {"stream 1 on lane 0", video_packet(1, 1), 0, "a video packet of stream 1 came on stream 0"},
  };
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    for (const auto& c : bad) {
      ReceiveHandlers handle(f.parts, f.ctx);
      // The lane number comes from the case, while the stream is read from the packet itself; the
      // handler has to compare the two.
      EXPECT_EQ(error_text(handle.lane_item(LaneItem{c.lane, FromHost{FromHost::Video{c.packet, 1, false}}})), c.error)
          << c.name;
    }
    EXPECT_TRUE(f.console->media().empty());

    ReceiveHandlers handle(f.parts, f.ctx);
    // The console gets the merger's own buffer.
    auto seen = std::make_shared<BufferConsole>();
    // The handler already exists when the console is swapped, so this works only as long as it
    // looks up `ctx.console` at each packet.
    f.ctx.console = seen;
    Bytes frame = video_packet(1, 0, 1280, 720);
    // Noted before the move, since `frame` no longer owns the buffer afterwards.
    const auto* buffer = frame.data();
    EXPECT_TRUE(handle.lane_item(LaneItem{0, FromHost{FromHost::Video{std::move(frame), 1'000, true}}}));
    CO_ASSERT(seen->packets.size() == 1u);
    // The expected packet is built anew because the original was moved away.
    EXPECT_EQ(seen->packets[0], video_packet(1, 0, 1280, 720));
    EXPECT_EQ(seen->packets[0].data(), buffer);
    // The fixture's own console returns, as the refusal at the end is set on that one.
    f.ctx.console = f.console;
    // 130 frames of stream 2, none acknowledged: the newest 128 are kept.
    for (std::uint32_t seq = 1; seq <= 130; ++seq) {
      // The sequence number doubles as the timestamp, so a kept pair names the frame it came from.
      EXPECT_TRUE(handle.lane_item(LaneItem{2, FromHost{FromHost::Video{video_packet(seq, 2, 320, 200), seq, false}}}));
    }
    {
      std::lock_guard lock(f.ctx.stats->mutex);
      const auto& s = *f.ctx.stats;
      // One frame of stream 0 and 130 of stream 2, which add up to the 131 below. The count isn't
      // limited to the 128 kept for acknowledgement.
      EXPECT_EQ(s.stream_frames, (std::array<std::uint32_t, 4>{1, 0, 130, 0}));
      EXPECT_EQ(s.frames, 131u);
      // Each test packet is 124 bytes long, header included, whatever picture size it states.
      EXPECT_EQ(s.bytes, 131u * 124);
      EXPECT_EQ(s.width, 1280) << "only stream 0 gives the size";
      EXPECT_EQ(s.height, 720);
      EXPECT_FALSE(s.direct) << "the last frame came over the relay";
    }
    // The path is kept twice, in the stats and in this atomic. The first frame set it to direct,
    // and the relayed ones after it must have cleared it again.
    EXPECT_FALSE(f.ctx.direct->load());
    {
      std::lock_guard lock(f.ctx.acks->mutex);
      const auto& acks = f.ctx.acks->streams[2];
      EXPECT_EQ(acks.unacked.size(), 128u);
      // Of 130 frames the two oldest were pushed out to keep 128, so the front is frame 3 with its
      // timestamp 3.
      EXPECT_EQ(acks.unacked.front(), (std::pair<std::uint32_t, std::uint64_t>{3, 3}));
      EXPECT_EQ(acks.last_seq, 130u);
      // Each stream has its own list, so the overflow of stream 2 leaves the single frame of
      // stream 0 in place.
      EXPECT_EQ(f.ctx.acks->streams[0].unacked.front(), (std::pair<std::uint32_t, std::uint64_t>{1, 1'000}));
    }
    f.console->refuse(true);
    EXPECT_EQ(error_text(handle.lane_item(LaneItem{0, FromHost{FromHost::Video{video_packet(2, 0), 2, true}}})),
              "the console was closed");
    EXPECT_TRUE(f.ctx.direct->load()) << "the frame's path is noted before the console is asked";
    co_return;
  });
}

// What the mergers report takes two ways to the host: acknowledgements and losses go as datagrams,
// a keyframe request through the command queue. In both the lane's number is added as the stream.
TEST(ReceiveHandlers, MergerFeedbackGoesToTheHost) {
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    ReceiveHandlers handle(f.parts, f.ctx);
    EXPECT_TRUE(handle.lane_item(LaneItem{1, FromHost{FromHost::Ack{9, 900}}}));
    // Acknowledgements may reach the handler out of order. One behind the newest of its lane tells
    // the host nothing new, so it is skipped without an error.
    EXPECT_TRUE(handle.lane_item(LaneItem{1, FromHost{FromHost::Ack{8, 800}}})) << "older: no datagram";
    EXPECT_TRUE(handle.lane_item(LaneItem{3, FromHost{FromHost::Lost{41}}}));
    EXPECT_TRUE(handle.lane_item(LaneItem{2, FromHost{FromHost::RequestKeyframe{17}}}));
    auto got = co_await f.received(f.relay.in);
    // The exact list shows two things: the older acknowledgement was not sent, and the keyframe
    // request did not travel as a datagram.
    EXPECT_EQ(got.control, (std::vector<CD>{CD{CD::Ack{9, 900, 1}}, CD{CD::Lost{41, 3}}}));
    {
      std::lock_guard lock(f.ctx.stats->mutex);
      EXPECT_EQ(f.ctx.stats->skipped, 2u);
    }
    auto frame = f.ctx.commands->next_frame();
    CO_ASSERT(std::holds_alternative<Bytes>(frame.value));
    // The 2 is the lane the request came from; the merger's item itself carries only the 17.
    EXPECT_EQ(std::get<Bytes>(frame.value),
              (proto::ControllerMsg{proto::ControllerMsg::RequestKeyframe{17, 2}}.encode_frame()));

    // Lanes end one by one; an error item ends the session.
    EXPECT_TRUE(handle.lane_item(LaneItem{0, LaneEnded{}}));
    // One of the four lanes has ended. The count drops and the call succeeds, since the other
    // lanes can still deliver.
    EXPECT_EQ(f.parts.receiver.running_lanes, 3u);
    EXPECT_EQ(error_text(handle.lane_item(LaneItem{1, base::Error("lane broke")})), "lane broke");
    // A refused keyframe request ends the session with the queue's Problem.
    f.ctx.commands->close();
    auto refused = handle.lane_item(LaneItem{2, FromHost{FromHost::RequestKeyframe{18}}});
    CO_ASSERT(!refused);
    // The typed `Problem` has to survive inside the general error, so that the caller can tell an
    // ended session from a broken lane.
    EXPECT_EQ(Problem::from_error(refused.error()), Problem::of(Problem::Kind::SessionEnded));
    co_return;
  });
}

// Covers the timing datagrams in turn: pongs feed the smoothed round trip, datagrams that can't be
// used change nothing, and probes are echoed on the path they came by.
TEST(ReceiveHandlers, PongsMeasureTheRoundTripAndProbesAreAnsweredOnTheirPath) {
  base::ManualClock clock;
  with_fixture(
      clock,
      [&](SessionFixture& f) -> asio::awaitable<void> {
        ReceiveHandlers handle(f.parts, f.ctx);
        // Moves the clock well past the 10 and 20 ms taken off below, as the subtraction is
        // unsigned and would wrap.
        clock.advance(std::chrono::seconds(5));
        auto pong_after = [&](std::uint64_t ms) {
          // A pong brings back a send time. Dating it `ms` before the present makes the round trip
          // exactly `ms`, because the manual clock stands still meanwhile.
          handle.control_datagram(f.host_datagram(HD{HD::Pong{base::process_micros(clock) - ms * 1000}}));
        };
        struct Expect {
          std::uint64_t ms;
          float rtt;
          std::optional<float> jitter;
        };
        // The first sample is taken as it is. Later ones weigh 0.3: 0.7 * 10 + 0.3 * 20 = 13, then
        // 0.7 * 13 + 0.3 * 20 = 15.1. Jitter needs two samples: it starts at |20 - 10| = 10, and
        // an unchanged sample brings it to 0.75 * 10 = 7.5.
        for (auto e : {Expect{10, 10.0f, std::nullopt}, Expect{20, 13.0f, 10.0f}, Expect{20, 15.1f, 7.5f}}) {
          pong_after(e.ms);
          // Taken after the pong was handled, since the handler updates the same stats.
          std::lock_guard lock(f.ctx.stats->mutex);
          const auto& s = *f.ctx.stats;
          EXPECT_FLOAT_EQ(*s.rtt_sample_ms, static_cast<float>(e.ms));
          EXPECT_FLOAT_EQ(*s.rtt_ms, e.rtt);
          EXPECT_EQ(s.jitter_ms.has_value(), e.jitter.has_value());
          if (e.jitter && s.jitter_ms) {
            EXPECT_FLOAT_EQ(*s.jitter_ms, *e.jitter);
          }
          EXPECT_EQ(s.last_heard, clock.now());
        }
        EXPECT_NEAR(f.rtt->borrow(), 15.1, 1e-4) << "the lanes' mergers hear the smoothed round trip";

        // Dropped: too long, a newer host's variant. Neither counts as heard.
        clock.advance(std::chrono::seconds(1));
        lanes::ControlDatagram long_one = f.host_datagram(HD{HD::Pong{0}});
        long_one.bytes.resize(1001);
        handle.control_datagram(std::move(long_one));
        const Bytes unknown_variant{0x82, 0x07, 0x81, 0x00};
        // Sealed with the host's key, so it opens properly and is dropped only because its content
        // can't be decoded.
        handle.control_datagram(lanes::ControlDatagram{proto::LaneSource::Relay, *f.host_sealer->seal(unknown_variant)});

        // Probes: over the relay, over the direct path, then with it gone.
        CO_ASSERT(co_await f.install_direct());
        handle.control_datagram(f.host_datagram(HD{HD::Probe{1}}));
        handle.control_datagram(f.host_datagram(HD{HD::Probe{2}}, proto::LaneSource::Direct));
        // Collecting both paths here also empties them, so the next look at the relay shows only
        // what the third probe caused.
        auto relay = co_await f.received(f.relay.in);
        auto direct = co_await f.received(f.direct.in);
        EXPECT_EQ(relay.control, (std::vector<CD>{CD{CD::Echo{1}}}));
        EXPECT_EQ(direct.control, (std::vector<CD>{CD{CD::Echo{2}}}));
        f.ctx.session->paths().clear_direct();
        // The source still says direct although that path is gone. An echo over the relay would
        // report the wrong path as working.
        handle.control_datagram(f.host_datagram(HD{HD::Probe{3}}, proto::LaneSource::Direct));
        relay = co_await f.received(f.relay.in);
        EXPECT_TRUE(relay.control.empty()) << "no answer once the direct path is gone";
        // Locked only after the last await, so the mutex isn't held while the coroutine is
        // suspended.
        std::lock_guard lock(f.ctx.stats->mutex);
        EXPECT_LT(f.ctx.stats->last_heard, clock.now()) << "neither the dropped ones nor probes count as heard";
        // Had the overlong `Pong{0}` been taken, its sample would have moved this value.
        EXPECT_FLOAT_EQ(*f.ctx.stats->rtt_ms, 15.1f);
      },
      true);
}

// Audio datagrams repeat earlier packets ahead of their newest one. The handler must pass on each
// packet once and in order, and drop datagrams it can't open without ending the session.
TEST(ReceiveHandlers, AudioIsRecoveredInOrderAndBadDatagramsAreDropped) {
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    base::testing::LogCapture logs("debug");
    ReceiveHandlers handle(f.parts, f.ctx);
    auto datagram = [&](std::vector<std::uint32_t> seqs) {
      Bytes payload;
      for (auto s : seqs) {
        Bytes p = audio_packet(s);
        std::uint8_t len[4];
        // Each packet is preceded by its length as four little-endian bytes, and the whole row is
        // sealed as one datagram.
        base::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(p.size()));
        payload.insert(payload.end(), len, len + 4);
        payload.insert(payload.end(), p.begin(), p.end());
      }
      return *paths::seal_audio_datagram(f.host.audio.seal, kSessionId, payload);
    };
    EXPECT_TRUE(handle.audio_datagram(datagram({10})));
    // Packet 10 was already delivered and is skipped. Packet 11 never came on its own and counts
    // as recovered, while 12 is the datagram's own newest packet, hence `recovered=1`.
    EXPECT_TRUE(handle.audio_datagram(datagram({10, 11, 12})));
    EXPECT_EQ(f.console->media(), (std::vector<Bytes>{audio_packet(10), audio_packet(11), audio_packet(12)}));
    EXPECT_EQ(logs.lines_with("recovered audio packets that didn't arrive on their own").size(), 1u);
    EXPECT_EQ(logs.lines_with("recovered=1").size(), 1u);
    // Both packets are known by now, so nothing is delivered and no further recovery is logged.
    EXPECT_TRUE(handle.audio_datagram(datagram({11, 12})));
    EXPECT_EQ(f.console->media().size(), 3u);
    EXPECT_EQ(logs.lines_with("recovered audio packets").size(), 1u);

    Bytes forged = datagram({13});
    // One flipped bit at the end is enough to make the opening fail.
    forged.back() ^= 1;
    EXPECT_TRUE(handle.audio_datagram(std::move(forged)));
    EXPECT_TRUE(handle.audio_datagram(Bytes(5, 0)));
    // Two unusable datagrams, but a single line in the log.
    EXPECT_EQ(logs.lines_with("dropped an audio datagram: ").size(), 1u);
    EXPECT_EQ(f.console->media().size(), 3u);
    {
      std::lock_guard lock(f.ctx.stats->mutex);
      // Only the three delivered packets count; the repeated copies and the dropped datagrams add
      // nothing.
      EXPECT_EQ(f.ctx.stats->bytes, 3 * audio_packet(10).size());
    }
    f.console->refuse(true);
    EXPECT_EQ(error_text(handle.audio_datagram(datagram({14}))), "the console was closed");
    co_return;
  });
}

// Ends the loop's sources one after the other. Video, audio and bulk may all go while the loop
// keeps running; the end of the control lane finishes it with an error.
TEST(RecvLoop, OnlyTheControlLaneEndsTheLoop) {
  base::ManualClock clock;
  with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Stays empty while the loop runs, so it tells a running loop apart from one that ended, with
    // or without an error.
    std::optional<base::Result<void>> ended;
    auto task = base::spawn(ex, [&]() -> asio::awaitable<void> { ended = co_await recv_loop(f.parts, f.ctx); });
    // The bulk lane, the datagram sources and every video lane end.
    f.bulk_feed = {};
    f.audio = {};
    f.datagrams = {};
    // Arguments of awaited calls are named first: g++ 12 destroys such
    // temporaries twice.
    for (std::uint8_t i = 0; i < 4; ++i) {
      LaneItem end{i, LaneEnded{}};
      (void)co_await f.items.send(std::move(end));
    }
    co_await sleep(20ms);
    // The pause before this gives the loop real time to react to the ended lanes; the manual clock
    // plays no part in it.
    EXPECT_FALSE(ended);
    // The Control lane still reads: a Hello reaches the console.
    auto hello = host_frame(HostMsg{HostMsg::Hello{proto::HostHello{}}});
    (void)co_await f.control_feed.send(std::move(hello));
    co_await sleep(20ms);
    // Shows that the loop is still reading, not merely that it hasn't returned.
    EXPECT_EQ(f.console->events().size(), 1u);
    f.control_feed = {};
    // Stops waiting as soon as the loop ends, after about half a second at the latest, so a loop
    // that hangs fails the check below instead of blocking the test.
    for (int i = 0; i < 100 && !ended; ++i) co_await sleep(5ms);
    CO_ASSERT(ended);
    EXPECT_EQ(error_text(*ended), "control stream ended");
  });
}

// Two violations that must end the loop rather than be skipped: a message type on a lane that
// doesn't carry it, and a video packet whose stream isn't its lane.
TEST(RecvLoop, AMessageOnTheWrongLaneOrABadVideoPacketEndsTheLoop) {
  struct Case {
    const char* name;
    bool bulk;  // else a video item on lane 0
    std::string error;
  };
  for (const auto& c : {Case{"clipboard on the control lane", false, "a message on the wrong lane"},
                        Case{"a video packet of stream 3 on lane 0", true, "a video packet of stream 3 came on stream 0"}}) {
    base::ManualClock clock;
    with_fixture(clock, [&](SessionFixture& f) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<base::Result<void>> ended;
      auto task = base::spawn(ex, [&]() -> asio::awaitable<void> { ended = co_await recv_loop(f.parts, f.ctx); });
      // With the flag false, a clipboard message goes onto the control lane. With it true, a
      // packet of stream 3 is fed in as an item of lane 0.
      if (!c.bulk) {
        auto clipboard = host_frame(HostMsg{HostMsg::Clipboard{"x"}});
        (void)co_await f.control_feed.send(std::move(clipboard));
      } else {
        LaneItem frame{0, FromHost{FromHost::Video{video_packet(1, 3), 1, false}}};
        (void)co_await f.items.send(std::move(frame));
      }
      for (int i = 0; i < 100 && !ended; ++i) co_await sleep(5ms);
      CO_ASSERT(ended);
      // Searches for the text instead of comparing the whole, so context added around the cause
      // doesn't break the test.
      EXPECT_NE(error_text(*ended).find(c.error), std::string::npos) << c.name << ": " << error_text(*ended);
    });
  }
}

}  // namespace
}  // namespace quillet::link::controller
