// The host's end of the clipboard pipe with the test as the tray, and as the
// peer whose files the tray reads through the host: the answers to the
// tray's reads and listings, the peer's Ready, the tray slot across
// reconnects, and who may connect at all.
#include "quillet/app/service/clip_pipe_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/testing/clip_msg_print.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/testing/files_peer.hpp"
#include "quillet/app/service/testing/line_peer.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

namespace asio = boost::asio;
using clipboard::ClipFrame;
using clipboard::Msg;
using link::files::Files;
using proto::FileError;
using proto::FileMsg;
using testing::byte_at;
using testing::FilesPeer;
using testing::SentSink;
using testing::pump_until;

// Over three full reads: 3 × 1,048,576 = 3,145,728, so reads from the start at the 1 MiB limit
// stay clear of the end until the fourth.
constexpr std::uint64_t kSize = 3'500'000;
constexpr std::uint32_t kClip = 7;

// The host's handler, the peer and the tray's reader share one io context, and nothing moves
// unless the test pumps it. Requests go in through a Tray, what the host asks of the peer lands in
// sink, and the placed offers live in state.
class ClipPipeServerTest : public base::testing::IoTest {
 protected:
  // The files object comes first because its instance number is half of the offer's key. The offer
  // is placed before a tray connects, so a first request already finds it.
  ClipPipeServerTest() {
    files = testing::host_files(ex(), sink, clock, 3);
    key = clipboard::offer_key(files->instance(), kClip);
    place(key);
  }
  // The handlers hold a reference to state, so the last settle runs what is left of them while the
  // members still exist.
  ~ClipPipeServerTest() override {
    tasks.clear();
    files->close();
    settle();
  }

  // Each offer has the same one folder and the same clip number whatever its key, so tests can add
  // further keys without preparing other files.
  void place(std::uint64_t k) {
    proto::FileEntry photos{.path = {"photos"}, .kind = proto::FileKind::Dir, .size = 0, .mtime = {}, .target = {}};
    state.place({k, files, std::make_shared<const link::files::Entries>(link::files::Entries{photos}), kClip});
  }
  // The first settle lets the host send its messages, the peer then answers them, and the second
  // settle brings those answers through to the tray.
  void pump() {
    settle();
    peer.pump(*files, sink->sent);
    settle();
  }

