// The host's receive side of a session, driven through the lanes' mergers
// and the datagram queues: what becomes an event, what is skipped, what ends
// the session, and what the datagrams feed.
#include "quillet/link/host/session_loop.hpp"

#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::host {
namespace {

namespace asio = boost::asio;
using proto::ControllerMsg;
using proto::InputEvent;
using quic::test::run;

crypto::AesGcmKey lane_key(std::uint8_t seed) { return crypto::AesGcmKey(crypto::testing::key_from_seed(seed)); }
// Each lane and datagram kind has its own seed, so bytes sealed for one don't open on another. The
// sealing and opening ends in Session must name the same seed.
constexpr std::uint8_t kControlSeed = 1, kBulkSeed = 2, kDatagramSeed = 3, kAudioSeed = 4;
constexpr std::uint64_t kLoopSession = 77;

// Puts a four-byte little-endian length, which doesn't count itself, before the raw bytes: {0xA0}
// becomes 01 00 00 00 A0. It lets the tests feed frames that ControllerMsg can't encode.
Bytes cbor_frame(std::initializer_list<std::uint8_t> cbor) {
  Bytes f(4);
  base::store_le(f.data(), static_cast<std::uint32_t>(cbor.size()));
  for (std::uint8_t b : cbor) f.push_back(b);
  return f;
}

// The time is the sender's, in microseconds: the late-input test takes 1'000'000 to 1'100'000 as
// 0.1 s.
ControllerMsg input(std::uint64_t t, std::vector<InputEvent> events) {
  return {ControllerMsg::Input{t, std::move(events)}};
}
InputEvent key_down(std::string code) { return {InputEvent::Key{std::move(code), true}}; }

// Records what the rate control is told; it accepts every loss.
struct Feedback : flow::FlowFeedback {
  // One line of text for each call, in order, so a test checks the arguments and the sequence in
  // one comparison.
  std::vector<std::string> calls;
  void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived) override {
    calls.push_back(fmt::format("ack {} {} {}", stream, seq, arrived));
  }
  void reset_history(bool) override {}
  bool on_lost(std::uint8_t stream, std::uint32_t decoded) override {
    calls.push_back(fmt::format("lost {} {}", stream, decoded));
    // Accepting lets on_control_datagram go on to abandon the frames after the decoded one; a
    // false would leave them in flight.
    return true;
  }
  void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) override {
    calls.push_back(fmt::format("report {} {} {}", stream, frames, stalled));
  }
};

