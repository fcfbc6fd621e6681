// The media writer over a loopback QUIC connection standing for the relay:
// what each part puts on the wire and how the writer ends.
#include "quillet/link/host/media_writer.hpp"

#include <map>

#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/files/serve.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "quillet/base/random.hpp"

namespace quillet::link::host {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using quic::test::Peer;  // not the status record's Peer
using proto::LaneKind;

constexpr std::uint64_t kSession = 0x1122334455667788;
// Seeds for one key per lane or datagram kind. The writer seals and the test opens with the same
// seed, so a frame sealed under another lane's key would fail to open.
constexpr std::uint8_t kControlKey = 1, kBulkKey = 2, kVideoKey = 5, kAudioKey = 4;

crypto::AesGcmKey key(std::uint8_t seed) { return crypto::AesGcmKey(crypto::testing::key_from_seed(seed)); }

// Both ends of one connection: client dials and holds host, server accepts and holds controller.
// The peers stay beside their connections because they own the endpoints.
struct Loopback {
  Peer client, server;
  quic::Connection host, controller;
};

// Dials and accepts at the same time, since a handshake needs both sides to make progress. host_t
// applies to the dialling side and controller_t to the accepting one, so a test can narrow the
// windows of either alone. On false, l may hold peers but no connections.
asio::awaitable<bool> connect_pair(asio::any_io_executor ex, Loopback& l, quic::TransportConfig host_t = {},
                                   quic::TransportConfig controller_t = {}) {
  l.client = Peer::make(ex);
  l.server = Peer::make(ex);
  // Serving comes before the dial, so that the server is ready for the handshake when it arrives.
  l.server.serve(controller_t);
  const auto dial = l.client.dial_config(l.server.cert.fingerprint, host_t);
  auto [c, s] = co_await (l.client.endpoint->connect(l.server.address, dial) && accept_one(*l.server.endpoint));
  if (!c || !s) co_return false;
  l.host = std::move(*c);
  l.controller = std::move(*s);
  co_return true;
}

// The host at 192.0.2.1 and the controller at 192.0.2.2 of an in-memory
// network, `link` each way, on transport `t` both.
asio::awaitable<bool> connect_on(quic::MemoryNetwork& net, asio::any_io_executor ex,
                                 const quic::EndpointContext& context, Loopback& l, const quic::LinkDirection& link,
                                 const quic::TransportConfig& t) {
  const quic::udp::endpoint host_at{asio::ip::make_address("192.0.2.1"), 4433};
  const quic::udp::endpoint controller_at{asio::ip::make_address("192.0.2.2"), 4433};
  l.client = Peer::on(net, ex, host_at, context, *quic::make_self_signed_certificate("quillet"));
  l.server = Peer::on(net, ex, controller_at, context, *quic::make_self_signed_certificate("quillet"));
  // The link has to exist before the dial, as the handshake itself travels over it. A test can
  // call connect again later with other settings for the same two addresses to change the link
  // under a live session.
  net.connect(host_at, controller_at, link);
  l.server.serve(t);
  const auto dial = l.client.dial_config(l.server.cert.fingerprint, t);
  auto [c, s] = co_await (l.client.endpoint->connect(controller_at, dial) && accept_one(*l.server.endpoint));
  EXPECT_TRUE(c) << c.error().chain_text();
  EXPECT_TRUE(s) << s.error().chain_text();
  if (!c || !s) co_return false;
  l.host = std::move(*c);
  l.controller = std::move(*s);
  co_return true;
}

// A pipeline's frame: prefix, 24-byte media header of kind 1 with `seq`, picture, room for the seal.
Bytes video_frame(std::uint32_t seq, std::size_t picture) {
  Bytes f;
  // Reserved in advance so that the writer can seal in this buffer without it having to grow.
  f.reserve(4 + 24 + picture + crypto::kSealOverhead);
  // Header and picture are filled with the low byte of seq, so different sequences give different
  // pictures; the header bytes that matter are set afterwards.
  f.resize(4 + 24 + picture, static_cast<std::uint8_t>(seq));
  // The prefix doesn't count itself: a picture of 1000 bytes gives 1024 here in a frame of 1028.
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + picture));
  f[4] = 1;
  f[7] = 24;
  base::store_le(f.data() + 8, seq);
  return f;
}

