// Sessions that the real session start builds, through the relay in
// process: with the host's side of the handshake answering and the test
// speaking for the host afterwards, what the session is made of, how its
// messages travel both ways and how it ends; with the host's own acceptance,
// media writer and receive loop, everything a session carries both ways.
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/flow/feedback.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/host/accept.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/cursor_packet.hpp"
#include "quillet/proto/frame.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
namespace lhost = link::host;
using base::Result;
using handshake::testing::FakePolicy;
using proto::ControllerMsg;
using proto::HostMsg;
using proto::Problem;

// What the host's own acceptance of a session takes from the test.
struct OwnTasks {
  std::shared_ptr<lhost::HostHandler> handler;
  base::Clock* clock = &base::system_clock();
  std::shared_ptr<flow::FlowFeedback> feedback;
};

// A host registered with the relay that answers each Incoming. By itself it
// runs the handshake and keeps what it accepted, and the test speaks for the
// host; with `own` it runs the host's own acceptance, which starts the
// session's media writer and receive loop as the host does.
struct TestHost {
  relay::RelayConnection conn;
  std::shared_ptr<lanes::LaneRouter> router;
  std::uint32_t code = 0;
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::vector<handshake::HostAccepted> accepted;
  std::optional<OwnTasks> own;
  std::vector<lhost::AcceptedSession> sessions;  // with `own`
  base::TaskHandle loop;

  asio::awaitable<void> serve(std::shared_ptr<TestHost> self) {
    auto ex = co_await asio::this_coro::executor;
    base::TaskGroup accepting(ex);
    for (;;) {
      auto msg = co_await tools::relay::testing::next_server_msg(conn);
      if (!msg) break;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
      if (!incoming) continue;
      if (own) {
        lhost::AcceptInputs input{conn.connection, router,       incoming->session_id, incoming->init,
                                  code,            own->handler, own->clock,           own->feedback};
        accepting.spawn([self, input = std::move(input)]() mutable -> base::Awaitable<void> {
          auto done = co_await lhost::accept_end_to_end(std::move(input));
          EXPECT_TRUE(done) << done.error().chain_text();
          if (done) self->sessions.push_back(std::move(*done));
        });
        continue;
      }
      handshake::HostAcceptInput input{conn.connection, router, incoming->session_id, incoming->init, policy};
      accepting.spawn([self, input = std::move(input)]() mutable -> base::Awaitable<void> {
        auto done = co_await handshake::accept_handshake(std::move(input));
        EXPECT_TRUE(done) << done.error().chain_text();
        if (done) self->accepted.push_back(std::move(*done));
      });
    }
    co_await accepting.close();
  }

  // One sealed host message on session `i`'s Control lane.
  asio::awaitable<bool> send(std::size_t i, const HostMsg& m) {
    auto& a = accepted[i];
    Bytes frame = proto::encode_frame(m).frame;
    if (!crypto::seal_frame(a.result.keys.control.seal, frame)) co_return false;
    co_return (co_await a.control.write(frame)).has_value();
  }

  asio::awaitable<void> close() {
    sessions.clear();  // stops their tasks
    if (router) router->close();
    if (conn.connection) conn.connection.close(0, "");
    co_await loop.wait();
    accepted.clear();
  }
};

// Registers `host` and starts serving it.
asio::awaitable<Result<std::shared_ptr<TestHost>>> start_host(tools::relay::testing::SessionFixture& fixture,
                                                              std::shared_ptr<TestHost> host) {
  auto ex = co_await asio::this_coro::executor;
  auto registered = co_await tools::relay::testing::register_host(fixture.server());
  auto r = QUILLET_CO_TRY(std::move(registered));
  host->conn = std::move(r.conn);
  host->router = std::move(r.router);
  host->code = r.code;
  host->policy->control_code = host->code;
  host->loop = base::spawn(ex, host->serve(host));
  co_return host;
}

asio::awaitable<Result<std::shared_ptr<TestHost>>> start_host(tools::relay::testing::SessionFixture& fixture) {
  co_return co_await start_host(fixture, std::make_shared<TestHost>());
}

