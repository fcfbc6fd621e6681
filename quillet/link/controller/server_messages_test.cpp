// The controller's server-message loop against a scripted server on
// loopback QUIC: what each message does, and how each activity ends it.
#include "quillet/link/controller/server_messages.hpp"

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/frame.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using base::Result;
using End = ServerLoopEnd;
using proto::Problem;
using proto::ServerMsg;

// A controller's control stream to a scripted server: the server holds the
// other ends.
struct Scripted {
  // Both peers are kept here because the connection and streams below run over their endpoints;
  // the struct has to outlive the loop under test.
  Peer server;
  Peer client;
  quic::Connection server_conn;
  quic::BiStream server_stream;
  std::shared_ptr<relay::PublishedLink> published;
};

// Sets up the connection in the direction the loop expects: the client dials, but the server opens
// the control stream and the client accepts it. The client's ends go into a PublishedLink and the
// server's stay with the test. Any failing step returns its error to the caller.
asio::awaitable<Result<Scripted>> connect_scripted(asio::any_io_executor ex) {
  Scripted s{Peer::make(ex), Peer::make(ex)};
  s.server.serve(with_bidi());
  const auto dial = s.client.dial_config(s.server.cert.fingerprint, with_bidi());
  // Dialling and accepting run side by side, since the handshake needs both ends; awaiting one
  // before starting the other would hang.
  auto [dialled, accepted] = co_await (s.client.endpoint->connect(s.server.address, dial) && accept_one(*s.server.endpoint));
  auto conn = QUILLET_CO_TRY(std::move(dialled));
  s.server_conn = QUILLET_CO_TRY(std::move(accepted));
  auto opened = co_await s.server_conn.open_bi();
  s.server_stream = QUILLET_CO_TRY(std::move(opened));
  // The client learns of the stream with its first byte.
  const Bytes ping{0, 0, 0, 0};
  auto wrote = co_await s.server_stream.send.write(ping);
  QUILLET_CO_TRY(std::move(wrote));
  auto got = co_await conn.accept_bi();
  auto bi = QUILLET_CO_TRY(std::move(got));
  Bytes empty;
  // The four zero bytes form a frame with an empty body. It is read away here so that the loop's
  // first read starts at the test's own messages.
  auto skipped = co_await relay::read_frame(bi.recv, empty, 16);
  QUILLET_CO_TRY(std::move(skipped));
  relay::RelayConnection rc;
  rc.endpoint = s.client.endpoint;
  rc.connection = conn;
  rc.control_send = std::move(bi.send);
  rc.control_recv = std::move(bi.recv);
  s.published = std::make_shared<relay::PublishedLink>(relay::PublishedLink{std::move(rc), {}, nullptr});
  co_return s;
}

// The hook keeps a reference to the observer, so the observer must outlive the link. The server
// details only fill the constructor; the tests use the connection from connect_scripted.
std::shared_ptr<relay::ControllerLink> controller_link(console::testing::RecordingObserver& observer) {
  auto link = std::make_shared<relay::ControllerLink>(relay::RelayServer{"127.0.0.1:1", "desk", "TestOS", {}}, nullptr);
  link->on_host_online = [&observer](std::uint32_t code) { observer.host_online(code); };
  return link;
}

Bytes frame_of(const ServerMsg& msg) {
  Bytes b;
  proto::encode_frame(b, msg);
  return b;
}