// Has no length prefix, so kind, header length and sequence sit four bytes earlier than in
// video_frame: at 0, 3 and 4 instead of 4, 7 and 8. The 64-bit value at byte 16 fills the rest of
// the 24-byte header, and its product is taken in 64 bits.
Bytes audio_packet(std::uint32_t seq, std::size_t opus) {
  Bytes p(24 + opus, static_cast<std::uint8_t>(seq));
  p[0] = 3;
  p[1] = 0;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le(p.data() + 16, std::uint64_t{1000} * seq);
  return p;
}

// The opened bodies of a run of sealed frames.
std::vector<Bytes> open_frames(const Bytes& stream, crypto::OpenState& open) {
  // Walks the run by its length prefixes: a body of n bytes moves the position on by 4 + n. Bodies
  // are copied out, since opening works in place and the input is const. They are opened in stream
  // order with one state, which the caller keeps if more streams of the same key follow.
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const auto n = base::load_le<std::uint32_t>(stream.data() + at);
    Bytes body(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
               stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
    EXPECT_TRUE(crypto::open_frame(open, body));
    out.push_back(std::move(body));
  }
  return out;
}

// What a test keeps of a running writer. Resetting handle and replacing video and audio with empty
// senders closes the inputs, after which the writer can end with success. The task handle must be
// kept too, as dropping it cancels the writer.
struct Writer {
  std::shared_ptr<queue::SendQueue> queue;
  std::optional<queue::SendHandle> handle;
  base::Sender<Bytes> video;
  base::Sender<crypto::SharedBytes> audio;
  std::shared_ptr<InFlightFrames> in_flight = std::make_shared<InFlightFrames>();
  // Empty while the writer runs, then its outcome. It is shared because the task writes to it
  // after this struct has been moved out to the test.
  std::shared_ptr<std::optional<base::Result<void>>> result = std::make_shared<std::optional<base::Result<void>>>();
  base::TaskHandle task;
};

// The writer of one video stream and the sound over `l.host` as the relay.
asio::awaitable<std::optional<Writer>> start_writer(asio::any_io_executor ex, Loopback& l,
                                                    std::shared_ptr<paths::SessionShared> session = nullptr,
                                                    base::Clock& clock = base::system_clock()) {
  Writer w;
  w.queue = std::make_shared<queue::SendQueue>(ex);
  w.handle.emplace(w.queue);
  MediaWriterInputs in;
  // A session made here has only the relay. A test that wants a direct path, or needs the session
  // itself, passes its own, made on the same l.host.
  in.session = session ? session : paths::SessionShared::create(ex, l.host);
  in.clock = &clock;
  in.session_id = kSession;
  in.queue = w.queue;
  // Control is opened before Bulk, and tests that accept streams one by one rely on finding them
  // in that order.
  auto control = co_await lanes::open_lane(l.host, kSession, LaneKind::control());
  auto bulk = co_await lanes::open_lane(l.host, kSession, LaneKind::bulk());
  if (!control || !bulk) co_return std::nullopt;
  in.control = {crypto::SealState{key(kControlKey), 0}, std::move(*control)};
  in.bulk = {crypto::SealState{key(kBulkKey), 0}, std::move(*bulk)};
  // Holds four frames; the tests send no more than three before they begin to read, so their sends
  // don't have to wait for the network.
  auto [vtx, vrx] = base::channel<Bytes>(ex, 4);
  in.video.push_back({std::move(vrx), crypto::SealState{key(kVideoKey), 0}, w.in_flight});
  auto [atx, arx] = base::channel<crypto::SharedBytes>(ex, 4);
  in.audio = AudioInput{std::move(arx), crypto::SealState{key(kAudioKey), 0}};
  w.video = std::move(vtx);
  w.audio = std::move(atx);
  // The closure takes the inputs with it, so nothing in the task refers to this function's locals
  // once it has returned. It is mutable so that they can be moved on into the writer.
  w.task = base::spawn(ex, [in = std::move(in), out = w.result]() mutable -> asio::awaitable<void> {
    out->emplace(co_await host_media_writer(std::move(in)));
  });
  co_return std::move(w);
}

