// The session driver over a loopback QUIC connection, with the host's
// messages and datagrams fed in by the test and the clock moved by hand:
// how a session ends and what the console is told, what the host receives,
// and the clipboard's channel.
#include "quillet/link/controller/session_driver.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/frame.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using merge::MergeOutput;
using proto::ControllerMsg;
using proto::HostMsg;
using proto::LaneKind;
using proto::Problem;
using Kind = Problem::Kind;

// Both ends have to agree on this id: the host registers its lanes and makes its datagram sealer
// under it, and the controller opens its lanes and seals its datagrams with it.
constexpr std::uint64_t kSessionId = 77;

// Derives one side's lane keys without running the key handshake. Both sides start from the same
// two seeds and the same safety code and differ in the side alone, so what the controller seals
// for the Control lane, the Bulk lane or a datagram opens with the host's matching key, and the
// other way round.
crypto::SessionKeys keys_of(crypto::HandshakeSide side) {
  crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "123-456";
  s.k1 = crypto::testing::key_from_seed(1);
  s.k2 = crypto::testing::key_from_seed(2);
  return crypto::derive_lane_keys(std::move(s));
}

// A merged lane of host messages that the test feeds; dropping the feed
// ends the lane.
class FedLane final : public MergedLane {
 public:
  explicit FedLane(base::Receiver<base::Result<MergeOutput>> in) : in_(std::move(in)) {}
  base::Awaitable<base::Result<MergeOutput>> next_frame() override {
    auto v = co_await in_.recv();
    // A closed channel reads as the lane's regular end, not as an error. A failing lane would be
    // fed as an error result, which the next line passes on unchanged.
    if (!v) co_return MergeOutput{MergeOutput::End{}};
    co_return std::move(*v);
  }
  // Ignored: frames come out in the order they were fed, so a round trip has nothing to influence
  // here.
  void set_rtt_ms(std::uint32_t) override {}
  std::shared_ptr<merge::MergeStats> stats() const override { return stats_; }

 private:
  base::Receiver<base::Result<MergeOutput>> in_;
  // Nothing in this class updates these figures; they exist so that stats() has an object to hand
  // out.
  std::shared_ptr<merge::MergeStats> stats_ = std::make_shared<merge::MergeStats>();
};

// Encodes a message as a whole frame, then cuts off the prefix, because a merged lane yields the
// plaintext alone. The result enters the controller after the point where a real lane would be
// unsealed and merged, so host messages need no lane key.
base::Result<MergeOutput> host_frame(const HostMsg& m) {
  Bytes f = proto::encode_frame(m).frame;
  return MergeOutput{MergeOutput::Frame{Bytes(f.begin() + proto::kFramePrefixSize, f.end()), 0, proto::LaneSource::Relay}};
}

// The host's end of the session: what it reads of the controller's lanes
// and datagrams, and what it feeds the controller's receiver.
struct Host {
  // The two directions differ: the controller's lanes and datagrams cross this loopback connection
  // and are unsealed here with real keys, while the host's messages and datagrams skip the network
  // and enter the controller through the three senders below.
  quic::Connection conn;
  std::shared_ptr<lanes::LaneRouter> router;
  std::optional<lanes::SessionLanes> lanes;
  // start() takes these apart: the open halves of Control and Bulk move into the mergers and the
  // datagram seal half into the sealer. What stays in use here is the datagram open half, which
  // pings() needs.
  crypto::SessionKeys keys = keys_of(crypto::HandshakeSide::Host);
  std::optional<merge::Merger> control;  // the controller's Control lane
  std::optional<merge::Merger> bulk;
  std::shared_ptr<paths::DatagramSealer> sealer;
  // Replacing this with an empty sender closes the channel, which is how a test ends the host's
  // Control lane.
  base::Sender<base::Result<MergeOutput>> control_feed;
  base::Sender<base::Result<MergeOutput>> bulk_feed;
  base::Sender<lanes::ControlDatagram> datagrams;