  // A tray connected through a socket pair: its frames are written by the
  // test and its answers collected.
  struct Tray {
    explicit Tray(asio::io_context& io) : socket(io) {}
    ClipSocket socket;
    std::vector<ClipFrame> got;
    bool ended = false;
  };
  // Connects one more tray and puts its channel in the slot, so the tray connected last holds it.
  // Two tasks run for each: the host's handler on one end of the pair, and the reader that fills
  // got on the other.
  std::shared_ptr<Tray> connect() {
    auto tray = std::make_shared<Tray>(io);
    ClipSocket host(io);
    asio::local::connect_pair(host, tray->socket);
    auto [channel, outgoing] = clipboard::ClipChannel::create(ex(), clock);
    state.install(channel);
    channels.push_back(channel);
    tasks.push_back(base::spawn(ex(), handle_clip_pipe(std::move(host), channel, std::move(outgoing), state)));
    tasks.push_back(base::spawn(ex(), [tray]() -> base::Awaitable<void> {
      for (;;) {
        auto reading = clipboard::read_clip_frame(tray->socket);
        auto frame = co_await std::move(reading);
        // A failed read and an end without a frame both stop the reader; the frames already
        // collected stay in got.
        if (!frame || !*frame) break;
        tray->got.push_back(std::move(**frame));
      }
      tray->ended = true;
    }));
    return tray;
  }
  // The failed assertion leaves this helper, not the test that called it, so a frame that can't be
  // encoded shows up there as an answer that doesn't come.
  void send(Tray& tray, const Msg& m) {
    const auto frame = clipboard::encode_clip_frame(m);
    ASSERT_TRUE(frame);
    asio::write(tray.socket, asio::buffer(*frame));
  }
  // Sends a request and waits for its one answer.
  ClipFrame ask(Tray& tray, const Msg& m) {
    // The count is taken before sending, and the first new frame is taken for the answer. No other
    // answer may be outstanding when this is called. After a timeout the caller gets an empty
    // frame instead of a stale one.
    const std::size_t before = tray.got.size();
    send(tray, m);
    EXPECT_TRUE(pump_until([this] { pump(); }, [&] { return tray.got.size() > before; }));
    return tray.got.size() > before ? tray.got.back() : ClipFrame{};
  }
  // Path and size are the same for every number; it is the file number that tells one read state
  // from another.
  Msg::RemoteRead read(std::uint64_t req, std::uint64_t file, std::uint64_t offset, std::uint32_t len) const {
    return {.req = req, .key = key, .file = file, .path = {"photos", "a.jpg"}, .size = kSize, .mtime = {},
            .offset = offset, .len = len};
  }
  // The expected message without its bytes, which travel beside it in the frame and are checked on
  // their own.
  static Msg data(std::uint64_t req, std::optional<FileError> error, bool eof) {
    return Msg{Msg::Data{.req = req, .error = error, .eof = eof}};
  }
  // Stops at the first wrong byte, so a shifted offset gives one failure instead of a million. An
  // empty payload passes, which is why the callers check the size as well.
  static void expect_bytes(const Bytes& got, std::uint64_t from) {
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != byte_at(from + i)) {
        ADD_FAILURE() << "byte " << from + i;
        return;
      }
    }
  }
  std::size_t ready_sent() const {
    return static_cast<std::size_t>(std::count_if(sink->sent.begin(), sink->sent.end(), [](const FileMsg& m) {
      return std::holds_alternative<FileMsg::Ready>(m.value);
    }));
  }

  std::shared_ptr<SentSink> sink = std::make_shared<SentSink>();
  std::shared_ptr<Files> files;
  FilesPeer peer;
  std::uint64_t key = 0;
  // Declared before the channels and tasks, so it is destroyed after them: the handlers work on it
  // by reference.
  clipboard::TrayClipState state;
  // In the order of connecting: channels[0] belongs to the first tray.
  std::vector<std::shared_ptr<clipboard::ClipChannel>> channels;
  std::vector<base::TaskHandle> tasks;
};