TEST(HostMediaWriter, QueuesVideoAndSoundReachTheRelayThenTheWriterEnds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto l = std::make_unique<Loopback>();
    CO_ASSERT(co_await connect_pair(ex, *l));
    auto started = co_await start_writer(ex, *l);
    CO_ASSERT(started);
    Writer& w = *started;
    for (std::string_view text : {"first", "second"}) {
      proto::HostFrame f{proto::QueueKind::Plain, 0, LaneKind::control(), {}};
      f.frame.resize(4 + text.size());
      // The prefix counts the text alone: 5 for "first", in a frame of 9 bytes.
      base::store_le(f.frame.data(), static_cast<std::uint32_t>(text.size()));
      std::ranges::copy(text, f.frame.begin() + 4);
      CO_ASSERT(w.handle->push(std::move(f)));
    }
    // The sequence passes its largest value and wraps to 0, which must neither stop the writer nor
    // change the order in which it records frames.
    for (std::uint32_t seq : {4'294'967'295u, 0u, 1u}) {
      Bytes frame = video_frame(seq, 1000);
      const auto* buffer = frame.data();
      CO_ASSERT(co_await w.video.send(std::move(frame)));
      (void)buffer;
    }
    for (std::uint32_t seq = 1; seq <= 3; ++seq) CO_ASSERT(co_await w.audio.send(std::make_shared<const Bytes>(audio_packet(seq, 200))));
    // With its senders gone each input closes, but what was already queued is still sent. The
    // writer can then end by itself, which the last lines of the test check.
    w.handle.reset();
    w.video = {};
    w.audio = {};

    // Control, Bulk and one stream per video frame, each ending with FIN.
    std::map<std::uint8_t, std::vector<Bytes>> lanes;  // by lane code
    // Two queue lanes and three frames make five streams. They are sorted by lane code because
    // streams needn't arrive in the order they were opened.
    for (int i = 0; i < 5; ++i) {
      auto stream = co_await l->controller.accept_uni();
      CO_ASSERT_OK(stream);
      auto header = co_await lanes::read_lane_header(std::move(*stream));
      CO_ASSERT(header);
      EXPECT_EQ(header->session_id, kSession);
      // Returns only at the end of the stream, so success also shows that the writer finished it.
      auto rest = co_await header->stream.read_to_end(1 << 20);
      CO_ASSERT_OK(rest);
      lanes[header->kind.code()].push_back(std::move(*rest));
    }
    // Control is one stream and is opened strictly in order. Video frames come on separate streams
    // and may be opened in another order than they were sealed in, so their state takes a replay
    // window.
    crypto::OpenState control_open{key(kControlKey)}, video_open{key(kVideoKey), crypto::ReplayGuard::window()};
    CO_ASSERT(lanes[LaneKind::control().code()].size() == 1);
    auto control = open_frames(lanes[LaneKind::control().code()][0], control_open);
    EXPECT_EQ(control, (std::vector<Bytes>{Bytes{'f', 'i', 'r', 's', 't'}, Bytes{'s', 'e', 'c', 'o', 'n', 'd'}}));
    // Nothing was queued for Bulk, so its stream holds the lane header and then ends.
    EXPECT_TRUE(lanes[LaneKind::bulk().code()].at(0).empty());
    const auto& video = lanes[LaneKind::video(0).code()];
    CO_ASSERT(video.size() == 3);
    std::vector<std::uint32_t> seqs;
    for (const Bytes& one : video) {
      auto frames = open_frames(one, video_open);
      CO_ASSERT(frames.size() == 1);
      // In an opened frame the prefix is already cut off, so the sequence is at byte 4 instead of
      // 8.
      seqs.push_back(base::load_le<std::uint32_t>(frames[0].data() + 4));
      EXPECT_EQ(frames[0].size(), 24u + 1000u);
    }
    // Arrival order is left open, hence the sort. The in-flight list below is compared unsorted,
    // as it must keep the order of writing.
    std::ranges::sort(seqs);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 4'294'967'295u}));
    EXPECT_EQ(w.in_flight->sequences(), (std::deque<std::uint32_t>{4'294'967'295u, 0, 1}));

    // The third datagram repeats the two packets before it.
    crypto::OpenState audio_open{key(kAudioKey), crypto::ReplayGuard::window()};
    paths::AudioReceiveState state;
    std::deque<Bytes> packets;
    for (int i = 0; i < 3; ++i) {
      auto d = co_await l->controller.read_datagram();
      CO_ASSERT_OK(d);
      // The session id and the datagram kind travel unsealed in front of the payload, at bytes 0
      // to 8 and at byte 8.
      EXPECT_EQ(base::load_le<std::uint64_t>(d->data()), kSession);
      EXPECT_EQ((*d)[8], paths::kAudioDatagram);
      if (i < 2) continue;  // as if lost
      auto payload = crypto::open(audio_open, std::span(*d).subspan(paths::kDatagramHeader));
      CO_ASSERT(payload);
      // Two packets are recovered from the repeats and the datagram's own makes three, so sound
      // survives the loss of the two datagrams before it.
      EXPECT_EQ(paths::parse_audio_datagram(state, ByteView(*payload), packets), 2u);
    }
    CO_ASSERT(packets.size() == 3);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i], audio_packet(i + 1, 200));

    // The result is filled in as the task's last step, so it is read only after the task has
    // ended.
    co_await w.task.wait();
    CO_ASSERT(*w.result);
    EXPECT_TRUE(**w.result) << (*w.result)->error().chain_text();
  });
}