  // Arguments of awaited calls are named first: g++ 12 destroys such
  // temporaries twice.
  asio::awaitable<void> send(const HostMsg& m) {
    auto frame = host_frame(m);
    (void)co_await control_feed.send(std::move(frame));
  }
  asio::awaitable<void> pong(std::uint64_t t) {
    // Sealed with the host's key, since the controller's receiver holds the matching open key and
    // unseals it as it would a datagram from the network.
    auto sealed = paths::seal_host_datagram(*sealer, proto::HostDatagram{proto::HostDatagram::Pong{t}});
    lanes::ControlDatagram d{proto::LaneSource::Relay, std::move(*sealed)};
    (void)co_await datagrams.send(std::move(d));
  }
  // The controller's next Control-lane message; nothing at the lane's end.
  asio::awaitable<std::optional<ControllerMsg>> next(merge::Merger& lane) {
    // Waits for the lane's next output. An error fails the test and then reads as nothing, the
    // same as the lane's end, so a caller that expects the end is still told when the lane broke
    // instead.
    auto out = co_await lane.next_frame();
    EXPECT_TRUE(out) << out.error().chain_text();
    if (!out) co_return std::nullopt;
    auto* f = std::get_if<MergeOutput::Frame>(&out->value);
    if (!f) co_return std::nullopt;
    auto msg = ControllerMsg::decode(f->plaintext);
    EXPECT_TRUE(msg && std::holds_alternative<ControllerMsg>(*msg));
    co_return std::get<ControllerMsg>(std::move(*msg));
  }
  // Pings the host has received so far.
  int pings() {
    // Empties the datagram queue without waiting, so the count covers what came since the last
    // call, and a caller that polls has to add the results up. A datagram that doesn't open or
    // isn't a Ping is taken out uncounted.
    int n = 0;
    while (auto d = lanes->control_datagrams().try_recv()) {
      auto opened = paths::open_controller_datagram(keys.control_datagrams.open, d->bytes);
      if (opened && std::holds_alternative<proto::ControllerDatagram::Ping>(opened->value)) ++n;
    }
    return n;
  }
};

struct Harness {
  Peer client, server;
  quic::Connection out;
  Host host;
  std::shared_ptr<console::testing::RecordingChannel> console =
      std::make_shared<console::testing::RecordingChannel>();
  std::shared_ptr<ControllerShared> shared;
  std::uint32_t sid = 0;

  // Needs the entry to be present, so it is called before the session can have ended by itself.
  // The entry comes back as a copy, which lets a test go on using its task handle and command
  // queue afterwards.
  SessionEntry entry() const { return *shared->find_session(sid); }
  // The console's events but the statistics, which come every second.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (auto& e : console->events()) {
      if (e["type"] != "stats") out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<nlohmann::json> closed() const {
    for (const auto& e : console->events()) {
      if (e["type"] == "closed") return e;
    }
    return std::nullopt;
  }
  // Waits up to 1000 times 5 ms, about 5 s of real time. That holds under a manual clock too: once
  // the clock has been moved, the driver's coroutines still need real time to run and report.
  asio::awaitable<bool> until_closed() {
    for (int i = 0; i < 1000 && !closed(); ++i) co_await sleep(5ms);
    co_return closed().has_value();
  }
  asio::awaitable<void> close() {
    // The session's task ends before the runtime goes: destroyed there, its
    // parts would go in no set order (a select's branches after the frame
    // they borrow from).
    if (auto e = shared->find_session(sid)) e->task.abort();
    // Looks the entry up afresh in each round, because a task that ends by itself removes it, and
    // a missing entry counts as ended. After 3000 rounds of 5 ms, about 15 s, the wait gives up
    // and the check below fails the test.
    for (int i = 0; i < 3000 && shared->find_session(sid) && !shared->find_session(sid)->task.finished(); ++i) {
      co_await sleep(5ms);
    }
    EXPECT_TRUE(!shared->find_session(sid) || shared->find_session(sid)->task.finished()) << "the session never ended";
    (void)shared->drain_sessions();
    host.router->close();
    out.close(0, "");
    host.conn.close(0, "");
    co_await sleep(20ms);
  }
};