Identity identity_of(const handshake::StaticKey& key) {
  Identity id;
  std::copy(key.secret.data(), key.secret.data() + 32, id.data());
  std::copy(key.public_key->begin(), key.public_key->end(), id.data() + 32);
  return id;
}

struct Console {
  std::unique_ptr<ConsoleState> state;
  std::shared_ptr<ControllerShared> shared() const { return state->controller_handle->shared(); }
};

// A console whose sessions keep time on `clock`.
asio::awaitable<Result<Console>> open_console(asio::any_io_executor ex, tools::relay::testing::SessionFixture& fixture,
                                              base::Clock& clock) {
  Console c;
  auto config = std::make_shared<ControllerConfig>(ControllerConfig{fixture.server()});
  relay::ConnectContext ctx{clock};
  c.state = start_console(ex,
                          ConsoleStart{.config = config,
                                       .identity = identity_of(handshake::testing::static_key(1)),
                                       .start_session = start_session},
                          ctx);
  auto shared = c.shared();
  if (!co_await until([&] { return shared->relay_link->published() != nullptr; })) {
    co_return base::fail("the controller did not connect");
  }
  co_return c;
}

asio::awaitable<void> close_console(Console& c) {
  auto link = c.shared()->relay_link;
  c.state.reset();
  co_await until([&] { return link.use_count() == 1; });
}

std::optional<nlohmann::json> closed_of(const console::testing::RecordingChannel& channel) {
  for (const auto& e : channel.events()) {
    if (e["type"] == "closed") return e;
  }
  return std::nullopt;
}

// The first event of `type`.
std::optional<nlohmann::json> event_of(const console::testing::RecordingChannel& channel, std::string_view type) {
  for (const auto& e : channel.events()) {
    if (e["type"] == type) return e;
  }
  return std::nullopt;
}

