/*
 * Checks the task that turns the control stream's bytes into server messages on a bounded channel.
 * The fixture's tests build a string of frames, start the reader on a stream in memory, and look
 * at the messages delivered, how far the stream was read and whether the task finished. Test and
 * reader share the stream's state, so the position can still be read after the reader has dropped
 * its stream. The last test needs no reader and compares messages as text.
 */
#include "quillet/link/host/server_reader.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/host/testing.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/schema_text.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::link::host {
namespace {

using proto::ServerMsg;
using proto::testing::hex;

// A receiving stream over bytes in memory that ends, or fails, once they are
// read. The test keeps a view of how far the reader got.
struct MemoryStream {
  struct State {
    Bytes bytes;
    std::size_t pos = 0;
    bool fail_at_end = false;
  };
  std::shared_ptr<State> state;

  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) {
    auto s = state;
    // At the end a read gives 0, the sign of a closed stream, or an error if the test asked for
    // one. Empty input gets there on the first read.
    if (s->pos == s->bytes.size()) {
      if (s->fail_at_end) co_return std::unexpected(base::Error("stream reset"));
      co_return 0;
    }
    // Gives less than asked for when the bytes run out: with two bytes left, a read of four
    // returns 2 and the next one 0. This is how a frame cut short looks to the reader.
    const std::size_t n = std::min(out.size(), s->bytes.size() - s->pos);
    std::copy_n(s->bytes.begin() + static_cast<std::ptrdiff_t>(s->pos), n, out.begin());
    s->pos += n;
    co_return n;
  }
};
static_assert(relay::FrameSource<MemoryStream>);

void append_frame(Bytes& out, const ServerMsg& msg) { proto::encode_frame(out, msg); }

// Writes the length prefix by hand, low byte first, so that bodies the encoder would never produce
// can be framed. A body of 5 bytes gets the prefix 05 00 00 00.
void append_raw_frame(Bytes& out, const Bytes& body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}

ServerMsg registered(std::uint32_t code) {
  std::array<std::uint8_t, 16> secret{};
  secret.fill(0xC5);
  return ServerMsg{ServerMsg::Registered{code, proto::RelaySecret(secret)}};
}

ServerMsg incoming(std::size_t init_size) {
  return ServerMsg{ServerMsg::Incoming{9,
                                       proto::Peer{"A", proto::IpAddr{proto::IpAddr::V4{{10, 0, 0, 1}}}},
                                       proto::SocketAddr{proto::SocketAddrV4{{10, 0, 0, 2}, 1}},
                                       Bytes(init_size, 0x11)}};
}

// An Incoming whose frame body is exactly `size` bytes.
ServerMsg incoming_of_body_size(std::size_t size) {
  Bytes probe;
  append_frame(probe, incoming(1000));
  // Measures what the message needs besides `init`. This holds only while those other parts take
  // as many bytes around 1000 bytes of `init` as around the final number, and `size` must not be
  // below the overhead, or the unsigned subtraction wraps.
  const std::size_t overhead = probe.size() - proto::kFramePrefixSize - 1000;
  return incoming(size - overhead);
}

