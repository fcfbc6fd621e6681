// Sessions that the real session start builds, through the relay in
// process, with the host's side of the handshake answering and the test
// speaking for the host afterwards: what the session is made of, how its
// messages travel both ways, and how it ends.
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/frame.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using base::Result;
using handshake::testing::FakePolicy;
using proto::ControllerMsg;
using proto::HostMsg;
using proto::Problem;

// A host registered with the relay that answers each Incoming with the
// handshake and keeps what it accepted.
struct TestHost {
  relay::RelayConnection conn;
  std::shared_ptr<lanes::LaneRouter> router;
  std::uint32_t code = 0;
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::vector<handshake::HostAccepted> accepted;
  base::TaskHandle loop;

  asio::awaitable<void> serve(std::shared_ptr<TestHost> self) {
    auto ex = co_await asio::this_coro::executor;
    base::TaskGroup sessions(ex);
    Bytes body;
    for (;;) {
      auto got = co_await relay::read_frame(conn.control_recv, body, proto::kServerFrameLimit);
      if (!got || !*got) break;
      auto msg = proto::decode_server_msg(body);
      if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) break;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&std::get<proto::ServerMsg>(*msg).value);
      if (!incoming) continue;
      handshake::HostAcceptInput input{conn.connection, router, incoming->session_id, incoming->init, policy};
      sessions.spawn([self, input = std::move(input)]() mutable -> base::Awaitable<void> {
        auto done = co_await handshake::accept_handshake(std::move(input));
        EXPECT_TRUE(done) << done.error().chain_text();
        if (done) self->accepted.push_back(std::move(*done));
      });
    }
    co_await sessions.close();
  }

  // One sealed host message on session `i`'s Control lane.
  asio::awaitable<bool> send(std::size_t i, const HostMsg& m) {
    auto& a = accepted[i];
    Bytes frame = proto::encode_frame(m).frame;
    if (!crypto::seal_frame(a.result.keys.control.seal, frame)) co_return false;
    co_return (co_await a.control.write(frame)).has_value();
  }

  asio::awaitable<void> close() {
    if (router) router->close();
    if (conn.connection) conn.connection.close(0, "");
    co_await loop.wait();
    accepted.clear();
  }
};

asio::awaitable<Result<std::shared_ptr<TestHost>>> start_host(tools::relay::testing::SessionFixture& fixture) {
  auto ex = co_await asio::this_coro::executor;
  auto host = std::make_shared<TestHost>();
  proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
  auto connected = co_await relay::connect_relay(fixture.server(), proto::PeerRole::Host, reg);
  host->conn = QUILLET_CO_TRY(std::move(connected));
  host->router = lanes::LaneRouter::create(ex, host->conn.connection);
  Bytes body;
  auto got = co_await relay::read_frame(host->conn.control_recv, body, proto::kServerFrameLimit);
  if (!got || !*got) co_return base::fail("no registration answer");
  auto msg = proto::decode_server_msg(body);
  if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) co_return base::fail("an unreadable answer");
  auto* registered = std::get_if<proto::ServerMsg::Registered>(&std::get<proto::ServerMsg>(*msg).value);
  if (!registered) co_return base::fail("not registered");
  host->code = registered->code;
  host->policy->control_code = host->code;
  host->loop = base::spawn(ex, host->serve(host));
  co_return host;
}