TEST_F(ClipPipeServerTest, RemoteReadsAnswerWithinTheirLimits) {
  auto tray = connect();
  struct Step {
    const char* name;
    Msg::RemoteRead read;
    Msg answer;
    std::size_t bytes;
  };
  // The steps build on each other, since all of them read file 4 and so share one position. The
  // third ends at 2,097,152, short of the size, hence no eof. The fourth starts at 3,499,900 and
  // asks for 1 MiB, but 100 bytes are left, so it gets those with eof. A length of 0 reports eof
  // at the size but not at the start.
  const Step steps[] = {
      {"len 0", read(1, 4, 0, 0), data(1, {}, false), 0},
      {"5,000,000 asked, 1 MiB given", read(2, 4, 0, 5'000'000), data(2, {}, false), 1'048'576},
      {"the next MiB on the same range", read(3, 4, 1'048'576, 1'048'576), data(3, {}, false), 1'048'576},
      {"the last bytes", read(4, 4, kSize - 100, 1'048'576), data(4, {}, true), 100},
      {"len 0 at the end", read(5, 4, kSize, 0), data(5, {}, true), 0},
      {"an offset past the size", read(6, 4, kSize + 10, 10), data(6, {}, true), 0},
      {"back to the start", read(7, 4, 0, 10), data(7, {}, false), 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const ClipFrame got = ask(*tray, Msg{s.read});
    EXPECT_EQ(got.msg, s.answer);
    EXPECT_EQ(got.payload.size(), s.bytes);
    expect_bytes(got.payload, std::min(s.read.offset, kSize));
  }
  // One Fetch for the sequential part, and one more after the seek back.
  EXPECT_EQ(std::count_if(sink->sent.begin(), sink->sent.end(),
                          [](const FileMsg& m) { return std::holds_alternative<FileMsg::Fetch>(m.value); }),
            3);
  // Seven requests with one file number leave one state, even after the reads at and past the end.
  EXPECT_EQ(state.remote_reads(), 1u);
}

TEST_F(ClipPipeServerTest, ReadsOfForgottenFilesAndOffers) {
  auto tray = connect();
  // Creates the state of file 4, which the close below then has to remove.
  EXPECT_EQ(ask(*tray, Msg{read(1, 4, 0, 10)}).msg, data(1, {}, false));
  // Closed, then asked again from an offset: a new state reads from there.
  send(*tray, Msg{Msg::RemoteClose{.file = 4}});
  // RemoteClose has no answer of its own, so it goes out with send, and the next answer to arrive
  // is the one for request 2.
  const ClipFrame again = ask(*tray, Msg{read(2, 4, 2'000'000, 100)});
  EXPECT_EQ(again.msg, data(2, {}, false));
  EXPECT_EQ(again.payload.size(), 100u);
  expect_bytes(again.payload, 2'000'000);
  // The key pushed out of the placed offers: a number with a state still
  // reads, a new number is expired.
  for (std::uint32_t clip = 100; clip < 104; ++clip) place(clipboard::offer_key(files->instance(), clip));
  EXPECT_FALSE(state.find_placed(key));
  // Starts where the last read stopped, 2,000,000 + 100, and needs no offer because file 4 still
  // has its state. File 5 has none, so the host must look for the offer and finds it gone.
  EXPECT_EQ(ask(*tray, Msg{read(3, 4, 2'000'100, 10)}).msg, data(3, {}, false));
  const ClipFrame expired = ask(*tray, Msg{read(4, 5, 0, 10)});
  EXPECT_EQ(expired.msg, data(4, FileError::Expired, true));
  EXPECT_TRUE(expired.payload.empty());
  EXPECT_EQ(ask(*tray, Msg{Msg::RemoteList{.req = 5, .key = key, .path = {"photos"}, .recursive = true}}).msg,
            (Msg{Msg::Listed{.req = 5, .entries = {}, .error = FileError::Expired}}));
}

TEST_F(ClipPipeServerTest, ThePeersEndMidReadGivesItsErrorAndTheBytesBefore) {
  auto tray = connect();
  // The peer stops after this many bytes, which leaves the 1 MiB read waiting for more.
  peer.cap = 100'000;
  send(*tray, Msg{read(1, 4, 0, 1'048'576)});
  // Closing earlier could cut off bytes still under way, and the payload size below would then
  // vary.
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return peer.sent_bytes == 100'000; }));
  files->close();
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return !tray->got.empty(); }));
  const auto& answer = std::get<Msg::Data>(tray->got.back().msg.value);
  EXPECT_TRUE(answer.error.has_value());
  // No eof, although no more bytes will come: the read broke off at 100,000, well before the
  // file's end.
  EXPECT_FALSE(answer.eof);
  EXPECT_EQ(tray->got.back().payload.size(), 100'000u);
  expect_bytes(tray->got.back().payload, 0);
}

TEST_F(ClipPipeServerTest, ListingsReadyAndMessagesOnlyTheHostSends) {
  base::testing::LogCapture logs("debug");
  auto tray = connect();
  const ClipFrame listed = ask(*tray, Msg{Msg::RemoteList{.req = 1, .key = key, .path = {"photos"}, .recursive = false}});
  const auto& l = std::get<Msg::Listed>(listed.msg.value);
  EXPECT_EQ(l.req, 1u);
  EXPECT_EQ(l.error, std::nullopt);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].path, proto::FilePath{"a.jpg"});

  // Ready isn't answered on the pipe, so the test watches what reaches the peer. The peer is told
  // its own clip number, not the key the tray used.
  send(*tray, Msg{Msg::Ready{.key = key}});
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return ready_sent() == 1; }));
  EXPECT_EQ(std::get<FileMsg::Ready>(sink->sent.back().value).clip, kClip);

  // A message only the host sends is logged and the connection goes on;
  // "ready" after a withdraw sends the peer nothing.
  send(*tray, Msg{Msg::Withdraw{.key = key}});
  state.remove_placed(key);
  send(*tray, Msg{Msg::Ready{.key = key}});
  // Frames arrive in order, so this answer shows that the host has already read the Withdraw and
  // the second Ready. Without it the counts below could be taken too early.
  EXPECT_EQ(ask(*tray, Msg{read(2, 9, 0, 1)}).msg, data(2, FileError::Expired, true));
  EXPECT_EQ(ready_sent(), 1u);
  EXPECT_EQ(logs.lines_with(fmt::format(R"(unexpected clipboard pipe message from the tray other="Withdraw {{ key: {} }}")", key)).size(), 1u);
}