// A session between a controller and the test's host over loopback; the
// driver's time is `clock`.
asio::awaitable<base::Result<std::unique_ptr<Harness>>> start(asio::any_io_executor ex, base::Clock& clock,
                                                              quic::TransportConfig controller_t = {},
                                                              quic::TransportConfig host_t = {}) {
  // On the heap, so that the peers and the host keep their addresses when the harness is handed to
  // the test.
  auto h = std::make_unique<Harness>();
  h->client = Peer::make(ex);
  h->server = Peer::make(ex);
  h->server.serve(host_t);
  const auto dial = h->client.dial_config(h->server.cert.fingerprint, controller_t);
  // Connecting and accepting have to run side by side: each waits for the other's part of the QUIC
  // handshake, so one after the other would hang. The two results are checked once both are done.
  auto [c, s] = co_await (h->client.endpoint->connect(h->server.address, dial) && accept_one(*h->server.endpoint));
  h->out = QUILLET_CO_TRY(std::move(c));
  h->host.conn = QUILLET_CO_TRY(std::move(s));

  auto& host = h->host;
  host.router = lanes::LaneRouter::create(ex, host.conn);
  // The host registers the session with its router before the controller opens lanes for it
  // further down.
  host.lanes.emplace(lanes::SessionLanes::create(host.router, kSessionId));
  // Each merger reads one controller lane and unseals it with the open half of that lane's key.
  // The key is moved in, so a lane can have just one merger.
  host.control.emplace(merge::Merger::create(ex, lanes::LaneClass::Control, 0,
                                             std::move(host.lanes->lane(LaneKind::control())),
                                             std::move(host.keys.control.open), merge::MergeShared::create(ex)));
  host.bulk.emplace(merge::Merger::create(ex, lanes::LaneClass::Bulk, 0, std::move(host.lanes->lane(LaneKind::bulk())),
                                          std::move(host.keys.bulk.open), merge::MergeShared::create(ex)));
  host.sealer = std::make_shared<paths::DatagramSealer>(kSessionId, std::move(host.keys.control_datagrams.seal));

  auto keys = keys_of(crypto::HandshakeSide::Controller);
  SessionLaunch launch;
  // The session and, below, ControllerShared get the same clock; with two different ones,
  // advancing the test's clock would move only part of the driver's time. It is passed by address,
  // so a test declares its clock outside the coroutine, where it outlives the harness.
  launch.session = paths::SessionShared::create(ex, h->out, clock);
  launch.sealer = std::make_shared<paths::DatagramSealer>(kSessionId, std::move(keys.control_datagrams.seal));
  // Unbounded, so feeding a host message doesn't wait for the controller to read it. The sending
  // ends go to the host, the receiving ends into the two fed lanes.
  auto [control_tx, control_rx] = base::unbounded_channel<base::Result<MergeOutput>>(ex);
  auto [bulk_tx, bulk_rx] = base::unbounded_channel<base::Result<MergeOutput>>(ex);
  auto [datagram_tx, datagram_rx] = base::channel<lanes::ControlDatagram>(ex, 64);
  host.control_feed = std::move(control_tx);
  host.bulk_feed = std::move(bulk_tx);
  host.datagrams = std::move(datagram_tx);
  launch.receiver =
      spawn_receiver(ex, std::make_unique<FedLane>(std::move(control_rx)), std::make_unique<FedLane>(std::move(bulk_rx)),
                     {}, AudioSource{}, ControlDatagramSource{std::move(datagram_rx), std::move(keys.control_datagrams.open)},
                     DatagramSealing{launch.sealer, launch.session});
  // These are real QUIC streams, and the host's mergers read their other ends. Each is paired with
  // the seal half of its own lane's key; swapped keys would leave the host unable to open a frame.
  auto control = co_await lanes::open_lane(h->out, kSessionId, LaneKind::control());
  auto bulk = co_await lanes::open_lane(h->out, kSessionId, LaneKind::bulk());
  launch.control = LaneOut{QUILLET_CO_TRY(std::move(control)), std::move(keys.control.seal)};
  launch.bulk = LaneOut{QUILLET_CO_TRY(std::move(bulk)), std::move(keys.bulk.seal)};
  launch.console = h->console;
  launch.control_code = 123456;
  launch.host_name = "desk";
  launch.safety = "123-456";
  h->shared = std::make_shared<ControllerShared>(
      ControllerShared::Parts{ex, std::make_shared<ControllerConfig>(), nullptr, Identity{}, {}, &clock});
  // The session runs as its own task from here on, so a failed connection or lane above returns
  // its error before there is a session to end. The id is what the harness finds the entry by.
  h->sid = launch_session(h->shared, std::move(launch));
  co_return h;
}

