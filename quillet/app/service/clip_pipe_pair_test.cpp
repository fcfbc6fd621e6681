// Both ends of the clipboard pipe in one process, over the real socket: the
// host's server and the tray's client, with the test as the peer whose files
// the tray pastes and as the clipboard the tray reads. What one end writes,
// the other understands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/testing/clip_msg_print.hpp"
#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/clip_pipe_client.hpp"
#include "quillet/app/service/clip_pipe_server.hpp"
#include "quillet/app/service/testing/files_peer.hpp"
#include "quillet/app/service/testing/line_peer.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using clipboard::Msg;
using proto::FileMsg;
using testing::byte_at;
using testing::pump_until;

// Not a multiple of 65,536: 53 full buffers hold 3,473,408 bytes and 26,592 remain, so the paste
// also covers a short end.
constexpr std::uint64_t kPastedSize = 3'500'000;
constexpr std::uint32_t kPastedClip = 7;

class ClipPipePairTest : public base::testing::IoTest {
 protected:
  // The key is derived from the instance of `files`, so `files` has to be made first; a key from
  // another instance would not name this offer.
  ClipPipePairTest() {
    files = testing::host_files(ex(), sink, clock, 5);
    key = clipboard::offer_key(files->instance(), kPastedClip);
  }
  // The order matters: the posted items, which hold placed offers, are dropped while both ends
  // still exist, then both ends are cancelled and the files closed. settle() lets those endings
  // run, and the pool is joined last because join() waits for whatever work it still has.
  ~ClipPipePairTest() override {
    {
      std::lock_guard lock(posted_mutex);
      posted.clear();
    }
    tray.cancel();
    host.cancel();
    files->close();
    settle();
    pool.join();
  }

  void start() {
    // Both ends live in this process, so the effective uid and a fixed "c2" for every pid are what
    // let the tray's socket pass the host's peer check. `state` and `clock` are passed as plain
    // pointers and have to outlive the task.
    host = base::spawn(ex(), serve_clip_pipe(ClipPipeServer{
                                 .path = path,
                                 .session = "c2",
                                 .uid = ::geteuid(),
                                 .session_of = [](pid_t) -> base::Result<std::string> { return std::string("c2"); },
                                 .state = &state,
                                 .clock = &clock,
                             }));
    // The spawned server advances while the test pumps, so the socket file appears during this
    // wait. The tray is started after it, when there is a path to connect to.
    ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return std::filesystem::exists(path); }));
    tray = base::spawn(ex(), run_clip_pipe_client(ClipPipeClient{
                                 .path = path,
                                 .connect = [](const std::filesystem::path& p) { return platform::connect_local(p); },
                                 .facility = clipboard_,
                                 .post_files =
                                     [this](clipboard::FilesItem item) {
                                       // Pairs with the lock in placed(), which looks at the same
                                       // vector from the test's thread.
                                       std::lock_guard lock(posted_mutex);
                                       posted.push_back(std::move(item));
                                     },
                                 .files = pool.get_executor(),
                                 .clock = &clock,
                             }));
    // The server installs a channel once it has accepted the tray, so after start() a test can use
    // state.channel() directly.
    ASSERT_TRUE(pump_until([this] { pump(); }, [&] { return state.channel() != nullptr; }));
  }
  void pump() {
    // The first settle lets both ends send what they have, the peer then answers what reached the
    // sink, and the second settle carries those answers onward.
    settle();
    peer.pump(*files, sink->sent);
    settle();
  }
  // Runs `f` on a thread of its own, as the clipboard's threads and the
  // host's workers do, pumping meanwhile.
  template <class F>
  void blocking(F f) {
    // Declared before the worker, so it is destroyed after the worker's destructor has joined the
    // thread that writes it. The same join keeps the caller's captured references valid for as
    // long as `f` runs.
    std::atomic<bool> done = false;
    std::jthread worker([&] {
      f();
      done = true;
    });
    // `f` waits for answers that come from this thread's pumping; a plain join here would leave
    // both waiting.
    EXPECT_TRUE(pump_until([this] { pump(); }, [&] { return done.load(); }));
  }
  std::shared_ptr<link::files::PeerFiles> placed() {
    std::shared_ptr<link::files::PeerFiles> out;
    EXPECT_TRUE(pump_until([this] { pump(); }, [&] {
      std::lock_guard lock(posted_mutex);
      if (posted.empty()) return false;
      // Looks at the newest item alone. If that isn't a PutFiles the result stays null, which the
      // caller has to check.
      if (const auto* put = std::get_if<clipboard::PutFiles>(&posted.back())) out = put->files;
      return true;
    }));
    return out;
  }

  config::testing::ScratchDir dir;
  // Built from `dir`, which therefore has to be declared above it.
  std::filesystem::path path = clip_pipe_path(dir.path(), "c2");
  std::shared_ptr<testing::SentSink> sink = std::make_shared<testing::SentSink>();
  std::shared_ptr<link::files::Files> files;
  testing::FilesPeer peer;
  std::uint64_t key = 0;
  // Declared above the task handles, so it is destroyed after them; the server task points to it.
  clipboard::TrayClipState state;
  std::shared_ptr<clipboard::testing::FakeClipboard> clipboard_ = std::make_shared<clipboard::testing::FakeClipboard>();
  std::mutex posted_mutex;
  std::vector<clipboard::FilesItem> posted;  // guarded by posted_mutex
  boost::asio::thread_pool pool{2};
  base::TaskHandle host;
  base::TaskHandle tray;
};

