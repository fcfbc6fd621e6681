// A host session's receive task and media writer through the relay in
// process, the test playing the controller with its own lanes, keys and
// mergers: what the controller sends becomes events, pongs, microphone
// packets and rate-control feedback; what the host sends comes out in order,
// one stream per video frame, sound with its repeats.
#include <set>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/flow/session_flow.hpp"
#include "quillet/link/host/media_writer.hpp"
#include "quillet/link/host/session_loop.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::host {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using quic::test::Peer;  // not the status record's Peer
using proto::ControllerMsg;
using proto::HostMsg;
using proto::LaneKind;
using proto::LaneSource;
using CD = proto::ControllerDatagram;
using HD = proto::HostDatagram;

// Both sides derive from the same secrets and differ in `side` alone, so what one side seals the
// other can open. The fixed values take the place of a handshake run.
crypto::SessionKeys keys_of(crypto::HandshakeSide side) {
  crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "123-456";
  s.k1 = crypto::testing::key_from_seed(1);
  s.k2 = crypto::testing::key_from_seed(2);
  s.handshake_hash.fill(7);
  return crypto::derive_lane_keys(std::move(s));
}

// The next item of a queue, within 5 s.
template <class T>
asio::awaitable<std::optional<T>> next_of(base::Receiver<T>& queue) {
  // Two layers can be empty: the outer one when the time runs out, the inner one when the queue
  // has closed. Both come back as nullopt with a test failure noted, and the caller decides
  // whether to stop.
  auto got = co_await base::with_timeout(base::system_clock(), 5s, queue.recv());
  EXPECT_TRUE(got && *got) << "nothing came";
  co_return got && *got ? std::move(**got) : std::optional<T>();
}

// Waits up to 5 s for `done`.
template <class F>
asio::awaitable<bool> eventually(F done) {
  // 1000 rounds of 5 ms make the 5 s; a condition that already holds returns without sleeping.
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleep(5ms);
  // Asked once more, since the condition may have come true during the last sleep.
  co_return done();
}

// A pipeline's frame: prefix, 24-byte media header of kind 1 with `seq`, picture, room for the seal.
Bytes video_frame(std::uint32_t seq, std::size_t picture) {
  Bytes f;
  // Reserved up front so that appending the seal doesn't have to move a large frame.
  f.reserve(4 + 24 + picture + crypto::kSealOverhead);
  f.resize(4 + 24 + picture, static_cast<std::uint8_t>(seq));
  // The length leaves out its own four bytes: a picture of 20'000 gives 20'024.
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + picture));
  f[4] = 1;
  f[7] = 24;
  // Offset 8 is the prefix plus header offset 4. The test later reads the number at 4, because an
  // opened body has no prefix.
  base::store_le(f.data() + 8, seq);
  return f;
}