TEST(SessionThroughRelay, MessagesTravelBothWaysUntilTheHostSaysGoodbye) {
  base::testing::LogCapture logs;
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture);
    CO_ASSERT_OK(host);
    auto console = co_await open_console(ex, **fixture, base::system_clock());
    CO_ASSERT_OK(console);
    auto shared = console->shared();
    auto channel = std::make_shared<console::testing::RecordingChannel>();
    ConnectParams p;
    p.code = proto::format_code((*host)->code);
    p.pairing = (*host)->policy->pairing_code;
    p.console = channel;
    auto outcome = co_await connect(shared, std::move(p));
    CO_ASSERT(outcome);
    EXPECT_EQ(outcome->sid, 1u);
    auto entry = shared->find_session(1);
    CO_ASSERT(entry);
    EXPECT_FALSE(entry->clipboard_sync) << "no clipboard access, no sync flag";
    CO_ASSERT(co_await until([&] { return (*host)->accepted.size() == 1; }));
    auto& accepted = (*host)->accepted[0];
    EXPECT_EQ(outcome->safety, accepted.result.safety_code);

    // Host to controller: the Hello reaches the console.
    proto::HostHello hello;
    hello.hostname = "desk";
    hello.os = "TestOS";
    const HostMsg greeting{HostMsg::Hello{hello}};
    CO_ASSERT(co_await (*host)->send(0, greeting));
    CO_ASSERT(co_await until([&] { return event_of(*channel, "hello").has_value(); }));
    EXPECT_EQ((*event_of(*channel, "hello"))["hostname"], "desk");

    // Controller to host: the command queue's frames on the Control lane the
    // handshake's sealing went on with.
    auto merger = merge::Merger::create(ex, lanes::LaneClass::Control, 0,
                                        std::move(accepted.lanes.lane(proto::LaneKind::control())),
                                        std::move(accepted.result.keys.control.open), merge::MergeShared::create(ex));
    CO_ASSERT(accepted.peer_control);
    CO_ASSERT(merger.add_stream(std::move(*accepted.peer_control)));
    const ControllerMsg shown{ControllerMsg::SelectDisplay{2}};
    CO_ASSERT(entry->commands->push(shown));
    auto confirmation = co_await merger.next_frame();
    CO_ASSERT_OK(confirmation);
    auto out = co_await merger.next_frame();
    CO_ASSERT_OK(out);
    auto* frame = std::get_if<merge::MergeOutput::Frame>(&out->value);
    CO_ASSERT(frame);
    auto decoded = ControllerMsg::decode(frame->plaintext);
    CO_ASSERT(decoded && std::holds_alternative<ControllerMsg>(*decoded));
    EXPECT_EQ(std::get<ControllerMsg>(*decoded), shown);

    // The host's direct offer reaches the session's direct-path task, whose
    // answer comes back on the Control lane: the round echoed, where the
    // relay sees the controller first, the controller's fingerprint.
    const HostMsg offer{HostMsg::Direct{proto::DirectOffer{3, {}, {}}}};
    CO_ASSERT(co_await (*host)->send(0, offer));
    auto answered = co_await merger.next_frame();
    CO_ASSERT_OK(answered);
    auto* answer_frame = std::get_if<merge::MergeOutput::Frame>(&answered->value);
    CO_ASSERT(answer_frame);
    auto answer = ControllerMsg::decode(answer_frame->plaintext);
    CO_ASSERT(answer && std::holds_alternative<ControllerMsg>(*answer));
    auto* direct = std::get_if<ControllerMsg::Direct>(&std::get<ControllerMsg>(*answer).value);
    CO_ASSERT(direct);
    EXPECT_EQ(direct->offer.round, 3u);
    CO_ASSERT(!direct->offer.addrs.empty());
    const auto local = shared->relay_link->published()->connection.endpoint->local_endpoint();
    CO_ASSERT(local);
    const auto* first = std::get_if<proto::SocketAddrV4>(&direct->offer.addrs.front().value);
    CO_ASSERT(first);
    EXPECT_EQ(first->port, local->port()) << "the relay saw our endpoint's port";
    EXPECT_NE(direct->offer.cert, (std::array<std::uint8_t, 32>{}));

    const HostMsg bye{HostMsg::Bye{proto::ByeReason::Kicked}};
    CO_ASSERT(co_await (*host)->send(0, bye));
    CO_ASSERT(co_await until([&] { return closed_of(*channel).has_value(); }));
    EXPECT_EQ((*closed_of(*channel))["reason"]["kind"], "kicked");
    EXPECT_EQ((*closed_of(*channel))["retry"], false);
    CO_ASSERT(co_await until([&] { return shared->session_count() == 0; }));
    auto link = shared->relay_link->published();
    CO_ASSERT(co_await until([&] { return link->router->registered() == 0; }));
    link.reset();
    shared.reset();
    co_await close_console(*console);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
  const auto established = logs.lines_with("quillet_link::controller: session established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_NE(established[0].find("sid=1"), std::string::npos) << established[0];
  EXPECT_NE(established[0].find("host=desk"), std::string::npos) << established[0];
  EXPECT_NE(established[0].find("safety="), std::string::npos) << established[0];
  EXPECT_NE(established[0].find("code="), std::string::npos) << established[0];
}

TEST(SessionThroughRelay, ConnectsFinishingTogetherGetTheirOwnIdsAndAHostThatLeavesMayBeRetried) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture);
    CO_ASSERT_OK(host);
    (*host)->policy->admitted.push_back(*handshake::testing::static_key(1).public_key);
    auto console = co_await open_console(ex, **fixture, base::system_clock());
    CO_ASSERT_OK(console);
    auto shared = console->shared();
    std::vector<std::shared_ptr<console::testing::RecordingChannel>> channels;
    std::vector<std::optional<std::expected<ConnectOutcome, Problem>>> outcomes(2);
    std::vector<base::AbortHandle> tasks;
    for (std::size_t i = 0; i < 2; ++i) {
      channels.push_back(std::make_shared<console::testing::RecordingChannel>());
      auto params = std::make_shared<ConnectParams>();
      params->code = proto::format_code((*host)->code);
      params->console = channels[i];
      tasks.push_back(console->state->tasks.spawn([shared, params, &outcomes, i]() -> base::Awaitable<void> {
        outcomes[i] = co_await connect(shared, std::move(*params));
      }));
    }
    CO_ASSERT(co_await until([&] { return outcomes[0] && outcomes[1]; }));
    CO_ASSERT(*outcomes[0] && *outcomes[1]);
    std::vector<std::uint32_t> sids{(*outcomes[0])->sid, (*outcomes[1])->sid};
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(sids, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(shared->session_count(), 2u);

    // The host's relay connection goes: both sessions end, and may be tried again.
    (*host)->conn.connection.close(0, "");
    for (const auto& channel : channels) {
      CO_ASSERT(co_await until([&] { return closed_of(*channel).has_value(); }));
      EXPECT_EQ((*closed_of(*channel))["retry"], true);
    }
    CO_ASSERT(co_await until([&] { return shared->session_count() == 0; }));
    shared.reset();
    co_await close_console(*console);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
}