// Each case breaks a different condition of the writer's frame check while keeping the ones tested
// before it, so that none of the conditions can be dropped unnoticed.
TEST(HostMediaWriter, AMalformedVideoFrameEndsTheWriter) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto l = std::make_unique<Loopback>();
    CO_ASSERT(co_await connect_pair(ex, *l));
    struct Case {
      const char* name;
      Bytes frame;
    };
    Bytes audio_kind = video_frame(1, 10);
    audio_kind[4] = 3;
    Bytes short_header = video_frame(1, 10);
    short_header[7] = 23;
    Bytes cut = video_frame(1, 0);
    // At 20 bytes the header length is still there to be read as 24, but only 16 bytes follow the
    // prefix.
    cut.resize(20);
    const std::vector<Case> cases = {{"another kind", audio_kind}, {"header under 24", short_header},
                                     {"shorter than its header", cut}, {"tiny", Bytes(7)}};
    for (const auto& c : cases) {
      // A malformed frame ends the writer, so each case needs a new one; the connection is shared
      // by them all.
      auto started = co_await start_writer(ex, *l);
      CO_ASSERT(started);
      CO_ASSERT(co_await started->video.send(c.frame));
      co_await started->task.wait();
      CO_ASSERT(*started->result);
      CO_ASSERT(!**started->result);
      EXPECT_EQ((*started->result)->error().message(), "not a video packet") << c.name;
    }
  });
}