// A tree whose listing can't cross in one frame: the tray hears "too many"
// and its connection goes on.
TEST_F(ClipPipeServerTest, AListingPastTheFrameLimitIsTooManyEntries) {
  auto tray = connect();
  // Deep paths of long names: 16 KiB an entry.
  proto::FilePath deep(16, std::string(1000, 'f'));
  peer.listing.clear();
  // Counts just the names, 16 × 1,000 bytes an entry, and leaves out quotes and the other fields.
  // The encoded listing is therefore over the limit for certain when the loop ends.
  for (std::size_t i = 0; peer.listing.size() * 16'000 <= clipboard::kClipMaxJson; ++i) {
    // Padded with zeros to 1,000 characters, so each path is different while its length stays the
    // same.
    deep.back() = fmt::format("{:0>1000}", i);
    peer.listing.push_back({.path = deep, .kind = proto::FileKind::File, .size = i, .mtime = {}, .target = {}});
  }
  EXPECT_EQ(ask(*tray, Msg{Msg::RemoteList{.req = 1, .key = key, .path = {"photos"}, .recursive = true}}).msg,
            (Msg{Msg::Listed{.req = 1, .entries = {}, .error = FileError::TooMany}}));
  EXPECT_FALSE(tray->ended);
  EXPECT_EQ(ask(*tray, Msg{read(2, 4, 0, 10)}).msg, data(2, {}, false));
}

TEST_F(ClipPipeServerTest, AConnectionsEndFailsTheHostsRequestsAndKeepsANewerSlot) {
  base::testing::LogCapture logs("debug");
  auto old_tray = connect();
  auto new_tray = connect();
  EXPECT_EQ(state.channel(), channels[1]);
  // The host asks the old tray something and waits, as a blocking worker does.
  base::Result<clipboard::ClipItem> answer = base::fail("none");
  // The request blocks its thread until it is answered or failed, so it can't run on this one,
  // which has to pump the connection.
  std::jthread asking([&] { answer = channels[0]->request(Msg{Msg::ReadCopied{}}); });
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return old_tray->got.size() == 1; }));
  // Leaves a read state behind on the old connection, so that its removal at the end can be seen.
  // The second frame is this answer; the first was the host's own request, which the tray leaves
  // unanswered.
  send(*old_tray, Msg{read(1, 4, 0, 10)});
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return old_tray->got.size() == 2; }));
  EXPECT_EQ(state.remote_reads(), 1u);
  old_tray->socket.close();
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] {
    return !logs.lines_with("the tray stopped handling clipboard files").empty();
  }));
  // Joined before answer is read, since the other thread writes it.
  asking.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(*answer.error().find<clipboard::ClipRequestFailure>(), clipboard::ClipRequestFailure::ended);
  EXPECT_EQ(state.channel(), channels[1]);
  EXPECT_EQ(state.remote_reads(), 0u);
  EXPECT_FALSE(channels[0]->send(Msg{Msg::Withdraw{.key = 1}}));
  EXPECT_TRUE(channels[1]->send(Msg{Msg::Withdraw{.key = 1}}));
  // A tray that closes its socket is an ordinary end and isn't logged as a failed read.
  EXPECT_TRUE(logs.lines_with("clipboard pipe read failed").empty());
}