TEST_F(ClipPipePairTest, APlacedOfferIsListedAndReadThroughTheHost) {
  start();
  // The host places the peer's offer as the desktop session does.
  proto::FileEntry photos{.path = {"photos"}, .kind = proto::FileKind::Dir, .size = 0, .mtime = {}, .target = {}};
  // Placed in the host's state before the tray hears of it: the tray's later messages name the
  // offer by key, and the host ignores a Ready, or answers a list with Expired, for a key it can't
  // find.
  state.place({key, files, std::make_shared<const link::files::Entries>(link::files::Entries{photos}), kPastedClip});
  ASSERT_TRUE(state.channel()->send(Msg{Msg::Place{.key = key, .items = {photos}}}));
  const auto offer = placed();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->key(), key);
  EXPECT_EQ(offer->entries(), link::files::Entries{photos});

  // Placed: the peer hears Ready.
  offer->ready();
  // The tray sends the key and the host turns it into the peer's clip number, here 7.
  ASSERT_TRUE(pump_until([this] { pump(); }, [&] {
    return !sink->sent.empty() && sink->sent.back() == FileMsg{FileMsg::Ready{kPastedClip}};
  }));

  // Starts as an error, so the check below can't pass unless list() really answered.
  link::files::FileResult<link::files::Entries> listed = std::unexpected(proto::FileError::Io);
  blocking([&] { listed = offer->list({"photos"}, true); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The path is relative to the listed directory, without "photos".
  EXPECT_EQ(listed->front().path, proto::FilePath{"a.jpg"});

  // A paste reads the whole file in 64 KiB reads: one range of the peer's
  // serves them all, and closing the file forgets it on the host.
  std::uint64_t total = 0;
  bool intact = true;
  blocking([&] {
    auto file = offer->open({"photos", "a.jpg"}, kPastedSize, std::nullopt);
    Bytes buffer(65'536);
    for (;;) {
      auto got = file->read(buffer);
      if (!got || *got == 0) break;
      // The expected byte depends on the position in the whole file, so a chunk that is repeated,
      // skipped or out of order shows up even when the total is right.
      for (std::size_t i = 0; i < *got; ++i) intact = intact && buffer[i] == byte_at(total + i);
      total += *got;
    }
  });
  EXPECT_EQ(total, kPastedSize);
  EXPECT_TRUE(intact);
  // The host keeps one fetch under the file number, so the many reads lead to a single Fetch
  // message.
  EXPECT_EQ(std::count_if(sink->sent.begin(), sink->sent.end(),
                          [](const FileMsg& m) { return std::holds_alternative<FileMsg::Fetch>(m.value); }),
            1);
  // `file` went out of scope in the worker, but its close still has to cross the pipe, hence a
  // wait and not a plain check.
  EXPECT_TRUE(pump_until([this] { pump(); }, [&] { return state.remote_reads() == 0; }));
}

// The opposite direction: the host sends the request and the tray answers from its clipboard.
TEST_F(ClipPipePairTest, TheHostAsksTheTrayWhatIsCopied) {
  start();
  clipboard_->copy(clipboard::testing::Files{"/home/u/report.pdf", "/home/u/photos"});
  base::Result<clipboard::ClipItem> answer = base::fail("none");
  const auto channel = state.channel();
  // request() blocks its caller until the reply, so it runs on the worker while this thread pumps
  // both ends.
  blocking([&] { answer = channel->request(Msg{Msg::ReadCopied{}}, std::chrono::seconds(35)); });
  ASSERT_TRUE(answer) << answer.error().chain_text();
  const auto* copied = std::get_if<Msg::Copied>(&answer->msg.value);
  ASSERT_TRUE(copied) << clipboard::clip_msg_debug(answer->msg);
  EXPECT_EQ(copied->paths, (std::vector<std::string>{"/home/u/report.pdf", "/home/u/photos"}));
  EXPECT_EQ(copied->error, std::nullopt);
}

}  // namespace
}  // namespace quillet::service