// A session's receive side with its lanes fed directly into the mergers:
// frames as the direct path's copies (which may run ahead), the lane's end
// as the relay stream's.
struct Session {
  // Builds both halves of each channel, gives the loop's half to `s` and keeps the other in the
  // members below. The clock is held by pointer, so it must outlive the session. Feedback stays
  // null unless a test sets it.
  explicit Session(asio::any_io_executor ex, base::Clock& clock = base::system_clock()) {
    // Makes a lane whose merger expects counters from 0, which matches the seal states below that
    // also start at 0.
    auto lane = [&](lanes::LaneClass c, std::uint8_t k, proto::LaneKind kind) {
      auto [tx, rx] = base::unbounded_channel<lanes::IncomingLane>(ex);
      streams.push_back(std::move(tx));  // kept: the lane ends by its relay stream's end
      return ControllerLane{merge::Merger::create(ex, c, 0, std::move(rx), crypto::OpenState{lane_key(k)},
                                                  merge::MergeShared::create(ex, clock)),
                            kind};
    };
    s.control.emplace(lane(lanes::LaneClass::Control, kControlSeed, proto::LaneKind::control()));
    s.bulk.emplace(lane(lanes::LaneClass::Bulk, kBulkSeed, proto::LaneKind::bulk()));
    auto [dtx, drx] = base::channel<lanes::ControlDatagram>(ex, 64);
    auto [atx, arx] = base::channel<Bytes>(ex, 16);
    datagrams = std::move(dtx);
    audio = std::move(atx);
    s.control_datagrams = std::move(drx);
    s.audio_datagrams = std::move(arx);
    s.control_open = crypto::OpenState{lane_key(kDatagramSeed), crypto::ReplayGuard::window()};
    s.audio_open = crypto::OpenState{lane_key(kAudioSeed), crypto::ReplayGuard::window()};
    auto [ctx, crx] = base::oneshot<Confirmed>(ex);
    s.confirmed.emplace(std::move(ctx));
    confirmed.emplace(std::move(crx));
    auto [cetx, cerx] = base::channel<HostEvent>(ex, kControlEvents);
    auto [betx, berx] = base::channel<HostEvent>(ex, kBulkEvents);
    s.control_events = std::move(cetx);
    s.bulk_events = std::move(betx);
    control_events = std::move(cerx);
    bulk_events = std::move(berx);
    auto [etx, erx] = base::channel<EchoSample>(ex, kEchoSamples);
    s.echoes = std::move(etx);
    echoes = std::move(erx);
    auto [otx, orx] = base::channel<proto::DirectOffer>(ex, kDirectOffers);
    s.dispatch.offers = std::move(otx);
    offers = std::move(orx);
    s.dispatch.session_id = kLoopSession;
    s.dispatch.clock = &clock;
    // Shared with the test, which can still read it after `s` has moved into the task. Default
    // member initialisers run before this body, so last_heard and mic already exist.
    s.dispatch.last_heard = last_heard;
    s.dispatch.input_clock = std::make_shared<SharedInputClock>(clock.now());
    // Captures this, so the Session must stay where it is and outlive the loop, even when `s`
    // itself is moved away.
    s.pong = [this](std::uint64_t t) { pongs.push_back(t); };
    for (auto& f : s.in_flight) f = std::make_shared<InFlightFrames>();
    s.mic = mic;
  }

  // Seals the frame, drops its four-byte prefix and hands the body to the merger as the direct
  // path would. A failed ASSERT returns from this helper alone; the test that called it runs on.
  void lane_frame(std::optional<ControllerLane>& lane, crypto::SealState& seal, Bytes frame) {
    ASSERT_TRUE(crypto::seal_frame(seal, frame));
    Bytes body(frame.begin() + 4, frame.end());
    auto accepted = lane->merger.accept({merge::MergeSource::direct_path(), merge::MergeItem::Frame{std::move(body), 0, {}, {}}});
    ASSERT_TRUE(accepted) << accepted.error().chain_text();
  }
  void control(Bytes frame) { lane_frame(s.control, control_seal, std::move(frame)); }
  void control(const ControllerMsg& m) { control(m.encode_frame()); }
  void bulk(const ControllerMsg& m) { lane_frame(s.bulk, bulk_seal, m.encode_frame()); }
  void end(std::optional<ControllerLane>& lane) {
    ASSERT_TRUE(lane->merger.accept({merge::MergeSource::relay(), merge::MergeItem::End{std::nullopt, false}}));
  }
  void confirm() { control(cbor_frame({0xA0})); }
  // The queue holds 64 and nothing here waits, so a full queue is a test failure. The source
  // matters for an Echo, which carries it on to the direct-path inbox.
  void datagram(const proto::ControllerDatagram& d, proto::LaneSource from = proto::LaneSource::Relay) {
    auto bytes = paths::seal_controller_datagram(datagram_sealer, d);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(datagrams.try_send({from, std::move(*bytes)}), base::TrySend::sent);
  }
  // Closes both datagram queues.
  void no_more_datagrams() {
    // Replacing the senders closes the queues, but what is already queued is still received; tests
    // rely on this when they close before the loop starts.
    datagrams = {};
    audio = {};
  }
  // Every event queued on `rx`.
  static std::vector<HostEvent> drain(base::Receiver<HostEvent>& rx) {
    // Takes what is there without suspending, so the loop gets no turn between two events.
    std::vector<HostEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  SessionStreams s;
  // Dropping one of these would close that merger's incoming lanes, so they live as long as the
  // Session.
  std::vector<base::Sender<lanes::IncomingLane>> streams;
  // Each lane's seal state carries its counter from frame to frame, so the frames are numbered in
  // the order a test feeds them.
  crypto::SealState control_seal{lane_key(kControlSeed), 0}, bulk_seal{lane_key(kBulkSeed), 0};
  paths::DatagramSealer datagram_sealer{kLoopSession, crypto::SealState{lane_key(kDatagramSeed), 0}};
  crypto::SealState audio_seal{lane_key(kAudioSeed), 0};
  base::Sender<lanes::ControlDatagram> datagrams;
  base::Sender<Bytes> audio;
  std::optional<base::OneshotReceiver<Confirmed>> confirmed;
  base::Receiver<HostEvent> control_events, bulk_events;
  base::Receiver<EchoSample> echoes;
  base::Receiver<proto::DirectOffer> offers;
  std::vector<std::uint64_t> pongs;
  std::shared_ptr<LastHeard> last_heard = std::make_shared<LastHeard>(base::TimePoint{});
  std::shared_ptr<MicPacketSlot> mic = std::make_shared<MicPacketSlot>();
};

// The loop in a task of its own, for tests that look while it runs; frames
// fed from outside don't wake a waiting merger, so these tests stop it.
struct Running {
  // Shared with the coroutine so that it survives this struct being returned and moved. Empty
  // means the loop hasn't finished.
  std::shared_ptr<std::optional<base::Result<void>>> result = std::make_shared<std::optional<base::Result<void>>>();
  base::TaskHandle task;