// A frame stalled on the direct path for a second is reset there and goes on
// the relay. The direct-path task hears of the failure only while the
// connection that failed is still the installed one, not after another
// replaced it during the stall.
TEST(HostMediaWriter, AFrameStalledOnTheDirectPathForASecondGoesOnTheRelay) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced during the stall" : "still installed");
    // The failed attempt is reported at debug level only, so the capture has to include that
    // level.
    base::testing::LogCapture log("debug");
    run([&log, replaced](asio::any_io_executor ex) -> asio::awaitable<void> {
      // The network runs in real time here, but the writer's limits follow this clock and pass
      // only when the test advances it.
      base::ManualClock clock;
      auto relay = std::make_unique<Loopback>();
      auto direct = std::make_unique<Loopback>();
      auto next_direct = std::make_unique<Loopback>();
      CO_ASSERT(co_await connect_pair(ex, *relay));
      // The direct peer takes 32 KiB and never reads: the frame can't get through.
      quic::TransportConfig small_send, small_receive;
      // The frame is 1 MiB, far more than the 64 KiB the sender may have outstanding or the 32 KiB
      // the peer grants, so its write can't complete.
      small_send.send_window = 64 * 1024;
      small_receive.stream_receive_window = 32 * 1024;
      CO_ASSERT(co_await connect_pair(ex, *direct, small_send, small_receive));
      CO_ASSERT(co_await connect_pair(ex, *next_direct));
      auto session = paths::SessionShared::create(ex, relay->host, clock);
      // Watched from before the first frame, so that the count at the end covers the whole stall.
      auto failures = session->watch_direct_failures(ex);
      auto direct_control = co_await direct->host.open_uni();
      CO_ASSERT_OK(direct_control);
      auto direct_writer = session->paths().install_direct(direct->host, std::move(*direct_control));
      session->paths().set_direct_active(true, false, nullptr, [] {});
      auto started = co_await start_writer(ex, *relay, session, clock);
      CO_ASSERT(started);
      Writer& w = *started;
      const Bytes frame = video_frame(7, 1 << 20);
      CO_ASSERT(co_await w.video.send(frame));
      // Real time for the writer to take the frame and set its deadline. If the clock moved first,
      // the deadline would be counted from the later instant and the steps below would miss it.
      co_await sleep(100ms);
      // One nanosecond short of the limit, to show that the frame isn't given up early.
      clock.advance(kDirectFrameLimit - 1ns);
      co_await sleep(20ms);
      EXPECT_TRUE(w.in_flight->sequences().empty()) << "still trying the direct path";
      std::optional<paths::DirectWriter> replacement;
      // Installed while the write on the old connection is still pending. When that write fails,
      // the writer finds another connection in its place and reports nothing.
      if (replaced) {
        auto next_control = co_await next_direct->host.open_uni();
        CO_ASSERT_OK(next_control);
        replacement.emplace(session->paths().install_direct(next_direct->host, std::move(*next_control)));
      }
      // The last nanosecond brings the clock exactly to the deadline.
      clock.advance(1ns);

      // Control, Bulk, then the frame on the relay.
      std::optional<Bytes> on_relay;
      for (int i = 0; i < 3 && !on_relay; ++i) {
        auto stream = co_await relay->controller.accept_uni();
        CO_ASSERT_OK(stream);
        auto header = co_await lanes::read_lane_header(std::move(*stream));
        CO_ASSERT(header);
        if (header->kind != LaneKind::video(0)) continue;
        // The 2 MiB bound leaves room for the 1 MiB picture with its header and seal.
        auto rest = co_await header->stream.read_to_end(2 << 20);
        CO_ASSERT_OK(rest);
        on_relay = std::move(*rest);
      }
      CO_ASSERT(on_relay);
      crypto::OpenState video_open{key(kVideoKey), crypto::ReplayGuard::window()};
      auto opened = open_frames(*on_relay, video_open);
      // The stream must hold the complete frame and nothing else: what had already gone out on the
      // direct path is sent again from the start.
      CO_ASSERT(opened.size() == 1);
      EXPECT_EQ(base::load_le<std::uint32_t>(opened[0].data() + 4), 7u);
      // Listed once, for the relay stream; the failed direct attempt must leave no entry.
      EXPECT_EQ(w.in_flight->sequences(), (std::deque<std::uint32_t>{7}));
      const auto failed = log.lines_with("writing video to the direct path failed");
      CO_ASSERT(failed.size() == 1);
      // Both parts of the message matter: the context names the path, and the cause shows that it
      // was the write that timed out, not the opening of the stream.
      EXPECT_NE(failed[0].find("the direct path stalled: timed out writing a video frame"), std::string::npos)
          << failed[0];
      EXPECT_EQ(failures.borrow_and_mark(), replaced ? 0u : 1u);
      w.handle.reset();
      w.video = {};
      w.audio = {};
      co_await w.task.wait();
      CO_ASSERT(*w.result);
      EXPECT_TRUE(**w.result);
    });
  }
}