// The same 24-byte header without a length prefix, since a datagram has its own bounds; 184 bytes
// in all, with the low byte of the number as filler.
Bytes audio_packet(std::uint32_t seq) {
  Bytes p(24 + 160, static_cast<std::uint8_t>(seq));
  p[0] = 3;
  p[1] = 0;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le(p.data() + 16, std::uint64_t{seq} * 20'000);
  return p;
}

// The opened bodies of a run of sealed frames.
std::vector<Bytes> open_frames(const Bytes& stream, crypto::OpenState& open) {
  std::vector<Bytes> out;
  // Steps through by the lengths: four bytes must be left for the next prefix, or the run is over.
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const auto n = base::load_le<std::uint32_t>(stream.data() + at);
    // A body cut short ends the run without a failure, so callers check how many frames they got
    // back.
    if (at + 4 + n > stream.size()) break;
    Bytes body(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
               stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
    // Opens in place and takes the seal off the body, so its size afterwards is that of the plain
    // frame.
    EXPECT_TRUE(crypto::open_frame(open, body));
    out.push_back(std::move(body));
  }
  return out;
}

// Built outside the coroutines: g++ 12 mishandles initializer lists in one.
std::vector<ControllerMsg> control_messages() {
  // 250 fps is above the host's limit, so the event differs from the message here; the bit rate is
  // within the limits and stays.
  proto::QualitySettings settings{.fps = 250, .bitrate_kbps = 8000};
  return {
      ControllerMsg{ControllerMsg::Input{1'000, {proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}}},
      ControllerMsg{ControllerMsg::Settings{settings}},
      ControllerMsg{ControllerMsg::RequestKeyframe{9, 0}},
  };
}
std::vector<HostEvent> control_events_expected() {
  // The same settings after the limit: 250 has become 120.
  proto::QualitySettings settings{.fps = 120, .bitrate_kbps = 8000};
  return {
      HostEvent{HostEvent::Input{{proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}}},
      HostEvent{HostEvent::Settings{settings}},
      HostEvent{HostEvent::Keyframe{9, 0}},
  };
}
std::vector<HostMsg> host_control_messages() {
  return {HostMsg{HostMsg::Mic{proto::MicState::Ready, std::nullopt}},
          HostMsg{HostMsg::Privacy{proto::PrivacyState::Off, std::nullopt}}};
}

// One session through the relay: the host's receive task and media writer
// (one video stream, sound), and the controller's ends as the test holds them.
struct RelaySession {
  // Declared first and so destroyed last, after the connections, lanes and tasks that run on it.
  std::unique_ptr<tools::relay::testing::SessionFixture> fixture;
  std::optional<tools::relay::testing::SessionPair> pair;
  std::uint64_t sid = 0;
  std::optional<lanes::SessionLanes> host_lanes, ctl_lanes;
  // The states inside are moved out one by one while the receiver, the writer and the sealer are
  // set up, so each can be taken once.
  crypto::SessionKeys host_keys = keys_of(crypto::HandshakeSide::Host);
  crypto::SessionKeys ctl_keys = keys_of(crypto::HandshakeSide::Controller);
  std::shared_ptr<paths::SessionShared> session;
  // Shared, because the receive task's pong closure keeps its own reference to it.
  std::shared_ptr<paths::DatagramSealer> host_sealer;
  std::optional<paths::DatagramSealer> ctl_sealer;

  // The host's receive side, with a real rate control on a clock of its own.
  base::ManualClock flow_clock;
  // Holds on to the clock declared above it, which therefore has to be built first and destroyed
  // after it.
  std::shared_ptr<flow::SessionFlow> flow = std::make_shared<flow::SessionFlow>(flow_clock);
  // The two halves meet here: the writer adds the frames it sends, and the receive loop removes
  // those acknowledged or abandoned.
  std::shared_ptr<InFlightFrames> in_flight = std::make_shared<InFlightFrames>();
  std::optional<base::OneshotReceiver<Confirmed>> confirmed;
  base::Receiver<HostEvent> control_events, bulk_events;
  base::Receiver<Bytes> mic;
  // Filled when the task returns. A cancelled task leaves it empty, which close() doesn't report
  // as an error.
  std::shared_ptr<std::optional<base::Result<void>>> received = std::make_shared<std::optional<base::Result<void>>>();
  base::TaskHandle receiver;

  // The host's sending side.
  std::optional<queue::SendHandle> handle;
  base::Sender<Bytes> video;
  base::Sender<crypto::SharedBytes> audio;
  std::shared_ptr<std::optional<base::Result<void>>> written = std::make_shared<std::optional<base::Result<void>>>();
  base::TaskHandle writer;

  // The controller's Control and Bulk lanes.
  quic::SendStream ctl_control, ctl_bulk;

  quic::Connection& controller_connection() { return pair->controller->connection.connection; }

  // Returns false at the first step that fails, leaving the later members unset; close() checks
  // for a missing pair or fixture for that reason.
  asio::awaitable<bool> start(asio::any_io_executor ex) {
    auto started = tools::relay::testing::SessionFixture::start(ex);
    if (!started) co_return false;
    fixture = std::move(*started);
    const Bytes init{1};  // named: gcc 12 mishandles a default argument in co_await
    auto paired = co_await fixture->pair(init);
    if (!paired) co_return false;
    pair.emplace(std::move(*paired));
    sid = pair->grant.session_id;
    // The lane queues of both sides exist before the first lane is opened, so an arriving lane
    // finds its session.
    host_lanes.emplace(lanes::SessionLanes::create(pair->host_router, sid));
    ctl_lanes.emplace(lanes::SessionLanes::create(pair->controller->router, sid));
    session = paths::SessionShared::create(ex, pair->host.connection);
    host_sealer = std::make_shared<paths::DatagramSealer>(sid, std::move(host_keys.control_datagrams.seal));
    ctl_sealer.emplace(sid, std::move(ctl_keys.control_datagrams.seal));
    // The writer is started only if the receiver came up.
    co_return co_await start_receiver(ex) && co_await start_writer(ex);
  }

  // Wires a SessionStreams as in production use, with the relay's lanes in place of hand-fed
  // mergers, and starts the task before the controller opens its lanes. The lanes then reach
  // mergers that are already waiting.
  asio::awaitable<bool> start_receiver(asio::any_io_executor ex) {
    SessionStreams s;
    // One shared merge state for both lanes of this session, as the two mergers belong together.
    auto shared = merge::MergeShared::create(ex);
    s.control.emplace(ControllerLane{
        merge::Merger::create(ex, lanes::LaneClass::Control, 0, std::move(host_lanes->lane(LaneKind::control())),
                              std::move(host_keys.control.open), shared),
        LaneKind::control()});
    s.bulk.emplace(ControllerLane{
        merge::Merger::create(ex, lanes::LaneClass::Bulk, 0, std::move(host_lanes->lane(LaneKind::bulk())),
                              std::move(host_keys.bulk.open), shared),
        LaneKind::bulk()});
    s.control_datagrams = std::move(host_lanes->control_datagrams());
    s.audio_datagrams = std::move(host_lanes->audio());
    s.control_open = std::move(host_keys.control_datagrams.open);
    s.audio_open = std::move(host_keys.audio.open);
    auto [ctx, crx] = base::oneshot<Confirmed>(ex);
    s.confirmed.emplace(std::move(ctx));
    confirmed.emplace(std::move(crx));
    auto [cetx, cerx] = base::channel<HostEvent>(ex, kControlEvents);
    auto [betx, berx] = base::channel<HostEvent>(ex, kBulkEvents);
    s.control_events = std::move(cetx);
    s.bulk_events = std::move(betx);
    control_events = std::move(cerx);
    bulk_events = std::move(berx);
    s.dispatch.session_id = sid;
    s.dispatch.last_heard = std::make_shared<LastHeard>(base::system_clock().now());
    s.dispatch.input_clock = std::make_shared<SharedInputClock>(base::system_clock().now());
    // Copies both shared pointers, so the closure doesn't depend on this object while the task
    // runs.
    s.pong = [session = session, sealer = host_sealer](std::uint64_t t) { send_pong(*session, *sealer, t); };
    s.feedback = flow;
    // Just stream 0 is used. The other entries stay null, which the loop accepts as no frames to
    // trim.
    s.in_flight[0] = in_flight;
    s.mic = std::make_shared<MicPacketSlot>();
    auto [mtx, mrx] = base::channel<Bytes>(ex, kMicQueue);
    // Set before the spawn, so no microphone packet can arrive while the slot is still empty.
    s.mic->set(std::move(mtx));
    mic = std::move(mrx);
    receiver = base::spawn(ex, [s = std::move(s), out = received]() mutable -> asio::awaitable<void> {
      out->emplace(co_await session_streams_task(std::move(s)));
    });
    // The controller's lanes to the host.
    auto control = co_await lanes::open_lane(controller_connection(), sid, LaneKind::control());
    auto bulk = co_await lanes::open_lane(controller_connection(), sid, LaneKind::bulk());
    // Checked after both opens; a failed one makes start() report false, and the task already
    // running is ended by close().
    if (!control || !bulk) co_return false;
    ctl_control = std::move(*control);
    ctl_bulk = std::move(*bulk);
    co_return true;
  }

  asio::awaitable<bool> start_writer(asio::any_io_executor ex) {
    MediaWriterInputs in;
    in.session = session;
    in.session_id = sid;
    in.queue = std::make_shared<queue::SendQueue>(ex);
    // Keeps the send queue open from the test's side; close() resets it to let the writer finish.
    handle.emplace(in.queue);
    auto control = co_await lanes::open_lane(pair->host.connection, sid, LaneKind::control());
    auto bulk = co_await lanes::open_lane(pair->host.connection, sid, LaneKind::bulk());
    if (!control || !bulk) co_return false;
    in.control = {std::move(host_keys.control.seal), std::move(*control)};
    in.bulk = {std::move(host_keys.bulk.seal), std::move(*bulk)};
    auto [vtx, vrx] = base::channel<Bytes>(ex, 4);
    // The writer gets the same in-flight record as the receive loop, and the channel of four takes
    // each test's frames without waiting for it.
    in.video.push_back({std::move(vrx), std::move(host_keys.video[0].seal), in_flight});
    auto [atx, arx] = base::channel<crypto::SharedBytes>(ex, 4);
    in.audio = AudioInput{std::move(arx), std::move(host_keys.audio.seal)};
    video = std::move(vtx);
    audio = std::move(atx);
    // The inputs are moved into the closure and from there into the writer, hence the mutable
    // lambda.
    writer = base::spawn(ex, [in = std::move(in), out = written]() mutable -> asio::awaitable<void> {
      out->emplace(co_await host_media_writer(std::move(in)));
    });
    co_return true;
  }

  // The controller's side of the session.
  asio::awaitable<bool> send(quic::SendStream& lane, crypto::SealState& seal, Bytes frame) {
    // Sealing uses up the lane's next counter, so frames must be written in the order they were
    // sealed; a failure leaves the lane unwritten.
    if (!crypto::seal_frame(seal, frame)) co_return false;
    co_return static_cast<bool>(co_await lane.write(frame));
  }
  asio::awaitable<bool> send_control(const ControllerMsg& m) {
    co_return co_await send(ctl_control, ctl_keys.control.seal, m.encode_frame());
  }
  // Not a coroutine: a datagram is handed over at once, and true says it was accepted, not that it
  // arrived. Tests therefore wait for its effect.
  bool send_datagram(const CD& d) {
    auto sealed = paths::seal_controller_datagram(*ctl_sealer, d);
    return sealed && controller_connection().send_datagram(*sealed);
  }

  // Ends both tasks the way a session ends: the host's inputs close and the
  // controller finishes its lanes; cancelled only when that takes too long.
  asio::awaitable<void> close() {
    // The inputs go before the waits below, since each task ends when its own have closed.
    handle.reset();
    video = {};
    audio = {};
    // Dropping the stream finishes the Control lane, which the receive loop takes as an orderly
    // end with Ok.
    ctl_control = {};
    ctl_bulk = {};
    const std::array<base::TaskHandle*, 2> tasks{&writer, &receiver};
    for (base::TaskHandle* task : tasks) {
      // A task that hangs costs 5 s and one failure, then it is cancelled so that the rest of the
      // shutdown can still run.
      if (!co_await eventually([task] { return task->finished(); })) {
        ADD_FAILURE() << "a session task didn't end";
        task->cancel();
      }
      // Awaited after a cancel too, so no task is left using the connections closed below.
      co_await task->wait();
    }
    for (const auto& result : {*written, *received}) {
      // An error is reported here and not in the test body, so each test also checks that both
      // tasks ended with Ok.
      if (result && !*result) ADD_FAILURE() << result->error().chain_text();
    }
    if (pair) co_await pair->close();
    if (fixture) co_await fixture->close();
  }
};

// Runs `body` on a started session, which is closed afterwards however the
// body ended.
template <class Body>
void with_session(Body body) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto r = std::make_unique<RelaySession>();
    const bool started = co_await r->start(ex);
    EXPECT_TRUE(started) << "the session didn't start";
    // A failed CO_ASSERT returns from the body alone, so control comes back here and the session
    // is still closed.
    if (started) co_await body(ex, *r);
    co_await r->close();
  });
}