TEST(ServerMessages, EachMessageIsAppliedAndNewerOnesSkipped) {
  // Capture starts at debug level because skipped messages are logged no higher than that.
  base::testing::LogCapture log("debug");
  console::testing::RecordingObserver observer;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await connect_scripted(ex);
    CO_ASSERT_OK(s);
    auto link = controller_link(observer);
    // Ids 5 and 6 are registered before the script is sent, since an answer to an unregistered id
    // is dropped, as 999 shows.
    auto granted = link->pending().add(ex, 5);
    auto refused = link->pending().add(ex, 6);
    CO_ASSERT(granted && refused);

    proto::SessionGrant grant{.session_id = 77, .host_name = "desk"};
    proto::RelaySecret secret;
    // A non-zero byte makes the secret differ from a default one; the log checks below expect the
    // redaction mark in its place.
    secret.data()[0] = 0xAB;
    Bytes script;
    auto add = [&](const Bytes& b) { script.insert(script.end(), b.begin(), b.end()); };
    add(frame_of(ServerMsg{ServerMsg::ConnectResult{999, grant, std::nullopt}}));  // nobody waits
    add(frame_of(ServerMsg{ServerMsg::ConnectResult{5, grant, std::nullopt}}));
    // The first answer has already completed id 5, so this refusal must not replace the grant
    // checked further down.
    add(frame_of(ServerMsg{ServerMsg::ConnectResult{5, std::nullopt, 0}}));  // repeated
    // Four length bytes, lowest first, then a body of three bytes, which is the len=3 expected in
    // the log. These are written by hand because ServerMsg has no such variants to encode.
    add(Bytes{3, 0, 0, 0, 0x82, 0x00, 0x80});                                   // variant 0
    add(Bytes{3, 0, 0, 0, 0x82, 0x09, 0x80});                                   // variant 9
    add(frame_of(ServerMsg{ServerMsg::HostOnline{123456}}));
    add(frame_of(ServerMsg{ServerMsg::Registered{654321, secret}}));
    add(frame_of(ServerMsg{ServerMsg::Incoming{9, proto::Peer{"desk", {}}, {}, Bytes{1}}}));
    add(frame_of(ServerMsg{ServerMsg::Rekeyed{secret}}));
    // Placed last on purpose: id 6 gets its answer only if the loop survived the skipped and
    // ignored messages before it. Reason 3 should reach the caller as HostOffline.
    add(frame_of(ServerMsg{ServerMsg::ConnectResult{6, std::nullopt, 3}}));
    CO_ASSERT_OK(co_await s->server_stream.send.write(script));
    // Finishing the stream after the script gives the loop its end; otherwise on_server_msg would
    // go on waiting for another frame.
    s->server_stream.send.finish();

    // `tx` stays in scope although nothing is sent: without a sender the writer would end at once
    // and could win over the reader.
    auto [tx, rx] = base::channel<proto::ServerRequest>(ex, 64);
    auto end = co_await on_server_msg(link, s->published, std::move(rx));
    EXPECT_EQ(end.which, End::Which::Reader);
    EXPECT_TRUE(end.how) << "the server finished the stream: a clean end";

    auto first = co_await granted->recv();
    // Two layers are checked: whether the channel delivered anything, and whether that answer is a
    // grant or an error.
    CO_ASSERT(first && *first);
    EXPECT_EQ(**first, grant);
    auto second = co_await refused->recv();
    CO_ASSERT(second && !*second);
    EXPECT_EQ(Problem::from_error(second->error()), Problem::of(Problem::Kind::HostOffline));
    // Both calls were taken off the waiting list when answered, and the stray answers added
    // nothing to it.
    EXPECT_EQ(link->pending().waiting(), 0u);
  });

  const auto skipped = log.lines_with("skipping a message from a newer version");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("quillet_link::wire"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("variant=0 len=3"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[1].find("variant=9 len=3"), std::string::npos) << skipped[1];
  const auto back = log.lines_with("a host we were waiting for is back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("INFO quillet_link::controller"), std::string::npos) << back[0];
  EXPECT_NE(back[0].find("code=123456"), std::string::npos) << back[0];
  EXPECT_EQ(observer.online(), std::vector<std::uint32_t>{123456});
  const auto ignored = log.lines_with("ignoring server message: ");
  ASSERT_EQ(ignored.size(), 3u);
  for (const auto& line : ignored) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(ignored[0].find("Registered"), std::string::npos) << ignored[0];
  EXPECT_NE(ignored[0].find("[redacted]"), std::string::npos) << ignored[0];
  EXPECT_NE(ignored[1].find("Incoming"), std::string::npos) << ignored[1];
  EXPECT_NE(ignored[2].find("[redacted]"), std::string::npos) << ignored[2];
  // One INFO line for the returned host and three WARN lines for the ignored messages make four.
  // The answers for 999 and the repeated 5 would raise the count if they were logged.
  EXPECT_EQ(log.lines_with("quillet_link::controller").size(), 4u)
      << "answers nobody waits for are dropped without a word";
}

TEST(ServerMessages, RequestsGoOutInOrderAndTheWriterEndsWithItsSenders) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await connect_scripted(ex);
    CO_ASSERT_OK(s);
    console::testing::RecordingObserver observer;
    auto link = controller_link(observer);
    auto [tx, rx] = base::channel<proto::ServerRequest>(ex, 64);
    // Both requests are queued before the loop starts, so the order seen by the server is the
    // queue's own and not a matter of timing.
    for (std::uint32_t id : {0u, 1u}) {
      CO_ASSERT(tx.try_send(proto::ServerRequest{proto::ServerRequest::Connect{id, 123456, std::nullopt, Bytes{7}}}) ==
                base::TrySend::sent);
    }
    // Filled in by the spawned loop when it ends, so an empty value means it is still running. The
    // loop holds references to this and other locals, which is why the test waits for it before
    // returning.
    std::optional<End> end;
    auto loop = base::spawn(ex, [&, rx = std::move(rx)]() mutable -> base::Awaitable<void> {
      end = co_await on_server_msg(link, s->published, std::move(rx));
    });
    Bytes body;
    for (std::uint32_t id : {0u, 1u}) {
      auto got = co_await relay::read_frame(s->server_stream.recv, body, 65536);
      CO_ASSERT(got && *got);
      auto request = proto::decode_message<proto::ServerRequest>(body);
      CO_ASSERT(request);
      EXPECT_EQ(std::get<proto::ServerRequest::Connect>(std::get<proto::ServerRequest>(*request).value).req_id, id);
    }
    EXPECT_FALSE(end) << "the loop runs while a sender is left";
    // Drops the only sender. The server has neither finished its stream nor closed the connection,
    // so the writer is the one activity that can end.
    tx = {};
    auto last = co_await relay::read_frame(s->server_stream.recv, body, 65536);
    EXPECT_TRUE(last && !*last) << "the send half is finished once every sender has gone";
    // The server can see the finished stream before the loop has stored its result, so `end` is
    // read only after this wait.
    co_await loop.wait();
    CO_ASSERT(end);
    EXPECT_EQ(end->which, End::Which::Writer);
    EXPECT_TRUE(end->how);
    // The loop the relay link runs reads that end as an error: only the
    // server's finishing the stream is clean.
  });
}

