// What a connection counts of the bytes its peer acknowledged: those of the
// unidirectional streams it opened, and nothing of a bidirectional stream,
// however much moves on it; and what each stream holds meanwhile.
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

using namespace test;

TEST(UniStreamBytesAcked, CountsOurUnidirectionalStreamsOnlyAndStandsWhileThePeerTakesNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer server = Peer::make(ex), client = Peer::make(ex);
    auto windows = with_bidi();
    windows.stream_receive_window = 16 * 1024;
    server.serve(windows);
    const ClientConfig dial = client.dial_config(server.cert.fingerprint);
    auto [conn, accepted] = co_await (client.endpoint->connect(server.address, dial) && accept_one(*server.endpoint));
    CO_ASSERT_OK(conn);
    CO_ASSERT_OK(accepted);

    // Requests and answers on a bidirectional stream, each acknowledged.
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    const Bytes request = pattern(10'000, 1);
    CO_ASSERT_OK(co_await bi->send.write(request));
    bi->send.finish();
    auto peer_bi = co_await accepted->accept_bi();
    CO_ASSERT_OK(peer_bi);
    auto got = co_await peer_bi->recv.read_to_end(1 << 20);
    CO_ASSERT_OK(got);
    const Bytes answer = pattern(50'000, 2);
    CO_ASSERT_OK(co_await peer_bi->send.write(answer));
    peer_bi->send.finish();
    auto answered = co_await bi->recv.read_to_end(1 << 20);
    CO_ASSERT_OK(answered);
    CO_ASSERT_OK(co_await bi->send.done());
    CO_ASSERT_OK(co_await peer_bi->send.done());
    EXPECT_EQ(conn->uni_stream_bytes_acked(), 0u);
    EXPECT_EQ(accepted->uni_stream_bytes_acked(), 0u);

    // A unidirectional stream read to its end counts whole, on its sender's
    // side alone.
    auto uni = co_await conn->open_uni();
    CO_ASSERT_OK(uni);
    const Bytes read_whole = pattern(30'000, 3);
    CO_ASSERT_OK(co_await uni->write(read_whole));
    uni->finish();
    auto in = co_await accepted->accept_uni();
    CO_ASSERT_OK(in);
    auto all = co_await in->read_to_end(1 << 20);
    CO_ASSERT_OK(all);
    CO_ASSERT_OK(co_await uni->done());
    EXPECT_EQ(conn->uni_stream_bytes_acked(), read_whole.size());
    EXPECT_EQ(accepted->uni_stream_bytes_acked(), 0u);
    EXPECT_EQ(uni->held(), 0u) << "all of it acknowledged";
    EXPECT_EQ(in->unread(), 0u) << "all of it read";

    // One the peer accepts and never reads: what its window let in, then
    // nothing more.
    auto unread = co_await conn->open_uni();
    CO_ASSERT_OK(unread);
    const Bytes big = pattern(200'000, 4);
    CO_ASSERT_OK(co_await unread->write(big));
    auto held = co_await accepted->accept_uni();
    CO_ASSERT_OK(held);
    const std::uint64_t full = read_whole.size() + windows.stream_receive_window;
    EXPECT_TRUE(co_await until([&] { return conn->uni_stream_bytes_acked() == full; }));
    co_await sleep(300ms);
    EXPECT_EQ(conn->uni_stream_bytes_acked(), full);
    // What each side holds of it: the receiver its window's worth, unread;
    // the sender the rest, unacknowledged.
    EXPECT_EQ(held->unread(), windows.stream_receive_window);
    EXPECT_EQ(unread->held(), big.size() - windows.stream_receive_window);
    conn->close(0, "");
  });
}

}  // namespace
}  // namespace quillet::link::quic