TEST(HostSessionThroughRelay, MessagesBecomeEventsAndTheHostsQueuesVideoAndSoundComeOut) {
  // These three stay outside the coroutine and are captured by reference; with_session returns
  // after the body is done, so they live long enough.
  const auto sent_control = control_messages();
  const auto expected_control = control_events_expected();
  const auto host_messages = host_control_messages();
  with_session([&](asio::any_io_executor ex, RelaySession& r) -> asio::awaitable<void> {

    // The controller: the confirmation, its messages, a ping and a microphone packet.
    Bytes confirmation{1, 0, 0, 0, 0xA0};
    // Must be the first frame on the Control lane, or the host fails the lane. It is a length of 1
    // followed by the empty map.
    CO_ASSERT(co_await r.send(r.ctl_control, r.ctl_keys.control.seal, confirmation));
    for (const auto& m : sent_control) CO_ASSERT(co_await r.send_control(m));
    const ControllerMsg clipboard{ControllerMsg::Clipboard{"copied"}};
    CO_ASSERT(co_await r.send(r.ctl_bulk, r.ctl_keys.bulk.seal, clipboard.encode_frame()));
    CO_ASSERT(r.send_datagram(CD{CD::Ping{5}}));
    paths::AudioHistory mic_history;
    // The history is empty, so this datagram holds packet 40 alone.
    auto mic_payload = paths::pack_audio_payload(mic_history, audio_packet(40));
    CO_ASSERT(mic_payload);
    auto mic_datagram = paths::seal_audio_datagram(r.ctl_keys.audio.seal, r.sid, *mic_payload);
    CO_ASSERT_OK(mic_datagram);
    CO_ASSERT_OK(r.controller_connection().send_datagram(*mic_datagram));

    // The host: two Control messages, one Bulk, three video frames, three sound packets.
    for (const auto& m : host_messages) CO_ASSERT(r.handle->push(proto::encode_frame(m)));
    // Despite the name this is a clipboard text, 100'000 bytes long, and it is expected on the
    // Bulk lane further down.
    const HostMsg cursor{HostMsg::Clipboard{std::string(100'000, 'c')}};
    CO_ASSERT(r.handle->push(proto::encode_frame(cursor)));
    for (std::uint32_t seq = 1; seq <= 3; ++seq) CO_ASSERT(co_await r.video.send(video_frame(seq, 20'000)));
    // Sent one after the other, so that each later datagram can repeat the ones before it.
    for (std::uint32_t seq = 1; seq <= 3; ++seq) CO_ASSERT(co_await r.audio.send(std::make_shared<const Bytes>(audio_packet(seq))));

    // At the host.
    auto confirmed = co_await base::with_timeout(base::system_clock(), 5s, std::move(*r.confirmed).recv());
    // The outer value says the wait didn't time out, the inner one that the sender fired and
    // wasn't dropped.
    EXPECT_TRUE(confirmed && *confirmed) << "the confirmation fired";
    std::vector<HostEvent> control_events;
    for (std::size_t i = 0; i < expected_control.size(); ++i) {
      auto e = co_await next_of(r.control_events);
      CO_ASSERT(e);
      control_events.push_back(std::move(*e));
    }
    // Compares with the list that has 120 fps, so the limit is checked on the way through the
    // relay too.
    EXPECT_EQ(control_events, expected_control);
    auto bulk_event = co_await next_of(r.bulk_events);
    CO_ASSERT(bulk_event);
    EXPECT_EQ(*bulk_event, (HostEvent{HostEvent::Clipboard{"copied"}}));
    auto mic = co_await next_of(r.mic);
    CO_ASSERT(mic);
    // The packet comes out byte for byte, header included, without the datagram's own framing.
    EXPECT_EQ(*mic, audio_packet(40));

    // At the controller: the pong, the host's lanes in order, one stream per frame.
    auto pong = co_await next_of(r.ctl_lanes->control_datagrams());
    CO_ASSERT(pong);
    // No direct connection is installed in this test, so the relay is the one path a pong can
    // take.
    EXPECT_EQ(pong->source, LaneSource::Relay);
    // The pong carries the time of the ping it answers, here 5.
    EXPECT_EQ(paths::open_host_datagram(r.ctl_keys.control_datagrams.open, pong->bytes), (HD{HD::Pong{5}}));
    auto shared = merge::MergeShared::create(ex);
    // The controller reads the host's lanes with mergers of its own; this moves the lane's open
    // state out of the keys, so nothing else may open Control frames afterwards.
    auto from_control = merge::Merger::create(ex, lanes::LaneClass::Control, 0,
                                              std::move(r.ctl_lanes->lane(LaneKind::control())),
                                              std::move(r.ctl_keys.control.open), shared);
    auto from_bulk = merge::Merger::create(ex, lanes::LaneClass::Bulk, 0,
                                           std::move(r.ctl_lanes->lane(LaneKind::bulk())),
                                           std::move(r.ctl_keys.bulk.open), shared);
    // Gives nullopt for a timeout, for an ended lane and for bytes that don't decode; the
    // comparison with the expected message then fails in each case.
    auto next_host_msg = [](merge::Merger& m) -> asio::awaitable<std::optional<HostMsg>> {
      auto out = co_await base::with_timeout(base::system_clock(), 5s, m.next_frame());
      if (!out) co_return std::nullopt;
      auto* f = std::get_if<merge::MergeOutput::Frame>(&out->value);
      if (f == nullptr) co_return std::nullopt;
      auto msg = HostMsg::decode(f->plaintext);
      if (!msg) co_return std::nullopt;
      co_return std::get<HostMsg>(*msg);
    };
    for (const auto& m : host_messages) EXPECT_EQ(co_await next_host_msg(from_control), m);
    // Reading it from this merger also shows that the long text didn't go out on the Control lane.
    EXPECT_EQ(co_await next_host_msg(from_bulk), cursor);
    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < 3; ++i) {
      auto lane = co_await next_of(r.ctl_lanes->lane(LaneKind::video(0)));
      CO_ASSERT(lane);
      // Waits for the stream's end and refuses more than 1'048'576 bytes, far above one frame of
      // some 20'000.
      auto whole = co_await lane->stream.read_to_end(1 << 20);  // the frame, then FIN
      CO_ASSERT_OK(whole);
      auto frames = open_frames(*whole, r.ctl_keys.video[0].open);
      // More than one frame here would mean that the writer put two pictures on one stream.
      CO_ASSERT(frames.size() == 1);
      EXPECT_EQ(frames[0].size(), 24u + 20'000u);
      seqs.push_back(base::load_le<std::uint32_t>(frames[0].data() + 4));
    }
    // Separate streams may arrive in any order, so the numbers are compared as a set.
    std::ranges::sort(seqs);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3}));
    // The third sound datagram alone brings all three packets.
    std::optional<Bytes> third;
    // Each round overwrites the one before, which leaves the last of the three datagrams; the
    // first two are never opened.
    for (int i = 0; i < 3; ++i) third = co_await next_of(r.ctl_lanes->audio());
    CO_ASSERT(third);
    auto opened = crypto::open(r.ctl_keys.audio.open, std::span(*third).subspan(paths::kDatagramHeader));
    CO_ASSERT(opened);
    paths::AudioReceiveState state;
    std::deque<Bytes> packets;
    // This state is new and has seen neither earlier packet, so 1 and 2 come out of the repeats
    // beside 3.
    EXPECT_EQ(paths::parse_audio_datagram(state, ByteView(*opened), packets), 2u);
    CO_ASSERT(packets.size() == 3);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i], audio_packet(i + 1));

    // Both inputs are still open at this point, so a task that has already finished would have
    // ended too early.
    EXPECT_FALSE(*r.received) << "the receive task runs on";
    EXPECT_FALSE(*r.written) << "the writer runs on";
  });
}

// The controller's feedback datagrams through the receive loop: an Ack trims
// the frames in flight and moves the stream's rate control, a Report cuts
// its rate, and the same Lost twice 100 ms apart starts a recovery that
// abandons the frames sent after the decoded one.
TEST(HostSessionThroughRelay, FeedbackReachesTheRateControlAndTheFramesInFlight) {
  base::testing::LogCapture log("debug");
  with_session([&](asio::any_io_executor, RelaySession& r) -> asio::awaitable<void> {
    // The same rate control that the receive loop feeds as its feedback, read here directly.
    const auto& rate = r.flow->stream(0);
    for (std::uint32_t seq = 1; seq <= 4; ++seq) {
      // Registered as the encoder would, as small frames.
      EXPECT_EQ(rate->with_state([](flow::RateState& s, base::TimePoint now) { return s.append_sent(1'000, now); }),
                seq);
      CO_ASSERT(co_await r.video.send(video_frame(seq, 20'000)));
    }
    // The writer registers frames as it handles them. An Ack sent sooner could find fewer than
    // four and make the counts below wrong.
    CO_ASSERT(co_await eventually([&] { return r.in_flight->sequences().size() == 4; }));

    // Sequence 2 at time 5'000 on stream 0; it covers frame 1 as well, so 3 and 4 remain.
    CO_ASSERT(r.send_datagram(CD{CD::Ack{2, 5'000, 0}}));
    CO_ASSERT(co_await eventually([&] { return r.in_flight->sequences().size() == 2; }));
    EXPECT_EQ(r.in_flight->sequences(), (std::deque<std::uint32_t>{3, 4}));
    EXPECT_EQ(rate->snapshot().history.size(), 2u) << "frames 1 and 2 left the rate control's flight";

    // 20 frames of which 3 stalled, on stream 0.
    CO_ASSERT(r.send_datagram(CD{CD::Report{{20, 3}, 0}}));
    CO_ASSERT(co_await eventually([&] { return rate->current() < flow::kInitialBitrate; }));
    EXPECT_EQ(rate->current(), 3700u);

    // The first notice of a loss only opens its confirmation window.
    CO_ASSERT(r.send_datagram(CD{CD::Lost{3, 0}}));
    CO_ASSERT(co_await eventually([&] { return rate->snapshot().first_loss.has_value(); }));
    EXPECT_FALSE(rate->is_recovering());
    // on_lost returned false for the first notice, so the loop left before abandoning anything.
    EXPECT_EQ(r.in_flight->sequences(), (std::deque<std::uint32_t>{3, 4}));
    // The flow clock stands still by itself. Without this step the second notice would come at the
    // same instant as the first and confirm nothing.
    r.flow_clock.advance(100ms);
    CO_ASSERT(r.send_datagram(CD{CD::Lost{3, 0}}));
    CO_ASSERT(co_await eventually([&] { return rate->is_recovering(); }));
    // A wait of its own: the recovery is set inside on_lost, and the frames are abandoned in the
    // step after it.
    CO_ASSERT(co_await eventually([&] { return r.in_flight->sequences().size() == 1; }));
    // Frame 3 was decoded and stays until it is acknowledged; 4 depended on what was lost and
    // goes.
    EXPECT_EQ(r.in_flight->sequences(), (std::deque<std::uint32_t>{3}));
    const auto recovering = log.lines_with("the controller lost a frame, recovering");
    // Two notices but one line, as the first one returned before the log call.
    CO_ASSERT(recovering.size() == 1);
    EXPECT_NE(recovering[0].find("abandoned=1"), std::string::npos) << recovering[0];
  });
}

struct DirectPair {
  // Declared before the connections, so the endpoints are destroyed after them.
  Peer a, b;
  quic::Connection host_side, controller_side;
};

// While a direct connection is installed, a Ping is answered on both paths.
TEST(HostSessionThroughRelay, APingIsAnsweredOnBothPathsWhileADirectConnectionIsInstalled) {
  with_session([&](asio::any_io_executor ex, RelaySession& r) -> asio::awaitable<void> {
    auto direct = std::make_unique<DirectPair>();
    direct->a = Peer::make(ex);
    direct->b = Peer::make(ex);
    direct->b.serve();
    const auto dial = direct->a.dial_config(direct->b.cert.fingerprint);
    // Both sides run together, since neither the connect nor the accept can finish without the
    // other.
    auto [c, s] = co_await (direct->a.endpoint->connect(direct->b.address, dial) && accept_one(*direct->b.endpoint));
    CO_ASSERT(c && s);
    // The host is the side that dials here and the controller the one that accepts.
    direct->host_side = std::move(*c);
    direct->controller_side = std::move(*s);
    // The acceptor feeds the same queues as the relay's lanes, so datagrams of both paths arrive
    // on one queue and differ by their source.
    auto acceptor = base::spawn(ex, lanes::accept_direct_lanes(direct->controller_side, r.sid, std::nullopt,
                                                               r.ctl_lanes->senders()));
    auto direct_lane = co_await lanes::open_lane(direct->host_side, r.sid, LaneKind::control());
    CO_ASSERT_OK(direct_lane);
    // From here on the session has two paths. The returned writer must keep running for the direct
    // one, so it gets a task of its own.
    auto direct_writer = base::spawn(ex, r.session->paths().install_direct(direct->host_side, std::move(*direct_lane)).run());

    Bytes confirmation{1, 0, 0, 0, 0xA0};
    CO_ASSERT(co_await r.send(r.ctl_control, r.ctl_keys.control.seal, confirmation));
    CO_ASSERT(r.send_datagram(CD{CD::Ping{11}}));
    // The two copies may come in either order; a multiset would also show it if both came by the
    // same path.
    std::multiset<LaneSource> paths_taken;
    int opened = 0;
    for (int i = 0; i < 2; ++i) {
      auto pong = co_await next_of(r.ctl_lanes->control_datagrams());
      CO_ASSERT(pong);
      paths_taken.insert(pong->source);
      // Both copies are the same sealed datagram: one opens, the other is a replay.
      if (paths::open_host_datagram(r.ctl_keys.control_datagrams.open, pong->bytes) == HD{HD::Pong{11}}) ++opened;
    }
    EXPECT_EQ(paths_taken, (std::multiset<LaneSource>{LaneSource::Relay, LaneSource::Direct}));
    // A count of 2 would mean that the window let a repeated counter through, 0 that neither copy
    // could be opened.
    EXPECT_EQ(opened, 1);

    // Taking the direct path away lets its writer finish, so the wait after it ends without a
    // cancel.
    r.session->paths().clear_direct();
    co_await direct_writer.wait();
    // The acceptor would go on waiting for further lanes. It must be gone before the pair of
    // connections is destroyed at the end of this body.
    acceptor.cancel();
    co_await acceptor.wait();
  });
}

}  // namespace
}  // namespace quillet::link::host