// An audio media packet: kind 3, `seq`, capture time `seq` ms.
Bytes audio_packet(std::uint32_t seq) {
  Bytes p(24 + 40, 0x11);
  std::fill(p.begin(), p.begin() + 24, 0);
  p[0] = 3;
  p[3] = 24;
  base::store_le<std::uint32_t>(p.data() + 4, seq);
  base::store_le<std::uint64_t>(p.data() + 16, std::uint64_t{seq} * 1000);
  return p;
}

constexpr std::size_t kPicture = 3000;

// Frame `seq` of video stream `n` as its pipeline hands it to the host's
// writer: the length, the media header of a 640 × 360 keyframe, the picture,
// and room for the seal.
Bytes pipeline_frame(std::uint8_t n, std::uint32_t seq) {
  Bytes f;
  f.reserve(4 + proto::kMediaHeaderSize + kPicture + crypto::kSealOverhead);
  f.resize(4 + proto::kMediaHeaderSize + kPicture, static_cast<std::uint8_t>(16 * n + seq));
  std::fill_n(f.begin() + 4, proto::kMediaHeaderSize, 0);
  base::store_le<std::uint32_t>(f.data(), static_cast<std::uint32_t>(proto::kMediaHeaderSize + kPicture));
  f[4] = 1;  // video
  f[5] = 1;  // a keyframe: nothing to wait for
  f[7] = proto::kMediaHeaderSize;
  base::store_le<std::uint32_t>(f.data() + 8, seq);
  base::store_le<std::uint16_t>(f.data() + 12, 640);
  base::store_le<std::uint16_t>(f.data() + 14, 360);
  f[16] = n;
  return f;
}

// The console's media and events; for every video packet also whether it
// still holds the room its seal took, which a copy on the way would not.
class MediaConsole final : public console::ConsoleChannel {
 public:
  bool send_media(Bytes packet) override {
    if (!packet.empty() && packet[0] == 1) uncopied.push_back(packet.capacity() >= packet.size() + crypto::kSealOverhead);
    return record.send_media(std::move(packet));
  }
  bool send_event(console::SessionEvent event) override { return record.send_event(std::move(event)); }

  // The packets of media kind `kind`, in the order they came.
  std::vector<Bytes> of_kind(std::uint8_t kind) const {
    std::vector<Bytes> out;
    for (auto& p : record.media()) {
      if (!p.empty() && p[0] == kind) out.push_back(std::move(p));
    }
    return out;
  }
  // The types of the events other than the statistics, in order.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : record.events()) {
      if (e["type"] != "stats") out.push_back(e["type"]);
    }
    return out;
  }

  console::testing::RecordingChannel record;
  std::vector<bool> uncopied;
};

// What the host's receive loop tells the rate control.
struct RecordingFeedback final : flow::FlowFeedback {
  struct Ack {
    std::uint8_t stream;
    std::uint32_t seq;
    std::uint64_t arrived;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) override {
    acks.push_back({stream, seq, arrived_us});
  }
  void reset_history(bool) override {}
  bool on_lost(std::uint8_t, std::uint32_t) override { return false; }
  void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t) override { reports[stream] = frames; }

  bool acked(const Ack& a) const { return std::find(acks.begin(), acks.end(), a) != acks.end(); }

  std::vector<Ack> acks;
  std::map<std::uint8_t, std::uint32_t> reports;  // stream: frames in its latest report
};