class ServerReaderTest : public ::testing::Test {
 protected:
  // Replaces the stream, the channel and the task, so one test can run several cases in turn.
  void start(Bytes bytes, bool fail_at_end = false) {
    stream = std::make_shared<MemoryStream::State>(MemoryStream::State{std::move(bytes), 0, fail_at_end});
    auto [tx, r] = base::channel<ServerMsg>(io.get_executor(), kServerMsgQueue);
    rx.emplace(std::move(r));
    // The reader gets the only sender, so the channel ends when the reader does.
    task = base::spawn(io.get_executor(), server_msg_reader(MemoryStream{stream}, std::move(tx)));
    settle();
  }
  void settle() {
    // A context that ran out of work is stopped, and poll() would do nothing without the restart.
    io.restart();
    io.poll();
  }
  // Every message delivered until the channel ends.
  std::vector<ServerMsg> drain() {
    std::vector<ServerMsg> out;
    settle();
    while (auto m = rx->try_recv()) {
      out.push_back(std::move(*m));
      // Taking a message makes room in a full channel; the reader has to run before the next
      // try_recv, or the loop would see only what was already queued.
      settle();
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<MemoryStream::State> stream;
  std::optional<base::Receiver<ServerMsg>> rx;
  base::TaskHandle task;
};

TEST_F(ServerReaderTest, AMessageOfANewerVersionIsSkippedWithOneDebugLine) {
  testing::CapturedLog log("debug");
  Bytes bytes;
  append_frame(bytes, registered(7));
  // A whole frame with a body of 5 bytes, the `len=5` in the log line: the prefix isn't counted.
  // The message after it shows that reading goes on at the next frame.
  append_raw_frame(bytes, hex("82 06 82 01 02"));
  append_frame(bytes, registered(8));
  start(bytes);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ServerMsg::Registered>(got[1].value).code, 8u);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(log.count("skipping a message from a newer version"), 1u);
  EXPECT_NE(log.text().find("DEBUG quillet_link::wire: skipping a message from a newer version variant=6 len=5"),
            std::string::npos)
      << log.text();
}

// What ends the reader, silently: the messages before it are delivered, the
// rest of the stream is never read.
TEST_F(ServerReaderTest, AnythingElseStopsTheReaderQuietly) {
  // Only an unknown variant of the message itself is skipped; one deeper inside a known message
  // ends the reader.
  const Bytes nested_unknown =
      hex("82 03 84 05 82 61 41 82 02 44 0A 00 00 01 82 00 82 44 0A 00 00 02 01 41 01");
  const Bytes missing_field = hex("82 01 81 07");
  const Bytes truncated = hex("82 01 82 07");
  struct Case {
    const char* name;
    Bytes tail;               // after one good frame
    bool stream_ends = false;  // right after the tail; otherwise a good frame follows
    bool fail_at_end = false;
  };
  std::vector<Case> cases;
  for (const auto& [name, body] : {std::pair{"nested unknown variant", nested_unknown},
                                   std::pair{"missing field", missing_field}, std::pair{"truncated", truncated}}) {
    Bytes tail;
    // The prefix matches the body, so the frame is read whole and fails only in decoding.
    append_raw_frame(tail, body);
    cases.push_back({name, tail});
  }
  // These tails go in without an added prefix. The first stops inside the four-byte length; the
  // second announces 5 bytes and brings 2.
  cases.push_back({"early eof in a length", hex("05 00"), true});
  cases.push_back({"early eof in a frame", hex("05 00 00 00 82 01"), true});
  cases.push_back({"stream error", {}, true, true});

  for (auto& c : cases) {
    testing::CapturedLog log("debug");
    Bytes bytes;
    append_frame(bytes, registered(1));
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    // Taken before the follow-up frame is added, so a position equal to `stop` proves that the bad
    // tail was consumed and nothing after it.
    const std::size_t stop = bytes.size();
    if (!c.stream_ends) append_frame(bytes, registered(2));  // never reached
    start(bytes, c.fail_at_end);
    const auto got = drain();
    EXPECT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE(task.finished()) << c.name;
    EXPECT_EQ(stream->pos, stop) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// The server closes the stream right after a frame: that message first,
// then the channel's end.
TEST_F(ServerReaderTest, AFrameThenTheEndIsDelivered) {
  Bytes bytes;
  append_frame(bytes, incoming(3));
  start(bytes);
  auto got = rx->try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ServerMsg::Incoming>(got->value).init, Bytes(3, 0x11));
  settle();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(rx->try_recv());
  // The outer optional tells whether recv() returned, the inner one whether it brought a message.
  // try_recv() can't tell an empty channel from an ended one, so the end needs this waiting call.
  std::optional<std::optional<ServerMsg>> last;
  auto waiter = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> { last = co_await rx->recv(); });
  settle();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value()) << "the channel ended";
}