// Leaves the displays, the shown list and the stream limit unset on purpose of the first test,
// which expects the console to get shown [0] and maxStreams 1 all the same.
proto::HostHello driver_hello() {
  proto::HostHello h;
  h.hostname = "desk";
  h.os = "Linux";
  h.version = "0.4.1";
  h.codecs = {proto::Codec::H264};
  h.platform = proto::Platform::Linux;
  return h;
}

TEST(SessionDriver, HelloReachesTheConsoleAndEachEndGivesItsReport) {
  struct Case {
    const char* name;
    std::optional<proto::ByeReason> bye;  // else the Control lane ends
    Problem problem;
    bool retry;
  };
  // A reason number without a name, here 5, has to count as an ordinary end by the host that may
  // be retried, while Kicked and CodeChanged are final. A Control lane that ends without a Bye is
  // a failure, and may be retried too.
  const Case cases[] = {
      {"kicked", proto::ByeReason::Kicked, Problem::of(Kind::Kicked), false},
      {"code changed", proto::ByeReason::CodeChanged, Problem::of(Kind::CodeChanged), false},
      {"a newer host's reason", static_cast<proto::ByeReason>(5), Problem::of(Kind::HostEnded), true},
      {"the control lane ends", std::nullopt, Problem::failed("control stream ended"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto h = co_await start(ex, base::system_clock());
      CO_ASSERT_OK(h);
      auto& host = (*h)->host;
      const HostMsg greeting{HostMsg::Hello{driver_hello()}};
      co_await host.send(greeting);
      if (c.bye) {
        const HostMsg bye{HostMsg::Bye{*c.bye}};
        co_await host.send(bye);
      } else {
        // Drops the only sender, so the lane reads as ended once the Hello before it has been
        // taken out.
        host.control_feed = {};
      }
      CO_ASSERT(co_await (*h)->until_closed());
      auto events = (*h)->events();
      // Exactly the Hello and the end report, in this order; the statistics events are filtered
      // out, as their number depends on timing.
      CO_ASSERT(events.size() == 2u);
      EXPECT_EQ(events[0]["type"], "hello");
      EXPECT_EQ(events[0]["hostname"], "desk");
      EXPECT_EQ(events[0]["os"], "Linux");
      EXPECT_EQ(events[0]["maxStreams"], 1) << "a Hello's adjustments";
      EXPECT_EQ(events[0]["shown"], nlohmann::json::array({0}));
      EXPECT_EQ(events[0]["codecs"], nlohmann::json::array({"h264"}));
      EXPECT_EQ(events[0]["platform"], "linux");
      EXPECT_EQ(events[1]["reason"], nlohmann::json(c.problem.to_json()));
      EXPECT_EQ(events[1]["retry"], c.retry);
      // The task removed its entry; pushes fail from now on.
      for (int i = 0; i < 100 && (*h)->shared->session_count() != 0; ++i) co_await sleep(5ms);
      EXPECT_EQ((*h)->shared->session_count(), 0u);
      co_await (*h)->close();
    });
    // Checked after the run is over. The capture is made anew for each case, so one line means one
    // end of this session.
    EXPECT_EQ(logs.lines_with("session ended: " + c.problem.text()).size(), 1u);
    if (c.bye && *c.bye == static_cast<proto::ByeReason>(5)) {
      EXPECT_EQ(logs.lines_with("reason=5").size(), 1u);
    }
  }
}

TEST(SessionDriver, CommandsReachTheHostSealedWithTheNewestSettingsFirst) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = co_await start(ex, base::system_clock());
    CO_ASSERT_OK(h);
    auto commands = (*h)->entry().commands;
    const ControllerMsg input{ControllerMsg::Input{5, {proto::InputEvent{proto::InputEvent::Key{"KeyA", true}}}}};
    const ControllerMsg settings{ControllerMsg::Settings{proto::QualitySettings{.fps = 30, .bitrate_kbps = 2000}}};
    // Pushed together, before the driver runs again.
    CO_ASSERT(commands->push(input));
    CO_ASSERT(commands->push(settings));
    auto& host = (*h)->host;
    auto first = co_await host.next(*host.control);
    auto second = co_await host.next(*host.control);
    // The settings were pushed last but arrive first: they overtake input that is still waiting in
    // the queue.
    EXPECT_EQ(first, settings);
    EXPECT_EQ(second, input);
    // The first statistics tick came at once with its Ping.
    int pings = 0;
    // Adds up the Pings of each look, since pings() empties the queue, and stops at the first one
    // or after about 500 ms.
    for (int i = 0; i < 100 && (pings += host.pings()) == 0; ++i) co_await sleep(5ms);
    EXPECT_GT(pings, 0);
    co_await (*h)->close();
  });
}