  // Must be awaited before the Session goes away, because the loop works on it by reference. A
  // cancel alone would leave the coroutine still unwinding.
  asio::awaitable<void> stop() {
    task.cancel();
    co_await task.wait();
  }
};
Running spawn_loop(asio::any_io_executor ex, SessionStreams& s) {
  Running r;
  r.task = base::spawn(ex, [&s, out = r.result]() -> asio::awaitable<void> {
    out->emplace(co_await session_stream_loop(s));
  });
  return r;
}

// ---- host_event_from_controller_msg ----

TEST(HostEventFromControllerMsg, LimitsAndConversions) {
  base::testing::LogCapture log("warn");
  // Below each limit and with a codec number that isn't known: the expected event has 1 fps, 100
  // kbps and the default codec.
  proto::QualitySettings low{.fps = 0, .bitrate_kbps = 50, .codec = static_cast<proto::Codec>(9)};
  // Above each limit: 250 fps comes down to 120 and 500'000 kbps to 100'000, while the known codec
  // is kept.
  proto::QualitySettings high{.fps = 250, .bitrate_kbps = 500'000, .codec = proto::Codec::AV1};
  std::vector<proto::StreamView> six;
  // Two more than a View may hold; the expected event keeps the first four in their order.
  for (std::uint8_t d = 0; d < 6; ++d) six.push_back({d, 0});
  struct Case {
    ControllerMsg msg;
    std::optional<HostEvent> event;
  };
  // A nullopt means no event at all. That goes for an oversized clipboard, for the messages
  // handled elsewhere, and for input whose events were all unknown. Input with some unknown events
  // keeps the rest in order, and SelectDisplay{2} becomes a View of that one display.
  const std::vector<Case> cases = {
      {{ControllerMsg::Settings{low}}, HostEvent{HostEvent::Settings{{.fps = 1, .bitrate_kbps = 100}}}},
      {{ControllerMsg::Settings{high}},
       HostEvent{HostEvent::Settings{{.fps = 120, .bitrate_kbps = 100'000, .codec = proto::Codec::AV1}}}},
      {{ControllerMsg::View{six}}, HostEvent{HostEvent::View{{six.begin(), six.begin() + 4}}}},
      {{ControllerMsg::SelectDisplay{2}}, HostEvent{HostEvent::View{{{2, 0}}}}},
      {{ControllerMsg::RequestKeyframe{5, 0}}, HostEvent{HostEvent::Keyframe{5, 0}}},
      {{ControllerMsg::RequestKeyframe{5, 3}}, HostEvent{HostEvent::Keyframe{5, 3}}},
      {{ControllerMsg::Clipboard{std::string(kClipboardLimit, 'x')}},
       HostEvent{HostEvent::Clipboard{std::string(kClipboardLimit, 'x')}}},
      {{ControllerMsg::Clipboard{std::string(kClipboardLimit + 1, 'x')}}, std::nullopt},
      {{ControllerMsg::Mic{true}}, HostEvent{HostEvent::Mic{true}}},
      {{ControllerMsg::Privacy{true}}, HostEvent{HostEvent::Privacy{true}}},
      {{ControllerMsg::Audio{false}}, HostEvent{HostEvent::Audio{false}}},
      {input(1, {{InputEvent::MouseButton{static_cast<proto::MouseButton>(9), true}},
                 {InputEvent::Touch{1, static_cast<proto::TouchPhase>(9), 0, 0}}}),
       std::nullopt},
      {input(1, {{InputEvent::MouseButton{static_cast<proto::MouseButton>(9), true}}, key_down("KeyA"),
                 {InputEvent::MouseButton{proto::MouseButton::Left, true}}}),
       HostEvent{HostEvent::Input{{key_down("KeyA"), {InputEvent::MouseButton{proto::MouseButton::Left, true}}}}}},
      {{ControllerMsg::Direct{}}, std::nullopt},
      {{ControllerMsg::File{}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(host_event_from_controller_msg(cases[i].msg), cases[i].event) << "case " << i;
  }
  // The text exactly at the limit must pass in silence, so one warning is expected from the two
  // clipboard cases.
  const auto warned = log.lines_with("ignoring an oversized clipboard text");
  ASSERT_EQ(warned.size(), 1u);
  // The warning names the refused size, 1'048'576 plus one.
  EXPECT_NE(warned[0].find("1048577"), std::string::npos) << warned[0];
}

// ---- the dispatch ----

TEST(ControllerDispatch, LateInputBecomesOneReleaseAllUntilInputIsOnTimeAgain) {
  base::testing::LogCapture log("warn");
  // Time moves just where the test advances it, so how late an input is doesn't depend on the
  // machine.
  base::ManualClock clock;
  ControllerDispatch d;
  d.clock = &clock;
  d.last_heard = std::make_shared<LastHeard>(base::TimePoint{});
  d.input_clock = std::make_shared<SharedInputClock>(clock.now());
  // The first input ties the sender's 1'000'000 to the clock's present time; later inputs are
  // judged against that pair.
  EXPECT_TRUE(d.dispatch(input(1'000'000, {key_down("KeyA")})));  // the reference
  // Any dispatched message counts as a sign of life, here input.
  EXPECT_EQ(d.last_heard->get(), clock.now());
  clock.advance(std::chrono::seconds(3));  // sent 0.1 s later, arrived 3 s later: late
  // Stands in for the late input, so a key that went down earlier, such as KeyA, doesn't stay held
  // when its release is dropped.
  const HostEvent release{HostEvent::Input{{{InputEvent::ReleaseAll{}}}}};
  EXPECT_EQ(d.dispatch(input(1'100'000, {key_down("KeyB")})), release);
  // The release has gone out once; the rest of the same late run yields nothing and logs nothing
  // more.
  EXPECT_EQ(d.dispatch(input(1'100'001, {key_down("KeyC")})), std::nullopt);
  EXPECT_EQ(d.dispatch(input(1'100'002, {key_down("KeyD")})), std::nullopt);
  EXPECT_EQ(log.lines_with("dropping input that arrived too late").size(), 1u);
  // On time again: delivered unchanged, and the rule is re-armed.
  EXPECT_EQ(d.dispatch(input(4'000'000, {key_down("KeyE")})), (HostEvent{HostEvent::Input{{key_down("KeyE")}}}));
  // 4'000'000 was 3 s after the reference on both clocks, so KeyE was on time. KeyF is sent a
  // microsecond later but arrives another 3 s on, which is late and gives a second release.
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(d.dispatch(input(4'000'001, {key_down("KeyF")})), release);
  EXPECT_EQ(log.lines_with("dropping input that arrived too late").size(), 2u);
}

TEST(ControllerDispatch, DirectOffersNeverWait) {
  asio::io_context io;
  // No clock, liveness record or input clock is set, so handling an offer must do without them.
  ControllerDispatch d;
  // Room for one offer, so the second finds the channel full; dispatch isn't a coroutine and can't
  // wait for space.
  auto [tx, rx] = base::channel<proto::DirectOffer>(io.get_executor(), 1);
  d.offers = std::move(tx);
  EXPECT_FALSE(d.dispatch({ControllerMsg::Direct{{.round = 1}}}));
  EXPECT_FALSE(d.dispatch({ControllerMsg::Direct{{.round = 2}}}));  // full: dropped
  EXPECT_EQ(rx.try_recv()->round, 1u);
  EXPECT_FALSE(rx.try_recv());
  // A receiver that has gone stands for a direct-path task that ended, the default sender further
  // down for a session that never had one.
  rx = {};
  EXPECT_FALSE(d.dispatch({ControllerMsg::Direct{{.round = 3}}}));  // no task: dropped
  d.offers = {};
  EXPECT_FALSE(d.dispatch({ControllerMsg::Direct{{.round = 4}}}));
}

// ---- frames in flight ----

TEST(InFlightFrames, TheOldestLeavesBeyondTheLimitAndOrderWrapsAround) {
  InFlightFrames frames;
  // The bound is inclusive, so this adds one frame more than the limit: 0 to 128, which is 129
  // frames for 128 places.
  for (std::uint32_t seq = 0; seq <= kInFlightLimit; ++seq) frames.add(seq, {});
  auto seqs = frames.sequences();
  EXPECT_EQ(seqs.size(), kInFlightLimit);
  EXPECT_EQ(seqs.front(), 1u) << "the 129th evicted the first";
  // The order goes by distance modulo 2^32: from 4'294'967'290 it is six steps to 0 and three more
  // to 3, so 3 is nine after it and not far before it.
  EXPECT_TRUE(seq_after(3, 4'294'967'290u));
  EXPECT_FALSE(seq_after(4'294'967'290u, 3));
  InFlightFrames wrapped;
  // Two frames on each side of the wrap. Abandoning after 4'294'967'295 drops 0 and 1, though they
  // are smaller numbers; acknowledging 4'294'967'294 then leaves just the last one before the
  // wrap.
  for (std::uint32_t seq : {4'294'967'294u, 4'294'967'295u, 0u, 1u}) wrapped.add(seq, {});
  EXPECT_EQ(wrapped.abandon_frames_after(4'294'967'295u), 2u);
  wrapped.acknowledge(4'294'967'294u);
  EXPECT_EQ(wrapped.sequences(), (std::deque<std::uint32_t>{4'294'967'295u}));
}

// ---- the receive loop ----

TEST(SessionStreams, MessagesOfBothLanesBecomeEventsAndNewerOnesAreSkipped) {
  base::testing::LogCapture log("debug");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session t(ex);
    // Fed before the confirmation on purpose: the bulk branch doesn't wait for the control lane's
    // first frame.
    t.bulk({ControllerMsg::Clipboard{"before the confirmation"}});
    t.confirm();
    // A well-formed message with a variant this side doesn't know must be skipped and not fail the
    // lane, so older hosts go on working with newer controllers.
    t.control(cbor_frame({0x82, 0x02, 0x80}));  // variant 2
    t.control({ControllerMsg::Mic{true}});
    t.control(cbor_frame({0x82, 0x0E, 0x80}));  // variant 14
    t.control({ControllerMsg::RequestKeyframe{7, 0}});
    t.control({ControllerMsg::File{}});  // without a file transfer: dropped
    t.control({ControllerMsg::Privacy{true}});
    // Started after the frames are in place, since feeding a merger that already waits wouldn't
    // wake it.
    auto loop = spawn_loop(ex, t.s);
    auto fired = co_await t.confirmed->recv();
    EXPECT_TRUE(fired);
    std::vector<HostEvent> events;
    // Six frames follow the confirmation, but the two unknown variants and the File yield no
    // event, which leaves three in their sending order.
    for (int i = 0; i < 3; ++i) {
      auto e = co_await t.control_events.recv();
      CO_ASSERT(e);
      events.push_back(std::move(*e));
    }
    EXPECT_EQ(events, (std::vector<HostEvent>{{HostEvent::Mic{true}}, {HostEvent::Keyframe{7, 0}}, {HostEvent::Privacy{true}}}));
    auto bulk_event = co_await t.bulk_events.recv();
    EXPECT_EQ(bulk_event, HostEvent{HostEvent::Clipboard{"before the confirmation"}});
    // Neither lane was ended, so the loop would otherwise wait for more frames for ever.
    co_await loop.stop();
  });
  EXPECT_EQ(log.lines_with("skipping a message from a newer peer").size(), 2u);
  EXPECT_EQ(log.lines_with("variant=14").size(), 1u);
}

TEST(SessionStreams, TheFirstControlFrameMustBeAConfirmation) {
  struct Case {
    const char* name;
    Bytes frame;
    bool confirms;
  };
  // What confirms is a map whose keys are integers, of definite or indefinite length; the values
  // aren't looked at. The text key and the ordinary message are valid CBOR and still refused.
  const std::vector<Case> cases = {
      {"empty map", cbor_frame({0xA0}), true},
      {"integer keys", cbor_frame({0xA2, 0x01, 0x61, 0x78, 0x02, 0x82, 0x01, 0x02}), true},
      {"indefinite map", cbor_frame({0xBF, 0x01, 0x02, 0xFF}), true},
      {"text key", cbor_frame({0xA1, 0x61, 0x61, 0x01}), false},
      {"a message", ControllerMsg{ControllerMsg::Mic{true}}.encode_frame(), false},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Session t(ex);
      t.control(c.frame);
      // Comes after each candidate frame, to show that a refused first frame also keeps the
      // messages behind it from becoming events.
      t.control({ControllerMsg::Mic{true}});
      t.end(t.s.control);
      // The task takes the streams away, but the receivers stay in `t` and can be read after it
      // ends.
      auto result = co_await session_streams_task(std::move(t.s));
      // The unfired sender is gone with the task by now, so this returns empty instead of waiting.
      auto fired = co_await t.confirmed->recv();
      EXPECT_EQ(result.has_value(), c.confirms) << c.name;
      EXPECT_EQ(fired.has_value(), c.confirms) << c.name;
      if (!c.confirms) {
        EXPECT_NE(result.error().chain_text().find("the controller's first frame isn't a handshake confirmation"),
                  std::string::npos)
            << c.name << ": " << result.error().chain_text();
        EXPECT_TRUE(Session::drain(t.control_events).empty()) << c.name;
      }
    });
  }
}

TEST(SessionStreams, WhatEndsTheLoop) {
  struct Case {
    const char* name;
    // Prepares the session before the task starts; the steps common to the cases follow after it.
    std::function<void(Session&)> feed;
    // Empty means the task must end with Ok.
    std::optional<std::string> error;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"the control lane ends unconfirmed", [](Session& t) { t.end(t.s.control); }, std::nullopt, false},
      {"a clipboard on the control lane",
       [](Session& t) {
         // Needed first: without it the clipboard would be read as the confirmation and fail with
         // another error.
         t.confirm();
         t.control({ControllerMsg::Clipboard{"x"}});
       },
       "a message on the wrong lane", true},
      {"input on the bulk lane", [](Session& t) { t.bulk(input(1, {key_down("KeyA")})); },
       "a message on the wrong lane", false},
      {"the control events' receiver gone",
       [](Session& t) {
         t.confirm();
         t.control({ControllerMsg::Mic{true}});
         // The Mic event then has nowhere to go, its send fails and the control branch ends with
         // Ok.
         t.control_events = {};
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Session t(ex);
      c.feed(t);
      // The bulk lane ending and the datagram queues closing end nothing.
      t.end(t.s.bulk);
      // With the bulk lane ended as well, three of the four branches may be parked or finished, so
      // the result has to come from the cause each case names.
      t.no_more_datagrams();
      auto result = co_await session_streams_task(std::move(t.s));
      if (c.error) {
        CO_ASSERT(!result);
        EXPECT_EQ(result.error().chain_text(), *c.error) << c.name;
      } else {
        // The streamed text is evaluated when the check fails, so error() isn't called on an Ok
        // result.
        EXPECT_TRUE(result) << c.name << ": " << result.error().chain_text();
      }
      auto fired = co_await t.confirmed->recv();
      EXPECT_EQ(fired.has_value(), c.confirmed) << c.name;
      // This returns because the task reset its sender; a sender left alive would keep the test
      // waiting here.
      auto after = co_await t.control_events.recv();
      EXPECT_FALSE(after) << c.name << ": the task released the event channels";
    });
  }
}

TEST(SessionStreams, AFullBulkChannelHoldsBackOnlyTheBulkLane) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session t(ex);
    // The bulk channel has room for two, so the branch must stop at the third and leave the fourth
    // in the merger.
    for (int i = 0; i < 4; ++i) t.bulk({ControllerMsg::Clipboard{std::to_string(i)}});
    t.confirm();
    // These come after the bulk frames, yet each must arrive while the bulk branch is stuck in its
    // send.
    for (int i = 0; i < 10; ++i) t.control({ControllerMsg::Mic{i % 2 == 0}});
    t.datagram({proto::ControllerDatagram::Ping{5}});
    // The control lane stays open until the test has looked.
    auto loop = spawn_loop(ex, t.s);
    for (int i = 0; i < 10; ++i) {
      auto e = co_await t.control_events.recv();
      CO_ASSERT(e);
    }
    while (t.pongs.empty()) co_await base::system_clock().sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(t.pongs, std::vector<std::uint64_t>{5});
    // Two fill the channel; the third is taken from the lane and waits.
    while (t.s.bulk->merger.next_counter() < 3) co_await base::system_clock().sleep_for(std::chrono::milliseconds(1));
    // The third event is still held by the suspended branch, so the queue itself has two.
    EXPECT_EQ(Session::drain(t.bulk_events).size(), 2u);
    // An empty result shows that the loop is still running with the bulk lane held back.
    EXPECT_FALSE(*loop.result);
    co_await loop.stop();
  });
}

TEST(SessionStreams, ControlDatagramsFeedClockPongsRateControlAndInFlightFrames) {
  base::testing::LogCapture log("debug");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session t(ex);
    auto feedback = std::make_shared<Feedback>();
    t.s.feedback = feedback;
    // Second owners of the records, to look at them directly after the loop has changed them.
    auto frames0 = t.s.in_flight[0];
    auto frames1 = t.s.in_flight[1];
    for (std::uint32_t seq = 8; seq <= 14; ++seq) frames0->add(seq, {});
    // Stream 1 runs across the wrap, with two frames before it and two after.
    for (std::uint32_t seq : {4'294'967'290u, 4'294'967'295u, 2u, 3u}) frames1->add(seq, {});
    using D = proto::ControllerDatagram;
    t.datagram({D::Ping{42}});
    // The decoded frame comes first, then the stream: 10 is the last good one on stream 0, so 11
    // to 14 are abandoned.
    t.datagram({D::Lost{10, 0}});
    // An acknowledgement covers the frames before it too: 9 also takes 8, and 10 stays.
    t.datagram({D::Ack{9, 1000, 0}});
    // On stream 1, frame 2 comes after both large numbers, so those two leave with it and 3
    // remains.
    t.datagram({D::Ack{2, 1001, 1}});
    t.datagram({D::Echo{99}}, proto::LaneSource::Direct);
    t.datagram({D::Report{{30, 2}, 1}});
    // Stream 4 is the first beyond the four, and none of these may reach the feedback or index the
    // array.
    for (const D& beyond : {D{D::Ack{1, 1, 4}}, D{D::Lost{1, 4}}, D{D::Report{{1, 1}, 4}}}) t.datagram(beyond);
    // Too short to open, so it is dropped and the loop goes on to the next datagram.
    Bytes shortened(8, 0);
    CO_ASSERT(t.datagrams.try_send({proto::LaneSource::Relay, shortened}) == base::TrySend::sent);
    t.datagram({D::Ping{43}});  // the last: everything before it was handled
    t.no_more_datagrams();
    t.confirm();
    t.end(t.s.bulk);
    auto loop = spawn_loop(ex, t.s);
    auto echo = co_await t.echoes.recv();
    CO_ASSERT(echo);
    EXPECT_EQ(echo->path, proto::LaneSource::Direct);
    EXPECT_EQ(echo->t, 99u);
    while (t.pongs.size() < 2) co_await base::system_clock().sleep_for(std::chrono::milliseconds(1));
    co_await loop.stop();
    EXPECT_EQ(t.pongs, (std::vector<std::uint64_t>{42, 43}));
    // Four calls for the seven feedback datagrams sent, in arrival order: the three for stream 4
    // left no trace.
    EXPECT_EQ(feedback->calls,
              (std::vector<std::string>{"lost 0 10", "ack 0 9 1000", "ack 1 2 1001", "report 1 30 2"}));
    EXPECT_EQ(frames0->sequences(), (std::deque<std::uint32_t>{10})) << "11 to 14 abandoned, 8 and 9 acknowledged";
    EXPECT_EQ(frames1->sequences(), (std::deque<std::uint32_t>{3})) << "2 acknowledges across the wrap";
  });
  const auto lost = log.lines_with("the controller lost a frame, recovering");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("abandoned=4"), std::string::npos) << lost[0];
}

// Builds a 24-byte header and `opus` bytes of payload. The filler is the low byte of the sequence
// number, so packets differ throughout, and the test reads the number back at offset 4.
Bytes audio_datagram(std::uint32_t seq, std::size_t opus, std::uint8_t flags = 0) {
  Bytes p(24 + opus, static_cast<std::uint8_t>(seq));
  p[0] = 3;
  p[1] = flags;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le(p.data() + 16, std::uint64_t{1000} * seq);
  return p;
}

TEST(SessionStreams, AudioDatagramsReachTheMicrophoneWithTheirRepeatsOnce) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session t(ex);
    auto [mic_tx, mic_rx] = base::channel<Bytes>(ex, kMicQueue);
    // Without a sender in the slot the packets would have no queue to arrive in.
    t.mic->set(std::move(mic_tx));
    // Carried from packet to packet, so a later payload holds the earlier packets again beside its
    // own.
    paths::AudioHistory history;
    std::vector<Bytes> datagrams;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
      auto payload = paths::pack_audio_payload(history, audio_datagram(seq, 100));
      CO_ASSERT(payload);
      auto sealed = paths::seal_audio_datagram(t.audio_seal, kLoopSession, *payload);
      CO_ASSERT_OK(sealed);
      datagrams.push_back(std::move(*sealed));
    }
    // The second is lost; the third brings it. A forged one is ignored.
    Bytes forged = datagrams[0];
    // One changed bit makes the open fail, so the loop drops the datagram before it touches the
    // audio state.
    forged.back() ^= 1;
    // The second datagram is packed and sealed but left out, so packet 2 can come just from the
    // repeat inside the third.
    for (const Bytes* d : {&datagrams[0], &forged, &datagrams[2]}) CO_ASSERT(t.audio.try_send(*d) == base::TrySend::sent);
    t.no_more_datagrams();
    // Read before the loop starts, while it still has its initial value.
    const auto heard_before = t.last_heard->get();
    t.confirm();
    t.end(t.s.bulk);
    auto loop = spawn_loop(ex, t.s);
    std::vector<std::uint32_t> seqs;
    while (seqs.size() < 3) {
      auto p = co_await mic_rx.recv();
      CO_ASSERT(p);
      seqs.push_back(base::load_le<std::uint32_t>(p->data() + 4));
    }
    // Two good datagrams give three packets, the recovered one in its place between the others.
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_NE(t.last_heard->get(), heard_before);
    co_await loop.stop();
    // The third datagram repeats packet 1 as well, which was already delivered and must not come a
    // second time.
    EXPECT_FALSE(mic_rx.try_recv());
  });
}

}  // namespace
}  // namespace quillet::link::host