// The real listener: only this user's trays of this session get the slot.
class ClipPipeListenerTest : public base::testing::IoTest {
 protected:
  // The server holds pointers to state and clock, and its session callback uses this fixture, so
  // it has to end before the members go.
  ~ClipPipeListenerTest() override {
    serving.cancel();
    settle();
  }
  void start(uid_t uid) {
    // The callback reads session_answer anew at each call, so a test can change the answer between
    // connections without restarting the server.
    serving = base::spawn(ex(), serve_clip_pipe(ClipPipeServer{
                                    .path = path,
                                    .session = "c2",
                                    .uid = uid,
                                    .session_of = [this](pid_t) { return session_answer; },
                                    .state = &state,
                                    .clock = &clock,
                                }));
    // The socket is made inside the task; connecting before its file exists would fail.
    ASSERT_TRUE(pump_until([this] { settle(); }, [&] { return std::filesystem::exists(path); }));
  }
  // Connects and tells whether the host closed the connection at once.
  bool refused() {
    auto fd = platform::connect_local(path);
    EXPECT_TRUE(fd);
    if (!fd) return false;
    char byte;
    bool closed = false;
    // A recv of 0 means the host closed the connection, while -1 means nothing has come yet. An
    // accepted connection stays silent, so a filled slot ends the wait instead. That works just
    // while the slot is empty beforehand.
    EXPECT_TRUE(pump_until([this] { settle(); }, [&] {
      const ssize_t n = ::recv(fd->get(), &byte, 1, MSG_DONTWAIT);
      closed = n == 0;
      return closed || state.channel() != nullptr;
    }));
    // Closing the descriptor here would end an accepted connection, and the slot could be empty
    // again before the test looks at it.
    kept.push_back(std::move(*fd));
    return closed;
  }

  config::testing::ScratchDir dir;
  std::filesystem::path path = clip_pipe_path(dir.path(), "c2");
  base::Result<std::string> session_answer = std::string("c2");
  clipboard::TrayClipState state;
  std::vector<platform::UniqueFd> kept;
  base::TaskHandle serving;
};

TEST_F(ClipPipeListenerTest, AnotherSessionIsRefusedAndOursAcceptedAfter) {
  base::testing::LogCapture logs("info");
  EXPECT_EQ(path.filename(), "clip-c2.sock");
  start(::geteuid());
  session_answer = std::string("c1");
  EXPECT_TRUE(refused());
  EXPECT_EQ(logs.lines_with("rejected a clipboard pipe from another session client_session=c1").size(), 1u);
  // A session that can't be found out is refused like a wrong one.
  session_answer = base::fail("no session");
  EXPECT_TRUE(refused());
  EXPECT_EQ(logs.lines_with("client_session=unknown").size(), 1u);
  EXPECT_EQ(state.channel(), nullptr);
  session_answer = std::string("c2");
  EXPECT_FALSE(refused());
  EXPECT_NE(state.channel(), nullptr);
  EXPECT_EQ(logs.lines_with("the tray is handling clipboard files").size(), 1u);
}

TEST_F(ClipPipeListenerTest, AnotherUserIsRefused) {
  base::testing::LogCapture logs("info");
  // The server expects a user id that isn't the test's, so the test's own connection is the
  // foreign one and no root is needed. The session matches, which leaves the user as the reason
  // for the refusal.
  start(::geteuid() + 1);
  EXPECT_TRUE(refused());
  EXPECT_EQ(logs.lines_with(fmt::format("rejected a clipboard pipe of another user uid={}", ::geteuid())).size(), 1u);
  EXPECT_EQ(state.channel(), nullptr);
}

}  // namespace
}  // namespace quillet::service

namespace quillet::service {
namespace {

TEST(ClipPipeServeTest, NoSocketNoPipeForTheRestOfTheProcess) {
  base::testing::LogCapture logs("info");
  asio::io_context io;
  clipboard::TrayClipState state;
  bool ended = false;
  auto serving = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    auto serve = serve_clip_pipe(ClipPipeServer{.path = "/nonexistent-quillet-dir/clip-c2.sock", .session = "c2",
                                                .uid = ::geteuid(), .session_of = nullptr, .state = &state});
    co_await std::move(serve);
    ended = true;
  });
  // Returns once no work is left, so a server that went on waiting would hang the test here. The
  // empty session callback does no harm, as no connection is ever accepted.
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.lines_with("clipboard files won't reach the tray: ").size(), 1u);
}

}  // namespace
}  // namespace quillet::service