TEST(SessionDriver, AnOverflowFinishesTheControlLaneAndEndsTheSessionForAReconnect) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = co_await start(ex, base::system_clock());
    CO_ASSERT_OK(h);
    auto commands = (*h)->entry().commands;
    std::size_t refused = 0;
    // One push more than the queue holds, with no wait in between, so the sender can't make room.
    // Exactly one refusal also shows that equal messages are not merged: each takes an entry of
    // its own.
    for (int i = 0; i <= static_cast<int>(kCommandQueueEntries); ++i) {
      if (!commands->push(ControllerMsg{ControllerMsg::SelectDisplay{1}})) ++refused;
    }
    EXPECT_EQ(refused, 1u);
    CO_ASSERT(co_await (*h)->until_closed());
    EXPECT_EQ((*(*h)->closed())["reason"], nlohmann::json(Problem::failed("controller command queue overflow").to_json()));
    EXPECT_EQ((*(*h)->closed())["retry"], true);
    // The lane was finished: the host reads its end.
    auto& host = (*h)->host;
    // The first read already gives the lane's end, so the commands still queued at the overflow
    // were not written.
    EXPECT_FALSE(co_await host.next(*host.control));
    for (int i = 0; i < 100 && (*h)->shared->session_count() != 0; ++i) co_await sleep(5ms);
    EXPECT_EQ((*h)->shared->session_count(), 0u);
    co_await (*h)->close();
  });
}

TEST(SessionDriver, AnAbortedSessionTellsTheConsoleNothingAndRefusesCommands) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = co_await start(ex, base::system_clock());
    CO_ASSERT_OK(h);
    auto entry = (*h)->entry();
    entry.task.abort();
    // Aborting only asks the task to stop. The checks below hold once it has finished, because the
    // command queue closes when the activities are dropped.
    for (int i = 0; i < 100 && !entry.task.finished(); ++i) co_await sleep(5ms);
    CO_ASSERT(entry.task.finished());
    EXPECT_TRUE((*h)->events().empty());
    auto pushed = entry.commands->push(ControllerMsg{ControllerMsg::SelectDisplay{1}});
    CO_ASSERT(!pushed);
    EXPECT_EQ(pushed.error(), Problem::of(Kind::SessionEnded));
    EXPECT_TRUE((*h)->shared->find_session((*h)->sid)) << "left to whoever aborted it";
    co_await (*h)->close();
  });
}

TEST(SessionDriver, TwentySecondsOfSilenceAreAllowedAndMoreEndTheSession) {
  base::ManualClock clock;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto h = co_await start(ex, clock);
    CO_ASSERT_OK(h);
    auto& host = (*h)->host;
    auto step = [&](int seconds) -> asio::awaitable<void> {
      // Moves the clock second by second with a short real pause after each, so that the driver's
      // one-second tick can run every time instead of meeting one large jump.
      for (int i = 0; i < seconds; ++i) {
        clock.advance(1s);
        co_await sleep(3ms);
      }
    };
    co_await sleep(20ms);
    co_await step(10);
    // A Pong at 10 s: heard.
    co_await host.pong(base::process_micros(clock));
    // Lets the Pong be received while the clock still stands at 10 s. Heard later, it would move
    // the start of the silence and with it the limit tested below.
    co_await sleep(20ms);
    co_await step(20);
    co_await sleep(20ms);
    // The clock stands at 30 s and the Pong came at 10 s: 30 - 10 = 20 is still allowed. The next
    // step makes it 21, which ends the session.
    EXPECT_FALSE((*h)->closed()) << "exactly 20 s of silence";
    co_await step(1);
    CO_ASSERT(co_await (*h)->until_closed());
    EXPECT_EQ((*(*h)->closed())["reason"], nlohmann::json(Problem::of(Kind::HostUnresponsive).to_json()));
    EXPECT_EQ((*(*h)->closed())["retry"], true);
    // A Ping each second, which is what keeps the host's own check happy.
    EXPECT_GE(host.pings(), 25);
    co_await (*h)->close();
  });
}