// The bounds of the writer's waits, on an in-memory link that stops
// delivering anything once the session is up, all in virtual time: sound
// waits 40 ms for room in the datagram buffer and is dropped; a relay frame
// gets 10 s and is dropped with the writer going on; a queued frame gets
// 10 s and ends the writer with "session writer stalled".
TEST(HostMediaWriter, OnALinkThatStopsDeliveringEachWaitEndsAtItsBound) {
  // The dropped packet and the dropped frame are reported at debug level under this target, and
  // the test finds the moment of each by its line.
  base::testing::LogCapture log("warn,quillet_link::host=debug");
  base::ManualClock clock;
  // Time moves only virtually, which lets the test set bounds a millisecond wide around waits of
  // several seconds.
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto net = quic::MemoryNetwork::create(ex, clock, 3);
    base::SeededRandom random(3);
    const quic::EndpointContext context{clock, random};
    auto l = std::make_unique<Loopback>();
    quic::LinkDirection link;
    link.delay = 10ms;
    // Long enough a life for the test's 20 s of silence; 64 KiB unacknowledged at most.
    quic::TransportConfig t;
    t.idle_timeout = 120s;
    t.send_window = 64 * 1024;
    CO_ASSERT(co_await connect_on(*net, ex, context, *l, link, t));
    auto started = co_await start_writer(ex, *l, nullptr, clock);
    CO_ASSERT(started);
    Writer& w = *started;
    // Looks once per virtual millisecond, so the measured wait can exceed the real one by up to 1
    // ms; the upper bounds below allow for that. If the line doesn't come, it gives up after 60 s,
    // and that value then fails the upper bound.
    auto wait_for_line = [&](std::string_view text) -> asio::awaitable<base::Duration> {
      const auto from = clock.now();
      while (log.lines_with(text).empty() && clock.now() - from < 60s) co_await clock.sleep_for(1ms);
      co_return clock.now() - from;
    };

    // Nothing arrives any more: the congestion window fills, then the datagram buffer.
    link.loss = 1;
    net->connect(l->client.address, l->server.address, link);
    // Probes for the lost packets take datagrams along; let their intervals
    // grow long before the buffer is filled.
    co_await clock.sleep_for(20s);
    const Bytes filler(100, 1);
    base::Result<void> room;
    // Fills the buffer, then waits as long as the sound would. If room appears in that time it
    // fills up again, and it stops once a whole 40 ms passes without any, so that the packet sent
    // next meets a full buffer.
    for (int i = 0; i < 1000 && room; ++i) {
      while (l->host.datagram_room(filler.size())) CO_ASSERT_OK(l->host.send_datagram(filler));
      room = co_await l->host.wait_datagram_room(filler.size(), 40ms);
    }
    CO_ASSERT(!room);

    CO_ASSERT(co_await w.audio.send(std::make_shared<const Bytes>(audio_packet(1, 200))));
    const auto audio_waited = co_await wait_for_line("the datagram send buffer stayed full, dropped a datagram");
    EXPECT_GE(audio_waited, kDatagramRoomWait);
    EXPECT_LE(audio_waited, kDatagramRoomWait + 1ms);

    // With at most 64 KiB unacknowledged and no acknowledgement arriving, a frame of 1 MiB can't
    // be written and runs into the relay limit.
    CO_ASSERT(co_await w.video.send(video_frame(9, 1 << 20)));
    const auto video_waited = co_await wait_for_line("a video frame couldn't be written");
    EXPECT_GE(video_waited, kRelayFrameLimit);
    EXPECT_LE(video_waited, kRelayFrameLimit + 1ms);
    const auto dropped = log.lines_with("a video frame couldn't be written");
    CO_ASSERT(dropped.size() == 1);
    EXPECT_NE(dropped[0].find("timed out writing a video frame"), std::string::npos) << dropped[0];
    // Only frames that were written completely are listed as in flight.
    EXPECT_TRUE(w.in_flight->sequences().empty());
    EXPECT_FALSE(*w.result) << "a dropped frame leaves the writer running";

    // 1 MiB including the prefix, which is written over the first four filler bytes and so says
    // 1,048,572.
    proto::HostFrame big{proto::QueueKind::Plain, 0, LaneKind::bulk(), Bytes(1 << 20, 'b')};
    base::store_le(big.frame.data(), static_cast<std::uint32_t>(big.frame.size() - 4));
    CO_ASSERT(w.handle->push(std::move(big)));
    const auto from = clock.now();
    while (!*w.result && clock.now() - from < 60s) co_await clock.sleep_for(1ms);
    CO_ASSERT(*w.result && !**w.result);
    EXPECT_EQ((*w.result)->error().message(), "session writer stalled");
    // Counted from the push. Unlike the dropped video frame, a stalled queue lane ends the whole
    // writer, and its error must come through unchanged.
    EXPECT_GE(clock.now() - from, queue::kFrameWriteLimit);
    EXPECT_LE(clock.now() - from, queue::kFrameWriteLimit + 1ms);
  });
}