TEST_F(ServerReaderTest, FramesUpToTheLimitAreRead) {
  Bytes bytes;
  append_frame(bytes, incoming_of_body_size(65'536));
  ASSERT_EQ(bytes.size(), proto::kFramePrefixSize + 65'536);
  const std::size_t first = bytes.size();
  append_frame(bytes, incoming_of_body_size(65'537));
  append_frame(bytes, registered(3));
  start(bytes);
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  const ServerMsg big = incoming_of_body_size(65'536);
  EXPECT_EQ(std::get<ServerMsg::Incoming>(got[0].value).init, std::get<ServerMsg::Incoming>(big.value).init);
  // The length alone rules the second frame out: the reader stops after its prefix, and the good
  // frame behind it is never delivered.
  EXPECT_EQ(stream->pos, first + proto::kFramePrefixSize) << "nothing of the frame over the limit is read";
}

// While sixteen messages wait, the reader holds the seventeenth and reads
// no further; taking one lets it go on.
TEST_F(ServerReaderTest, AFullChannelStopsTheReading) {
  Bytes bytes;
  std::vector<std::size_t> ends;
  // Eighteen frames cover each place a message can be: sixteen in the channel, one held by the
  // reader in its send, one still in the stream.
  for (std::uint32_t i = 1; i <= 18; ++i) {
    append_frame(bytes, registered(i));
    ends.push_back(bytes.size());
  }
  start(bytes);
  EXPECT_EQ(rx->queued(), 16u);
  // `ends` counts from 0, so ends[16] is the end of the 17th frame.
  EXPECT_EQ(stream->pos, ends[16]) << "the 17th is read and waits; the 18th isn't read";
  auto first = rx->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ServerMsg::Registered>(first->value).code, 1u);
  settle();
  EXPECT_EQ(rx->queued(), 16u);
  // The room made lets the 17th message in, and the reader goes on to read the 18th and hold it in
  // turn.
  EXPECT_EQ(stream->pos, ends[17]);
  const auto rest = drain();
  ASSERT_EQ(rest.size(), 17u);
  EXPECT_EQ(std::get<ServerMsg::Registered>(rest.back().value).code, 18u);
  EXPECT_TRUE(task.finished());
}

TEST_F(ServerReaderTest, AGoneReceiverEndsTheReader) {
  Bytes bytes;
  // More frames than the channel holds, so the reader is waiting in send() when the receiver goes,
  // and that send has to wake and fail. With sixteen or fewer it would have finished beforehand.
  for (std::uint32_t i = 1; i <= 20; ++i) append_frame(bytes, registered(i));
  start(bytes);
  rx.reset();
  settle();
  EXPECT_TRUE(task.finished());
  EXPECT_LT(stream->pos, bytes.size());
}

// The texts the connection loop logs for a message it refuses or ignores
// show no secret of the relay protocol.
TEST(ServerMsgText, SecretsAreRedacted) {
  std::array<std::uint8_t, 16> resume{};
  resume.fill(0xC5);
  proto::SessionGrant grant{5, "desk", "os", proto::RelaySecret(resume),
                            proto::SocketAddr{proto::SocketAddrV4{{10, 0, 0, 2}, 1}}};
  // Whole texts are compared, so a secret printed anywhere, also in the nested grant, makes a case
  // fail.
  const std::vector<std::pair<ServerMsg, std::string>> cases{
      {registered(7), "Registered { code: 7, secret: [redacted], session_only: None }"},
      {ServerMsg{ServerMsg::Rekeyed{proto::RelaySecret(resume)}}, "Rekeyed { secret: [redacted] }"},
      {ServerMsg{ServerMsg::ConnectResult{3, grant, std::nullopt}},
       "ConnectResult { req_id: 3, grant: Some(SessionGrant { session_id: 5, host_name: \"desk\", host_os: \"os\", "
       "resume: [redacted], observed: 10.0.0.2:1 }), reason: None }"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(proto::to_text(msg), text);
}

}  // namespace
}  // namespace quillet::link::host