TEST(ServerMessages, AClosedConnectionEndsTheLoopWithItsReason) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await connect_scripted(ex);
    CO_ASSERT_OK(s);
    console::testing::RecordingObserver observer;
    auto link = controller_link(observer);
    // The sender is kept until the test is over, which rules out the writer's clean end as the
    // reason the loop stops.
    auto [tx, rx] = base::channel<proto::ServerRequest>(ex, 64);
    std::optional<End> end;
    auto loop = base::spawn(ex, [&, rx = std::move(rx)]() mutable -> base::Awaitable<void> {
      end = co_await on_server_msg(link, s->published, std::move(rx));
    });
    // Lets the loop run for a while with nothing to do, to show that an idle connection doesn't
    // end it.
    co_await sleep(20ms);
    EXPECT_FALSE(end);
    s->server_conn.close(7, "going away");
    co_await loop.wait();
    CO_ASSERT(end);
    // The reader's stream goes with the connection: whichever of the two
    // saw it first reports the peer's reason.
    EXPECT_NE(end->which, End::Which::Writer);
    CO_ASSERT(!end->how);
    // The reason is looked for in the whole error chain, because a read error may wrap the close
    // reason instead of being it.
    EXPECT_NE(end->how.error().chain_text().find("going away"), std::string::npos) << end->how.error().chain_text();
  });
}

}  // namespace
}  // namespace quillet::link::controller