template <class P>
asio::awaitable<bool> until(P pred, int tries = 1000) {
  for (int i = 0; i < tries && !pred(); ++i) co_await sleep(5ms);
  co_return pred();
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

asio::awaitable<Result<Console>> open_console(asio::any_io_executor ex, tools::relay::testing::SessionFixture& fixture) {
  Console c;
  auto config = std::make_shared<ControllerConfig>(ControllerConfig{fixture.server()});
  c.state = start_console(ex, ConsoleStart{.config = config,
                                           .identity = identity_of(handshake::testing::static_key(1)),
                                           .start_session = start_session});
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
    auto console = co_await open_console(ex, **fixture);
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
    EXPECT_EQ((*closed_of(*channel))["problem"]["kind"], "kicked");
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
    auto console = co_await open_console(ex, **fixture);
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

Bytes audio_payload(const std::vector<std::uint32_t>& seqs) {
  Bytes payload;
  for (auto s : seqs) {
    const Bytes p = audio_packet(s);
    std::uint8_t len[4];
    base::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(p.size()));
    payload.insert(payload.end(), len, len + 4);
    payload.insert(payload.end(), p.begin(), p.end());
  }
  return payload;
}

TEST(SessionThroughRelay, DatagramsMeasureTheRoundTripAndCarrySoundBothWays) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture);
    CO_ASSERT_OK(host);
    (*host)->policy->admitted.push_back(*handshake::testing::static_key(1).public_key);
    auto console = co_await open_console(ex, **fixture);
    CO_ASSERT_OK(console);
    auto shared = console->shared();
    auto channel = std::make_shared<console::testing::RecordingChannel>();
    ConnectParams p;
    p.code = proto::format_code((*host)->code);
    p.console = channel;
    auto outcome = co_await connect(shared, std::move(p));
    CO_ASSERT(outcome);
    auto entry = shared->find_session(outcome->sid);
    CO_ASSERT(entry);
    CO_ASSERT(co_await until([&] { return (*host)->accepted.size() == 1; }));
    auto& a = (*host)->accepted[0];
    auto& keys = a.result.keys;
    const std::uint64_t session_id = a.lanes.session_id();
    auto host_paths = paths::SessionShared::create(ex, (*host)->conn.connection);
    paths::DatagramSealer sealer(session_id, std::move(keys.control_datagrams.seal));

    // The controller's next control datagram at the host.
    auto next_datagram = [&]() -> asio::awaitable<std::optional<proto::ControllerDatagram>> {
      for (;;) {
        auto d = co_await base::with_timeout(base::system_clock(), 3s, a.lanes.control_datagrams().recv());
        if (!d || !*d) co_return std::nullopt;
        if (auto opened = paths::open_controller_datagram(keys.control_datagrams.open, (**d).bytes)) co_return opened;
      }
    };
    // The first statistics tick's Ping, answered: the console's next
    // figures carry the round trip.
    auto ping = co_await next_datagram();
    CO_ASSERT(ping && std::holds_alternative<proto::ControllerDatagram::Ping>(ping->value));
    paths::send_host_datagram(*host_paths, sealer,
                              proto::HostDatagram{proto::HostDatagram::Pong{std::get<0>(ping->value).t}});
    auto with_rtt = [&] {
      for (const auto& e : channel->events()) {
        if (e["type"] == "stats" && e.contains("rttMs")) return true;
      }
      return false;
    };
    CO_ASSERT(co_await until(with_rtt, 600));

    // The page's acknowledgement reaches the host.
    entry->ack_slots->send_frame_ack(1, 42, 4200);
    std::optional<proto::ControllerDatagram> ack;
    for (int i = 0; i < 5 && !(ack && std::holds_alternative<proto::ControllerDatagram::Ack>(ack->value)); ++i) {
      ack = co_await next_datagram();
    }
    CO_ASSERT(ack);
    EXPECT_EQ(*ack, (proto::ControllerDatagram{proto::ControllerDatagram::Ack{42, 4200, 1}}));

    // Host sound: the datagram carrying packet 2 is lost on the way; the
    // next one brings it back, in order.
    for (const auto& seqs : {std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{1, 2, 3}}) {
      auto sealed = paths::seal_audio_datagram(keys.audio.seal, session_id, audio_payload(seqs));
      CO_ASSERT(sealed);
      CO_ASSERT((*host)->conn.connection.send_datagram(*sealed));
    }
    CO_ASSERT(co_await until([&] { return channel->media().size() == 3; }));
    EXPECT_EQ(channel->media(), (std::vector<Bytes>{audio_packet(1), audio_packet(2), audio_packet(3)}));

    // The page's microphone reaches the host as an audio datagram.
    CO_ASSERT(entry->mic_tx.try_send(audio_packet(7)) == base::TrySend::sent);
    auto mic = co_await base::with_timeout(base::system_clock(), 3s, a.lanes.audio().recv());
    CO_ASSERT(mic && *mic);
    Bytes& datagram = **mic;
    auto opened = crypto::open(keys.audio.open, std::span(datagram).subspan(paths::kDatagramHeader));
    CO_ASSERT(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), audio_payload({7}));

    entry.reset();
    shared.reset();
    co_await close_console(*console);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::link::controller