TEST(SessionDriver, ClipboardUpdatesWithinTheLimitQueueBehindAPendingWriteAndAStallEndsTheSession) {
  base::ManualClock clock;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    quic::TransportConfig small_send, small_receive;
    // Both windows are far smaller than the 1 MiB text, so its write can't complete while the host
    // leaves the Bulk lane unread.
    small_send.send_window = 64 * 1024;
    small_receive.stream_receive_window = 32 * 1024;
    auto h = co_await start(ex, clock, small_send, small_receive);
    CO_ASSERT_OK(h);
    base::testing::LogCapture logs("warn");
    auto bulk = (*h)->entry().bulk_tx;
    // The host doesn't read: the first text's write waits.
    send_clipboard_update(bulk, std::string(kClipboardTextLimit, 'c'));
    // Gives the Bulk sender time to take the first text out of the channel. Its four places are
    // then free: of the five short texts below four are queued, and the fifth is dropped with the
    // single warning.
    co_await sleep(50ms);
    for (int i = 0; i < 5; ++i) send_clipboard_update(bulk, "text " + std::to_string(i));
    EXPECT_EQ(logs.lines_with("the clipboard lane is busy (slow network), dropped this clipboard update").size(), 1u);
    // Stops 1 ms short of the write limit, where the session must still be open; the last
    // millisecond reaches the limit and ends it.
    clock.advance(queue::kFrameWriteLimit - 1ms);
    co_await sleep(20ms);
    EXPECT_FALSE((*h)->closed());
    clock.advance(1ms);
    CO_ASSERT(co_await (*h)->until_closed());
    EXPECT_EQ((*(*h)->closed())["reason"], nlohmann::json(Problem::failed("session writer stalled").to_json()));
    co_await (*h)->close();
  });
}

TEST(SendClipboardUpdate, OnlyATextOfOneToOneMebibyteGoesOut) {
  asio::io_context io;
  struct Case {
    std::size_t length;
    bool sent;
  };
  // The edges of the allowed range: 0 and 1,048,577 bytes are dropped, 1 and 1,048,576 are sent.
  for (const auto& c : {Case{0, false}, Case{1, true}, Case{kClipboardTextLimit, true}, Case{kClipboardTextLimit + 1, false}}) {
    auto [tx, rx] = base::channel<Bytes>(io.get_executor(), 4);
    send_clipboard_update(tx, std::string(c.length, 'x'));
    // The io_context is never run, so a frame found here was queued by the call itself, without
    // waiting.
    auto frame = rx.try_recv();
    EXPECT_EQ(frame.has_value(), c.sent) << c.length;
    if (frame) {
      // The channel carries complete encoded frames, prefix included, ready for the Bulk sender to
      // seal.
      EXPECT_EQ(*frame, (ControllerMsg{ControllerMsg::Clipboard{std::string(c.length, 'x')}}.encode_frame()));
    }
  }
  // A closed channel drops it without a word.
  base::testing::LogCapture logs("warn");
  auto [tx, rx] = base::channel<Bytes>(io.get_executor(), 4);
  rx.close();
  send_clipboard_update(tx, "x");
  EXPECT_TRUE(logs.lines_with("clipboard").empty());
}

TEST(RetryAfter, OnlyWhatAnotherTryCanMendIsRetried) {
  // These ends would repeat, or need someone to act first, so an automatic retry is refused. The
  // loops find no kinds by themselves: a new one has to be added to one of the two lists to be
  // covered.
  for (auto kind : {Kind::RateLimited, Kind::HostKeyChanged, Kind::PairingRequired, Kind::PairingFailed,
                    Kind::PairingUnavailable, Kind::PeerIncompatible, Kind::Kicked, Kind::CodeChanged}) {
    EXPECT_FALSE(retry_after(Problem::of(kind))) << kind_debug_name(kind);
  }
  for (auto kind : {Kind::HostEnded, Kind::HostUnresponsive, Kind::SessionEnded, Kind::ServerLost, Kind::Failed}) {
    EXPECT_TRUE(retry_after(Problem::of(kind))) << kind_debug_name(kind);
  }
}

}  // namespace
}  // namespace quillet::link::controller