// The host's messages, built outside the coroutine: g++ 12 mishandles
// initializer lists in one.
std::vector<HostMsg> host_messages() {
  proto::HostHello hello;
  hello.hostname = "desk";
  hello.os = "TestOS";
  proto::EncoderInfo encoder;
  encoder.name = "test encoder";
  encoder.width = 640;
  encoder.height = 360;
  return {HostMsg{HostMsg::Hello{hello}}, HostMsg{HostMsg::Encoder{encoder}},
          HostMsg{HostMsg::Mic{proto::MicState::Ready, std::nullopt}},
          HostMsg{HostMsg::Privacy{proto::PrivacyState::Off, std::nullopt}}};
}

// The host's identity for its own acceptance: static key 2.
lhost::HostHandler::Identity host_identity() {
  const auto key = handshake::testing::static_key(2);
  lhost::HostHandler::Identity id;
  std::copy(key.secret.data(), key.secret.data() + 32, id.data());
  std::copy(key.public_key->begin(), key.public_key->end(), id.data() + 32);
  return id;
}

// The two ends of a direct connection that the controller knows nothing of.
struct Detour {
  Peer near, far;
  quic::Connection host_side, far_side;
};

// The host's own tasks at the far end, on a manual clock that moves the
// controller's ticks: what each side sends reaches the other.
TEST(SessionThroughRelay, WithTheHostsOwnTasksEverythingReachesTheOtherSide) {
  base::ManualClock clock;
  const auto messages = host_messages();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    lhost::HostGate gate{"482913", {}, false};
    gate.paired.push_back({proto::key_to_hex(*handshake::testing::static_key(1).public_key), "desk", 0});
    auto status = std::make_shared<lhost::StatusCell>(base::WatchCell<lhost::HostStatus>::create({}).whole());
    auto feedback = std::make_shared<RecordingFeedback>();
    auto made = std::make_shared<TestHost>();
    made->own = OwnTasks{lhost::HostHandler::create(host_identity(), gate, [](const lhost::HostGate&) {}, status),
                         &clock, feedback};
    auto host = co_await start_host(**fixture, made);
    CO_ASSERT_OK(host);
    auto console = co_await open_console(ex, **fixture, clock);
    CO_ASSERT_OK(console);
    auto shared = console->shared();
    auto channel = std::make_shared<MediaConsole>();
    ConnectParams p;
    p.code = proto::format_code((*host)->code);
    p.host_key = proto::key_to_hex(*handshake::testing::static_key(2).public_key);
    p.console = channel;
    auto outcome = co_await connect(shared, std::move(p));
    CO_ASSERT(outcome);
    auto entry = shared->find_session(outcome->sid);
    CO_ASSERT(entry);
    CO_ASSERT(co_await until([&] { return (*host)->sessions.size() == 1; }));
    lhost::AcceptedSession& hs = (*host)->sessions[0];
    auto confirmed = co_await base::with_timeout(base::system_clock(), 3s, std::move(*hs.confirmation).recv());
    EXPECT_TRUE(confirmed && *confirmed) << "the controller confirmed the session";

    // The host's messages become the console's events, in order.
    for (const auto& m : messages) CO_ASSERT(hs.send->push(proto::encode_frame(m)));
    CO_ASSERT(co_await until([&] { return channel->event_types().size() == messages.size(); }));
    EXPECT_EQ(channel->event_types(), (std::vector<std::string>{"hello", "encoder", "mic", "privacy"}));
    EXPECT_EQ((*event_of(channel->record, "hello"))["hostname"], "desk");

    // Two frames on each of the four video streams: each stream's in order,
    // in the buffers the mergers opened them in.
    for (std::uint32_t seq = 1; seq <= 2; ++seq) {
      for (std::uint8_t n = 0; n < 4; ++n) CO_ASSERT(co_await hs.video[n].send(pipeline_frame(n, seq)));
    }
    CO_ASSERT(co_await until([&] { return channel->of_kind(1).size() == 8; }));
    std::map<std::uint8_t, std::vector<Bytes>> streams;
    for (auto& packet : channel->of_kind(1)) streams[packet[12]].push_back(std::move(packet));
    for (std::uint8_t n = 0; n < 4; ++n) {
      std::vector<Bytes> sent;
      for (std::uint32_t seq = 1; seq <= 2; ++seq) {
        const Bytes f = pipeline_frame(n, seq);
        sent.emplace_back(f.begin() + 4, f.end());
      }
      EXPECT_EQ(streams[n], sent) << "stream " << int{n};
    }
    EXPECT_EQ(channel->uncopied, std::vector<bool>(8, true));

    // The page's acknowledgements reach the host's rate control and clear
    // the frames in flight.
    for (std::uint8_t n = 0; n < 4; ++n) entry->ack_slots->send_frame_ack(n, 2, 1000 + n);
    CO_ASSERT(co_await until([&] {
      return std::ranges::all_of(hs.in_flight, [](const auto& frames) { return frames->sequences().empty(); });
    }));
    for (std::uint8_t n = 0; n < 4; ++n) EXPECT_TRUE(feedback->acked({n, 2, 1000u + n})) << "stream " << int{n};

    // Half a second on: a report for every stream that had frames.
    clock.advance(500ms);
    CO_ASSERT(co_await until([&] { return feedback->reports.size() == 4; }));
    EXPECT_EQ(feedback->reports, (std::map<std::uint8_t, std::uint32_t>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));

    // The session's Pings come back as Pongs: the figures carry a round trip.
    auto with_rtt = [&] {
      const auto events = channel->record.events();
      return std::ranges::any_of(events, [](const auto& e) { return e["type"] == "stats" && !e["rttMs"].is_null(); });
    };
    for (int i = 0; i < 5 && !with_rtt(); ++i) {
      clock.advance(1s);
      co_await until(with_rtt, 40);
    }
    EXPECT_TRUE(with_rtt());

    // Host sound: the datagram that brings packet 2 leaves on a direct
    // connection the controller doesn't read, lost as far as it can tell;
    // the next one brings packet 2 back, before packet 3.
    CO_ASSERT(co_await hs.audio.send(std::make_shared<const Bytes>(audio_packet(1))));
    CO_ASSERT(co_await until([&] { return channel->of_kind(3).size() == 1; }));
    auto detour = std::make_unique<Detour>();
    detour->near = Peer::make(ex);
    detour->far = Peer::make(ex);
    detour->far.serve();
    const auto dial = detour->near.dial_config(detour->far.cert.fingerprint);
    auto [c, s] = co_await (detour->near.endpoint->connect(detour->far.address, dial) && accept_one(*detour->far.endpoint));
    CO_ASSERT(c && s);
    detour->host_side = std::move(*c);
    detour->far_side = std::move(*s);
    auto lane = co_await lanes::open_lane(detour->host_side, hs.session_id, proto::LaneKind::control());
    CO_ASSERT_OK(lane);
    auto direct_writer = base::spawn(ex, hs.shared->paths().install_direct(detour->host_side, std::move(*lane)).run());
    const std::function<void()> no_keyframe = [] {};
    hs.shared->paths().set_direct_active(true, false, nullptr, no_keyframe);
    CO_ASSERT(co_await hs.audio.send(std::make_shared<const Bytes>(audio_packet(2))));
    auto astray = co_await base::with_timeout(base::system_clock(), 3s, detour->far_side.read_datagram());
    CO_ASSERT_OK(astray);
    hs.shared->paths().clear_direct();
    co_await direct_writer.wait();
    CO_ASSERT(co_await hs.audio.send(std::make_shared<const Bytes>(audio_packet(3))));
    CO_ASSERT(co_await until([&] { return channel->of_kind(3).size() == 3; }));
    EXPECT_EQ(channel->of_kind(3), (std::vector<Bytes>{audio_packet(1), audio_packet(2), audio_packet(3)}));

    // The page's microphone reaches the host's microphone slot.
    auto [mic_tx, mic_rx] = base::channel<Bytes>(ex, lhost::kMicQueue);
    hs.mic->set(std::move(mic_tx));
    CO_ASSERT(entry->mic_tx.try_send(audio_packet(7)) == base::TrySend::sent);
    auto mic = co_await base::with_timeout(base::system_clock(), 3s, mic_rx.recv());
    CO_ASSERT(mic && *mic);
    EXPECT_EQ(**mic, audio_packet(7));

    detour->host_side.close(0, "");
    detour->far_side.close(0, "");
    entry.reset();
    shared.reset();
    co_await close_console(*console);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::link::controller