// An offer of one file of zeros, none of it in memory.
class ZeroSource final : public files::OfferSource {
 public:
  explicit ZeroSource(std::uint64_t size) : size_(size) {}
  std::vector<proto::FileEntry> entries() override {
    return {proto::FileEntry{{"big.bin"}, proto::FileKind::File, size_}};
  }
  files::FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath&) override {
    return std::unexpected(proto::FileError::NotFound);
  }
  // Ignores path and offset, since there is one file and it reads the same from anywhere. The
  // reader fills whatever span it is given and reports no end, so the size in the entry is what
  // bounds the file.
  files::FileResult<files::OpenedFile> open(const proto::FilePath&, std::uint64_t) override {
    struct Zeros final : files::FileReader {
      files::FileResult<std::size_t> read(std::span<std::uint8_t> out) override {
        std::ranges::fill(out, 0);
        return out.size();
      }
    };
    return files::OpenedFile{std::make_unique<Zeros>(), entries().front()};
  }

 private:
  const std::uint64_t size_;
};

// Keeps the messages in the order they were sent and accepts them all, so the file side doesn't
// see a full or closed sink in this test.
class FileMsgs final : public files::FileMsgSink {
 public:
  bool try_send(proto::FileMsg msg) override {
    sent.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
  std::vector<proto::FileMsg> sent;
};

// A File lane whose reader grants all of a 256 MiB file and reads none of
// it, beside the session's Control lane on the same connection, in virtual
// time: the lane keeps within its backlog, so a frame queued every 5 s still
// leaves within the writer's 10 s, and the lane alone breaks, by its own
// 60 s write limit.
TEST(HostMediaWriter, AFileLaneNobodyReadsBreaksAloneAndTheSessionGoesOn) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto net = quic::MemoryNetwork::create(ex, clock, 5);
    base::SeededRandom random(5);
    const quic::EndpointContext context{clock, random};
    auto l = std::make_unique<Loopback>();
    quic::LinkDirection link;
    link.delay = 10ms;
    quic::TransportConfig t;  // the relay connection's windows
    // Longer than the 80 s the test runs for.
    t.idle_timeout = 120s;
    CO_ASSERT(co_await connect_on(*net, ex, context, *l, link, t));
    auto session = paths::SessionShared::create(ex, l->host, clock);
    auto started = co_await start_writer(ex, *l, session, clock);
    CO_ASSERT(started);
    Writer& w = *started;

    // The controller reads its Control lane as frames come.
    auto control = co_await l->controller.accept_uni();
    CO_ASSERT_OK(control);
    auto control_lane = co_await lanes::read_lane_header(std::move(*control));
    CO_ASSERT(control_lane && control_lane->kind == LaneKind::control());
    // Accepted only to get it out of the way: the next stream accepted has to be the file lane.
    auto bulk = co_await l->controller.accept_uni();
    CO_ASSERT_OK(bulk);
    std::vector<base::TimePoint> arrived;
    // Reads along so that Control keeps its receive window open and each arrival gets its own
    // time. The task refers to locals of the test, so it must have ended or been cancelled before
    // they go.
    auto reading = base::spawn(ex, [&]() -> asio::awaitable<void> {
      crypto::OpenState open{key(kControlKey)};
      for (;;) {
        std::array<std::uint8_t, 4> length{};
        auto head = co_await control_lane->stream.read_exact(length);
        if (!head) co_return;
        // The prefix gives the length of the sealed body, seal included, so exactly one frame is
        // read before it is opened.
        Bytes body(base::load_le<std::uint32_t>(length.data()));
        auto got = co_await control_lane->stream.read_exact(body);
        if (!got || !crypto::open_frame(open, body)) co_return;
        arrived.push_back(clock.now());
      }
    });

    // The file, fetched with credit for all of it; its lane is never read.
    constexpr std::uint64_t kBig = 256ull << 20;
    auto msgs = std::make_shared<FileMsgs>();
    auto record = files::Files::create(files::FilesParts{.runtime = ex, .blocking = ex, .session = session,
                                                         .sink = msgs, .session_id = kSession, .clock = &clock});
    auto source = std::make_shared<ZeroSource>(kBig);
    record->offer_entries(source, source->entries());
    CO_ASSERT(msgs->sent.size() == 1);
    // The fetch must name the offer by the clip it was announced with.
    const auto clip = std::get<proto::FileMsg::Offer>(msgs->sent[0].value).clip;
    (void)record->handle_msg(proto::FileMsg{proto::FileMsg::Fetch{1, clip, {"big.bin"}, 0, kBig, std::nullopt, kBig}});
    auto file_lane = co_await l->controller.accept_uni();
    CO_ASSERT_OK(file_lane);

    // A frame every 5 s for 80 s: each arrives within the writer's bound.
    const auto from = clock.now();
    // Sixteen rounds of 5 s make 80 s, which carries the test past the file lane's 60 s write
    // limit and shows Control working both before and after the lane breaks.
    for (std::uint32_t i = 0; i < 16; ++i) {
      proto::HostFrame f{proto::QueueKind::Plain, 0, LaneKind::control(), Bytes(4 + 8, 'p')};
      base::store_le(f.frame.data(), std::uint32_t{8});
      CO_ASSERT(w.handle->push(std::move(f)));
      const auto queued = clock.now();
      co_await clock.sleep_for(5s);
      if (*w.result) {
        ADD_FAILURE() << "the writer ended: " << (**w.result ? std::string("ok") : (*w.result)->error().chain_text());
        co_return;
      }
      // Exactly one more arrival per round: a missing frame shows here, and so does a late one
      // from the round before.
      if (arrived.size() != i + 1) {
        ADD_FAILURE() << "frame " << i << " didn't arrive within 5 s";
        co_return;
      }
      // Much tighter than the writer's own limit, so a file lane that delays Control is noticed
      // long before it could stall the session.
      EXPECT_LT(arrived.back() - queued, 1s);
    }

    // The lane broke by its write limit: reset, the fetch told closed.
    EXPECT_EQ(record->served(), 0u);
    const auto failed = std::ranges::find_if(msgs->sent, [](const proto::FileMsg& m) {
      return std::holds_alternative<proto::FileMsg::Failed>(m.value);
    });
    CO_ASSERT(failed != msgs->sent.end());
    EXPECT_EQ(std::get<proto::FileMsg::Failed>(failed->value).error, proto::FileError::Closed);
    Bytes drained(1 << 20);
    // Starts at 1 only to enter the loop. Bytes that arrived before the reset may still be handed
    // out first, so the lane is read until an error or a plain end; a plain end leaves read a
    // success and fails the check below.
    base::Result<std::size_t> read = 1;
    while (read && *read > 0) read = co_await file_lane->read(drained);
    CO_ASSERT(!read);
    const auto* reset = read.error().find<quic::StreamReset>();
    if (reset == nullptr) {
      ADD_FAILURE() << read.error().chain_text();
      co_return;
    }
    // The code tells the reader that the lane broke, as distinct from a file that was sent to its
    // end.
    EXPECT_EQ(reset->code, files::kLaneBroken);
    EXPECT_GE(clock.now() - from, files::kFileWriteLimit);

    // The file side is closed before the writer's inputs, and the writer must still end by itself
    // after the broken lane.
    record->close();
    w.handle.reset();
    w.video = {};
    w.audio = {};
    co_await w.task.wait();
    // Cancelled while the lane, the clock and the list of arrivals it refers to still exist.
    reading.cancel();
  });
}

}  // namespace
}  // namespace quillet::link::host
