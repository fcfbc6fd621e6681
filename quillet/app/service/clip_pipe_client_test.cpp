// The tray's end of the clipboard-files pipe against a scripted host on a
// real socket: the user's copied files served by set and file number, the
// copied paths read for the host, the controller's files placed and read
// through the host, reconnects, bad frames, and interrupted reads. Time is a
// manual clock; the one test with a display runs its own Xvfb and a FUSE
// folder (skipped where FUSE can't mount).
#include "quillet/app/service/clip_pipe_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/host_pipe_client.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"
#include "quillet/platform/linux/x11/selection_clipboard.hpp"
#include "quillet/platform/linux/x11/testing/selection_peer.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipboard::ClipFrame;
using clipboard::Msg;
using link::files::FileResult;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;

// The longest any one wait of these tests may take; reached only when
// something is broken.
constexpr auto kBound = 30s;

// Looks before it checks the time, so a condition that already holds succeeds without a sleep.
// `done` runs on the calling thread about once a millisecond, so it must take whatever lock guards
// the state it looks at.
template <class F>
bool wait_until(F done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives the last part of each path. An entry with an empty path gives an empty name, because
// back() on an empty vector is undefined.
std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.path.empty() ? std::string() : e.path.back());
  return names;
}

// The host's end of one connection, written and read by the test with plain
// blocking calls, each bounded.
class ScriptedHost {
 public:
  explicit ScriptedHost(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  // The assertion leaves only this function. After a failed encode nothing is sent, and the test
  // goes on to its next step.
  void send(const Msg& m, const Bytes& payload = {}) {
    auto frame = clipboard::encode_clip_frame(m, payload);
    ASSERT_TRUE(frame) << frame.error().chain_text();
    send_bytes(*frame);
  }
  void send_bytes(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A stream socket may take fewer bytes than offered, so the loop goes on from `done`.
      // MSG_NOSIGNAL turns a closed peer into an error here, where SIGPIPE would end the whole
      // test program.
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_.get(), POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1) << "the tray stopped reading";
        continue;
      }
      ASSERT_GT(n, 0) << "the tray's end is gone";
      done += static_cast<std::size_t>(n);
    }
  }

  // The next frame; none once the tray has closed the connection (and, with
  // a failure, after kBound without one).
  std::optional<ClipFrame> next(std::chrono::milliseconds bound = kBound) {
    // `bound` covers the wait for the header alone. Once a header is in, its JSON and payload must
    // follow within kBound each, so a caller looking for silence with a short bound still gets
    // whole frames.
    std::array<std::uint8_t, clipboard::kClipHeaderSize> head{};
    if (read_exact(head.data(), head.size(), bound) != Got::all) return std::nullopt;
    auto header = clipboard::read_clip_header(head);
    if (!header) {
      ADD_FAILURE() << header.error().chain_text();
      return std::nullopt;
    }
    std::string json(header->json, '\0');
    // The parentheses make a buffer of that many bytes; braces would make a single byte holding
    // the number. A size of 0 is fine, since read_exact then returns without touching the socket.
    Bytes payload(header->payload);
    if (read_exact(reinterpret_cast<std::uint8_t*>(json.data()), json.size(), kBound) != Got::all ||
        read_exact(payload.data(), payload.size(), kBound) != Got::all) {
      ADD_FAILURE() << "the tray ended inside a frame";
      return std::nullopt;
    }
    auto msg = clipboard::decode_clip_msg(json);
    if (!msg) {
      ADD_FAILURE() << msg.error().chain_text();
      return std::nullopt;
    }
    return ClipFrame{std::move(*msg), std::move(payload)};
  }
  // The next frame, which must be an M.
  template <class M>
  M take(Bytes* payload = nullptr) {
    // A missing or different frame is recorded as a failure and gives a default M, so the caller's
    // comparisons fail instead of crashing. `payload` is left as it was in that case, and a frame
    // of the wrong kind is used up.
    auto frame = next();
    if (!frame) {
      ADD_FAILURE() << "no frame";
      return M{};
    }
    auto* m = std::get_if<M>(&frame->msg.value);
    if (!m) {
      ADD_FAILURE() << "got " << clipboard::clip_msg_debug(frame->msg);
      return M{};
    }
    if (payload) *payload = std::move(frame->payload);
    return std::move(*m);
  }
  // Whether the tray closes the connection within the bound, reading
  // whatever it still sends.
  bool ended() {
    // Reads a byte at a time, and each byte gets a fresh kBound, so the limit is on silence and
    // not on the whole drain. The break leaves just the switch; the loop ends at the end of the
    // stream or on a timeout.
    for (;;) {
      std::uint8_t byte = 0;
      switch (read_exact(&byte, 1, kBound)) {
        case Got::eof: return true;
        case Got::timeout: return false;
        case Got::all: break;
      }
    }
  }
  void close() { fd_ = platform::UniqueFd(); }

 private:
  enum class Got { all, eof, timeout };
  // A timeout of the default bound is a failure; shorter ones are the
  // test's way to look for silence.
  Got read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds bound) {
    // One deadline for all `n` bytes: a peer that trickles them in can't stretch the wait, because
    // `left` shrinks on each turn.
    const auto until = std::chrono::steady_clock::now() + bound;
    std::size_t done = 0;
    while (done < n) {
      // Rounds down to whole milliseconds, so with less than one left this is 0 and counts as a
      // timeout. Without that check a negative value would make poll wait without limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        if (bound == kBound) ADD_FAILURE() << "nothing from the tray in " << kBound.count() << " s";
        return Got::timeout;
      }
      const ssize_t got = ::recv(fd_.get(), out + done, n - done, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Other errors count as the end too. A local socket closed with unread bytes in it can give
      // ECONNRESET instead of a plain 0.
      if (got <= 0) return Got::eof;
      done += static_cast<std::size_t>(got);
    }
    return Got::all;
  }

  platform::UniqueFd fd_;
};

// Runs a real tray client against a listener that the test serves by hand. The test's thread plays
// the host, `io_thread` runs the client's task and `pool` does its file work, so state that the
// callbacks touch is atomic or behind posted_mutex. A test calls start(), then accept() for each
// connection; the client's pauses end when the test moves `clock`.
class ClipPipeClientTest : public ::testing::Test {
 protected:
  ClipPipeClientTest() {
    // Listens before any client exists, so that the first connect after start() finds the socket
    // even if accept() comes later.
    auto fd = platform::listen_local(path);
    EXPECT_TRUE(fd) << fd.error().chain_text();
    if (fd) listener = std::move(*fd);
    io_thread = std::thread([this] { io.run(); });
  }
  // The client's callbacks hold `this`, so its task must be over before any member goes.
  // Cancelling needs `io` still running, which is why the loop is stopped after the wait. A test
  // that skips before start() comes through here with a default handle.
  ~ClipPipeClientTest() override {
    task.cancel();
    EXPECT_TRUE(wait_until([&] { return task.finished(); }));
    {
      // What was placed holds its channel, whose queue lives on `io`.
      std::lock_guard lock(posted_mutex);
      posted.clear();
    }
    // The guard would keep run() going, and stop() makes it return even with handlers left. The
    // thread must be joined before its std::thread member is destroyed, or the program terminates.
    work.reset();
    io.stop();
    io_thread.join();
    pool.join();
  }

  // Without arguments the client gets the fake clipboard, and what it posts is kept in `posted`. A
  // test that passes its own `post` can't use posted_item() or place(), as nothing is recorded
  // then.
  void start(std::shared_ptr<clipboard::ClipboardFacility> facility = nullptr,
             std::function<void(clipboard::FilesItem)> post = nullptr) {
    ClipPipeClient client{
        .path = path,
        .connect = [this](const fs::path& p) {
          // Counted before the attempt, so failed connects count as well.
          ++connects;
          return connect_host_pipe(p);
        },
        .facility = facility ? std::move(facility) : fake_clipboard,
        .post_files = post ? std::move(post) : [this](clipboard::FilesItem item) { record(std::move(item)); },
        .files = pool.get_executor(),
        .clock = &clock,
    };
    task = base::spawn(io.get_executor(), run_clip_pipe_client(std::move(client)), "clip pipe");
  }
  // Takes one connection; after a reconnect the test must call it again for the new one. It
  // returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  ScriptedHost accept() {
    pollfd p{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1) << "no tray came";
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    return ScriptedHost(platform::UniqueFd(fd));
  }
  // Lets the tray's pause of a second pass once it has begun.
  void pass_pause() {
    // The order matters: if the clock moved before the pause began, the pause would be measured
    // from the later time and nothing would end it.
    ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0; }));
    clock.advance(1s);
  }

  // Called from the client's side while the test's thread may be reading `posted`, hence the lock.
  void record(clipboard::FilesItem item) {
    std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(item));
  }
  // The n-th item posted to the clipboard files thread, once it is there.
  clipboard::FilesItem posted_item(std::size_t n) {
    // `n` counts from 0, over placed and withdrawn items alike. The result is a copy; the one left
    // in `posted` keeps its files alive until the fixture ends. After a timeout it is a default
    // item.
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(posted_mutex);
      return posted.size() > n;
    }));
    std::lock_guard lock(posted_mutex);
    return n < posted.size() ? posted[n] : clipboard::FilesItem{};
  }
  // The host places files; what the tray made of them.
  std::shared_ptr<link::files::PeerFiles> place(ScriptedHost& host, std::uint64_t key, std::vector<FileEntry> items) {
    // The count is taken before the frame goes out, so index `n` is the item this frame causes.
    // Taken afterwards, it might already include that item, and the wait would be for one that
    // never comes.
    std::size_t n = 0;
    {
      std::lock_guard lock(posted_mutex);
      n = posted.size();
    }
    host.send(Msg{Msg::Place{.key = key, .items = std::move(items)}});
    clipboard::FilesItem item = posted_item(n);
    auto* put = std::get_if<clipboard::PutFiles>(&item);
    EXPECT_TRUE(put);
    return put ? put->files : nullptr;
  }

  // Declaration order counts here: `path` is built from `dir`, and members are destroyed from the
  // bottom up, so the directory outlasts everything that uses it.
  config::testing::ScratchDir dir;
  fs::path path = dir.path() / "clip-c2.sock";
  platform::UniqueFd listener;
  base::ManualClock clock;  // outlives the tasks that sleep on it
  std::shared_ptr<clipboard::testing::FakeClipboard> fake_clipboard =
      std::make_shared<clipboard::testing::FakeClipboard>();
  std::atomic<int> connects = 0;
  std::mutex posted_mutex;
  std::vector<clipboard::FilesItem> posted;  // guarded by posted_mutex
  boost::asio::thread_pool pool{4};
  boost::asio::io_context io;
  // The thread calls run() before any task is spawned; with no work it would return at once, and a
  // task started later would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  base::TaskHandle task;
};

// Files on disk for the host's "local" requests.
class LocalFilesTest : public ClipPipeClientTest {
 protected:
  LocalFilesTest() {
    // Two sources share the name "same", one a folder and one a file, so a test can tell by the
    // kind which of them a set kept.
    fs::create_directories(root / "a" / "same");
    fs::create_directories(root / "b");
    write(root / "a" / "same" / "inner.txt", "inner");
    write(root / "b" / "same", "a file of the same name");
    write(root / "ten.txt", "0123456789");
    big.resize(3'000'000);
    // The second term moves the pattern on by one every 4096 bytes: byte 0 is 0, while byte 4096
    // is 28672 + 1, which the cast cuts to 1. Neighbouring 4 KiB pages therefore differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    write(root / "big.bin", big);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
  // disk on return. The parent folder must exist already; otherwise nothing is written and nothing
  // is reported.
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // `below` must be relative, because joining an absolute path would discard `root`.
  std::string local(const fs::path& below) { return (root / below).string(); }

  fs::path root = dir.path() / "copied";
  std::string big;
};

TEST_F(LocalFilesTest, ASetKeepsTheFirstOfEachNameAndItsIdTakesTheNewestSet) {
  start();
  ScriptedHost host = accept();
  // Four paths give two items: "b/same" loses to the earlier "a/same", and "gone" doesn't exist
  // and is left out without an error.
  host.send(Msg{Msg::Local{
      .req = 1, .id = 5, .paths = {local("a/same"), local("b/same"), local("gone"), local("ten.txt")}}});
  auto items = host.take<Msg::Items>();
  EXPECT_EQ(items.req, 1u);
  EXPECT_EQ(names_of(items.items), (std::vector<std::string>{"same", "ten.txt"}));
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.items[0].kind, FileKind::Dir) << "the first of the two names";
  EXPECT_EQ(items.items[1].size, 10u);
  EXPECT_FALSE(items.items[1].target);

  host.send(Msg{Msg::LocalList{.req = 2, .id = 5, .path = {"same"}}});
  auto listed = host.take<Msg::Listed>();
  EXPECT_EQ(listed.req, 2u);
  EXPECT_FALSE(listed.error);
  EXPECT_EQ(names_of(listed.entries), std::vector<std::string>{"inner.txt"});

  // The same id again: the new set replaces the old one.
  host.send(Msg{Msg::Local{.req = 3, .id = 5, .paths = {local("b/same")}}});
  EXPECT_EQ(host.take<Msg::Items>().items.size(), 1u);
  // This same request listed inner.txt a moment ago. Had the old set been kept or merged, it would
  // still find the folder.
  host.send(Msg{Msg::LocalList{.req = 4, .id = 5, .path = {"same"}}});
  listed = host.take<Msg::Listed>();
  EXPECT_TRUE(listed.error) << "same is a file now";
  EXPECT_TRUE(listed.entries.empty());

  // An empty set is still answered, so a host waiting on the request number gets its reply.
  host.send(Msg{Msg::Local{.req = 6, .id = 6, .paths = {}}});
  items = host.take<Msg::Items>();
  EXPECT_EQ(items.req, 6u);
  EXPECT_TRUE(items.items.empty());
}

TEST_F(LocalFilesTest, AReadAnswersAtMostOneMiBFromWhereTheLastStopped) {
  // Captures from before the client starts, at debug level, because the counts at the end are of
  // its log lines.
  base::testing::LogCapture log("debug");
  start();
  ScriptedHost host = accept();
  host.send(Msg{Msg::Local{.req = 1, .id = 1, .paths = {local("ten.txt"), local("big.bin")}}});
  (void)host.take<Msg::Items>();
  host.send(Msg{Msg::LocalOpen{.req = 2, .id = 1, .file = 10, .path = {"ten.txt"}, .offset = 0}});
  auto opened = host.take<Msg::Opened>();
  EXPECT_EQ(opened.req, 2u);
  EXPECT_FALSE(opened.error);
  ASSERT_TRUE(opened.entry);
  EXPECT_EQ(opened.entry->path, proto::FilePath{"ten.txt"});
  EXPECT_EQ(opened.entry->size, 10u);
  host.send(Msg{Msg::LocalOpen{.req = 3, .id = 1, .file = 11, .path = {"big.bin"}, .offset = 5}});
  EXPECT_TRUE(host.take<Msg::Opened>().entry);

  struct Case {
    std::uint64_t file;
    std::uint32_t len;
    std::string bytes;
    bool eof;
  };
  // The rows depend on their order: a read carries no offset, and the tray goes on from where the
  // file's last read stopped. A length of 0 gives nothing and isn't the end. big.bin was opened at
  // 5, so after two full chunks of 1,048,576 bytes, 902,843 of its 3,000,000 remain, and that
  // short read reports the end.
  const Case cases[] = {
      {10, 0, "", false},
      {10, 100, "0123456789", true},
      {10, 100, "", true},
      {11, 5'000'000, big.substr(5, 1'048'576), false},
      {11, 5'000'000, big.substr(5 + 1'048'576, 1'048'576), false},
      {11, 5'000'000, big.substr(5 + 2 * 1'048'576), true},
  };
  std::uint64_t req = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << c.file << ", len " << c.len << ", req " << req);
    host.send(Msg{Msg::LocalRead{.req = req, .file = c.file, .len = c.len}});
    Bytes payload;
    auto data = host.take<Msg::Data>(&payload);
    EXPECT_EQ(data.req, req);
    EXPECT_FALSE(data.error);
    EXPECT_EQ(data.eof, c.eof);
    EXPECT_EQ(payload.size(), c.bytes.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print up to a mebibyte of bytes on a
    // mismatch.
    EXPECT_TRUE(text_of(payload) == c.bytes);
    ++req;
  }
  EXPECT_EQ(log.lines_with("opened a copied file for the host").size(), 2u);
  // One line for each read, including the one of length 0 and the one at the end of the file.
  EXPECT_EQ(log.lines_with("served a read of a copied file for the host").size(), std::size(cases));
}

TEST_F(LocalFilesTest, ClosedFilesDroppedSetsAndUnknownNumbersAreExpired) {
  start();
  ScriptedHost host = accept();
  host.send(Msg{Msg::Local{.req = 1, .id = 1, .paths = {local("ten.txt")}}});
  (void)host.take<Msg::Items>();
  host.send(Msg{Msg::LocalOpen{.req = 2, .id = 1, .file = 3, .path = {"ten.txt"}, .offset = 0}});
  (void)host.take<Msg::Opened>();
  // Neither the close nor the drop has an answer to wait for. The test relies on the tray applying
  // them before the requests that follow on the same connection.
  host.send(Msg{Msg::LocalClose{.file = 3}});
  host.send(Msg{Msg::LocalDrop{.id = 1}});

  host.send(Msg{Msg::LocalRead{.req = 4, .file = 3, .len = 10}});
  // Starts with a byte in it, so finding it empty shows that take() replaced it with the frame's
  // own payload.
  Bytes payload{1};
  auto data = host.take<Msg::Data>(&payload);
  EXPECT_EQ(data, (Msg::Data{.req = 4, .error = FileError::Expired, .eof = true}));
  EXPECT_TRUE(payload.empty());
  host.send(Msg{Msg::LocalRead{.req = 5, .file = 99, .len = 10}});
  EXPECT_EQ(host.take<Msg::Data>(), (Msg::Data{.req = 5, .error = FileError::Expired, .eof = true}));
  host.send(Msg{Msg::LocalList{.req = 6, .id = 1, .path = {"ten.txt"}}});
  EXPECT_EQ(host.take<Msg::Listed>(), (Msg::Listed{.req = 6, .entries = {}, .error = FileError::Expired}));
  // File number 8 is new, so the error comes from the dropped set 1 and not from a closed file.
  host.send(Msg{Msg::LocalOpen{.req = 7, .id = 1, .file = 8, .path = {"ten.txt"}, .offset = 0}});
  EXPECT_EQ(host.take<Msg::Opened>(), (Msg::Opened{.req = 7, .entry = std::nullopt, .error = FileError::Expired}));
  // A missing file of a live set is the file system's own answer.
  host.send(Msg{Msg::Local{.req = 9, .id = 2, .paths = {local("ten.txt")}}});
  (void)host.take<Msg::Items>();
  host.send(Msg{Msg::LocalOpen{.req = 10, .id = 2, .file = 11, .path = {"nine.txt"}, .offset = 0}});
  auto opened = host.take<Msg::Opened>();
  EXPECT_FALSE(opened.entry);
  EXPECT_EQ(opened.error, FileError::NotFound);
}

TEST_F(LocalFilesTest, AListingPastTheFrameLimitIsTooManyAndTheConnectionGoesOn) {
  // Links with long targets of control characters, which a frame carries
  // as six bytes each: some seven hundred of them list past a frame.
  fs::create_directories(root / "many");
  // 4000 characters stay under Linux's 4095-byte limit for a link's target, yet come to 24,000
  // bytes in a frame.
  const std::string target(4000, '\x01');
  // Goes on until the links before the current one would already fill the limit, so the targets
  // alone pass it, whatever kClipMaxJson is. Padding the number to 200 digits keeps the names
  // distinct and adds to the size.
  for (std::size_t i = 0; i * 6 * target.size() <= clipboard::kClipMaxJson; ++i) {
    fs::create_symlink(target, root / "many" / fmt::format("{:0>200}", i));
  }
  start();
  ScriptedHost host = accept();
  // Both folders go into one set. Its answer names just the two of them and fits; the size problem
  // comes when "many" is listed.
  host.send(Msg{Msg::Local{.req = 1, .id = 1, .paths = {local("many"), local("a")}}});
  EXPECT_EQ(host.take<Msg::Items>().items.size(), 2u);
  host.send(Msg{Msg::LocalList{.req = 2, .id = 1, .path = {"many"}}});
  EXPECT_EQ(host.take<Msg::Listed>(), (Msg::Listed{.req = 2, .entries = {}, .error = FileError::TooMany}));
  host.send(Msg{Msg::LocalList{.req = 3, .id = 1, .path = {"a"}}});
  auto listed = host.take<Msg::Listed>();
  EXPECT_EQ(listed.req, 3u);
  EXPECT_EQ(names_of(listed.entries), std::vector<std::string>{"same"});
  // Still the first connection: the oversized answer was replaced by an error, not by a
  // disconnect.
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(ClipPipeClientTest, ReadCopiedGivesTheUtf8PathsOrTheClipboardsError) {
  start();
  ScriptedHost host = accept();
  using Content = std::variant<std::monostate, std::string, clipboard::testing::Files>;
  struct Case {
    std::string what;
    Content content;
    bool private_target;
    bool failing;
    Msg::Copied expected;
  };
  // The path ending in the byte 0xff isn't valid UTF-8 and is dropped while its neighbours stay.
  // In the last row each path takes 24,000 bytes in a frame; the division rounds down, so the
  // added 1 is what carries the total past the limit.
  const std::vector<Case> cases = {
      {"files", clipboard::testing::Files{"/home/u/a", "/home/u/b\xff", "/home/u/c"}, false, false,
       {.paths = {"/home/u/a", "/home/u/c"}, .error = std::nullopt}},
      {"text", std::string("words"), false, false, {.paths = {}, .error = std::nullopt}},
      {"the controller's own files", clipboard::testing::Files{"/run/user/1000/pasted-9/1/x"}, true, false,
       {.paths = {}, .error = std::nullopt}},
      {"an owner that went away", clipboard::testing::Files{"/home/u/a"}, false, true,
       {.paths = {}, .error = "the owner went away"}},
      // A control character takes six bytes in a frame.
      {"more than a frame holds",
       clipboard::testing::Files(clipboard::kClipMaxJson / 6 / 4000 + 1, std::string(4000, '\x01')), false, false,
       {.paths = {}, .error = "too many files are copied"}},
  };
  std::uint64_t req = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_clipboard->copy(c.content, c.private_target);
    // Set for each case, not just the failing one, so that a failure doesn't carry over into the
    // next.
    fake_clipboard->fail_reads(c.failing);
    host.send(Msg{Msg::ReadCopied{.req = req}});
    Msg::Copied expected = c.expected;
    // Takes the number just sent and then moves on, so each case has a request number of its own.
    expected.req = req++;
    EXPECT_EQ(host.take<Msg::Copied>(), expected);
  }
}

TEST_F(ClipPipeClientTest, PlacedFilesAreListedThroughTheHostAndWithdrawnByKey) {
  start();
  ScriptedHost host = accept();
  // Wider than 32 bits on purpose of the check: cut to 32 bits it would be 7, and the comparisons
  // below would fail.
  const std::uint64_t key = 0x3'0000'0007;
  const std::vector<FileEntry> items{{{"photos"}, FileKind::Dir, 0, 1000, std::nullopt},
                                     {{"a.txt"}, FileKind::File, 12, std::nullopt, std::nullopt}};
  auto files = place(host, key, items);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->key(), key);
  EXPECT_EQ(files->entries(), items);

  files->ready();
  EXPECT_EQ(host.take<Msg::Ready>().key, key);

  struct Case {
    std::string what;
    Msg answer;
    FileResult<link::files::Entries> expected;
  };
  // The last row answers a listing with a frame of another kind. The caller gets closed, as if
  // there were no answer.
  const std::vector<Case> cases = {
      {"entries", Msg{Msg::Listed{.entries = {{{"b.jpg"}, FileKind::File, 3, std::nullopt, std::nullopt}}}},
       link::files::Entries{{{"b.jpg"}, FileKind::File, 3, std::nullopt, std::nullopt}}},
      {"the host's error", Msg{Msg::Listed{.entries = {}, .error = FileError::Expired}},
       std::unexpected(FileError::Expired)},
      {"another answer", Msg{Msg::Data{}}, std::unexpected(FileError::Closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // list() blocks until the host answers, and this thread is the host, so the call needs a
    // thread of its own.
    auto listing = std::async(std::launch::async, [&] { return files->list({"photos"}, true); });
    auto asked = host.take<Msg::RemoteList>();
    EXPECT_EQ(asked.key, key);
    EXPECT_EQ(asked.path, proto::FilePath{"photos"});
    EXPECT_TRUE(asked.recursive);
    Msg answer = c.answer;
    // The answers are written before the requests exist; the number to reply to is known once the
    // request has been read.
    clipboard::set_clip_req(answer, asked.req);
    host.send(answer);
    ASSERT_EQ(listing.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(listing.get(), c.expected);
  }

  host.send(Msg{Msg::Withdraw{.key = key}});
  // Index 1, since item 0 is the placing of the same files.
  clipboard::FilesItem item = posted_item(1);
  auto* withdraw = std::get_if<clipboard::WithdrawFiles>(&item);
  ASSERT_TRUE(withdraw);
  EXPECT_EQ(withdraw->key, key);
}

// A pasted file as the paste tree reads it: on a thread of its own, through
// the host.
class RemoteFileTest : public ClipPipeClientTest {
 protected:
  // Leaves each test with a live connection, one placed file and that file opened. The open draws
  // number 1 from the channel but sends nothing, so the first frame a test sees is from its own
  // calls.
  void SetUp() override {
    start();
    host.emplace(accept());
    files = place(*host, kKey, {{{"f.bin"}, FileKind::File, kSize, 77, std::nullopt}});
    ASSERT_TRUE(files);
    file = files->open({"f.bin"}, kSize, 77);
  }
  // Dropping the file tells the host through the channel, so it is done here, while the client's
  // task still runs.
  void TearDown() override { file.reset(); }

  // The span is only a view: the caller's buffer must stay alive and unread until the future is
  // ready, and `file` must not be replaced meanwhile.
  std::future<FileResult<std::size_t>> read_async(std::span<std::uint8_t> buffer) {
    return std::async(std::launch::async, [this, buffer] { return file->read(buffer); });
  }

  static constexpr std::uint64_t kKey = 0x2'0000'0001;
  static constexpr std::uint64_t kSize = 3'000'000;
  std::optional<ScriptedHost> host;
  std::shared_ptr<link::files::PeerFiles> files;
  std::unique_ptr<link::files::PeerFile> file;
};

TEST_F(RemoteFileTest, AReadAsksForItsBufferUpToOneMiBAndTakesWhatCame) {
  struct Case {
    std::size_t buffer;
    std::uint32_t asked;
    std::size_t answered;
  };
  // The position moves by what came, not by what was asked. The offsets asked for are 0, 65,536
  // and 1,114,112, and the last answer of 40 bytes for 100 leaves it at 1,114,152.
  const Case cases[] = {{65'536, 65'536, 65'536}, {5'000'000, 1'048'576, 1'048'576}, {100, 100, 40}};
  std::uint64_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer);
    std::vector<std::uint8_t> buffer(c.buffer);
    auto reading = read_async(buffer);
    auto asked = host->take<Msg::RemoteRead>();
    EXPECT_EQ(asked.key, kKey);
    EXPECT_EQ(asked.file, 1u) << "the channel's first number";
    EXPECT_EQ(asked.path, proto::FilePath{"f.bin"});
    EXPECT_EQ(asked.size, kSize);
    EXPECT_EQ(asked.mtime, 77u);
    EXPECT_EQ(asked.offset, offset);
    EXPECT_EQ(asked.len, c.asked);
    host->send(Msg{Msg::Data{.req = asked.req, .error = std::nullopt, .eof = false}}, Bytes(c.answered, 0x5a));
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reading.get(), c.answered);
    EXPECT_EQ(buffer[c.answered - 1], 0x5a);
    offset += c.answered;
    EXPECT_EQ(file->position(), offset);
  }

  // An error in the answer is the read's, and its bytes are dropped.
  std::vector<std::uint8_t> buffer(10);
  auto reading = read_async(buffer);
  auto asked = host->take<Msg::RemoteRead>();
  // Five bytes come along with the error. The untouched position and the zero in the buffer show
  // that none of them were taken.
  host->send(Msg{Msg::Data{.req = asked.req, .error = FileError::Changed, .eof = false}}, Bytes(5, 1));
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::unexpected(FileError::Changed));
  EXPECT_EQ(file->position(), offset);
  EXPECT_EQ(buffer[0], 0);

  // More than was asked for is a fault of the host's, not a short read.
  reading = read_async(buffer);
  asked = host->take<Msg::RemoteRead>();
  // Eleven bytes for a buffer of ten: copying them would run past its end, so the read fails with
  // nothing copied and the position kept.
  host->send(Msg{Msg::Data{.req = asked.req, .error = std::nullopt, .eof = false}}, Bytes(11, 1));
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::unexpected(FileError::Io));
  EXPECT_EQ(file->position(), offset);
  EXPECT_EQ(buffer[0], 0);

  // At the size, and past it, nothing is asked.
  file->seek(kSize + 10);
  // A seek past the end stops at the size: 3,000,010 becomes 3,000,000.
  EXPECT_EQ(file->position(), kSize);
  EXPECT_EQ(file->read(buffer), 0u);
  EXPECT_EQ(file->read({}), 0u);
  // Frames arrive in order, so this one serves as a marker. If either read above had asked the
  // host, its request would come out first and take() would fail.
  files->ready();
  EXPECT_EQ(host->take<Msg::Ready>().key, kKey) << "and no request before it";

  file.reset();
  EXPECT_EQ(host->take<Msg::RemoteClose>().file, 1u);
}

TEST_F(RemoteFileTest, AnInterruptedReadEndsAtOnceAndItsLateAnswerIsDropped) {
  std::vector<std::uint8_t> buffer(4096);
  auto reading = read_async(buffer);
  auto first = host->take<Msg::RemoteRead>();
  // The request has been read from the socket by now, so the read is under way. An interrupt
  // before it had started would be lost, as one with no read waiting has no effect.
  file->interrupt();
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::unexpected(FileError::Closed));
  EXPECT_EQ(file->position(), 0u);
  // The late answer is 4096 bytes of 1, and the next one three bytes of 2, so the count and the
  // first byte tell which of them the second read got.
  host->send(Msg{Msg::Data{.req = first.req, .error = std::nullopt, .eof = false}}, Bytes(4096, 1));

  // The file goes on; the late answer never reaches the next read.
  reading = read_async(buffer);
  auto second = host->take<Msg::RemoteRead>();
  // A fresh number for the retry is what lets the channel tell the late answer from the awaited
  // one.
  EXPECT_NE(second.req, first.req);
  EXPECT_EQ(second.offset, 0u);
  host->send(Msg{Msg::Data{.req = second.req, .error = std::nullopt, .eof = false}}, Bytes(3, 2));
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), 3u);
  EXPECT_EQ(buffer[0], 2);
  // An interrupt with no read waiting changes nothing.
  file->interrupt();
  reading = read_async(buffer);
  auto third = host->take<Msg::RemoteRead>();
  host->send(Msg{Msg::Data{.req = third.req, .error = std::nullopt, .eof = false}}, Bytes(1, 3));
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), 1u);
}

// The paste folder's end closes the offer: its read and listing waiting on
// a host that never answers (the manual clock never moves) end at once, and
// every later call fails without waiting.
TEST_F(RemoteFileTest, ClosingTheOfferEndsItsWaitingCallsAndEveryLaterOne) {
  std::vector<std::uint8_t> buffer(4096);
  auto reading = read_async(buffer);
  (void)host->take<Msg::RemoteRead>();
  // Started after the read's request has been taken, so the two frames come in a known order.
  auto listing = std::async(std::launch::async, [&] { return files->list({}, false); });
  (void)host->take<Msg::RemoteList>();
  files->close();
  // Checked before any assertion can return: the destructor of a std::async future waits for its
  // thread, so leaving with a call still blocked would hang the test.
  const bool ended = reading.wait_for(kBound) == std::future_status::ready &&
                     listing.wait_for(kBound) == std::future_status::ready;
  // Otherwise the connection's end lets them go, so that the test ends.
  if (!ended) host->close();
  ASSERT_TRUE(ended) << "a call waited on after its offer closed";
  EXPECT_EQ(reading.get(), std::unexpected(FileError::Closed));
  EXPECT_EQ(listing.get(), std::unexpected(FileError::Closed));
  EXPECT_EQ(file->position(), 0u);

  EXPECT_EQ(file->read(buffer), std::unexpected(FileError::Closed));
  EXPECT_EQ(files->list({}, false), std::unexpected(FileError::Closed));
  // open() still gives an object after the close, because it asks nothing; the failure shows at
  // its first read.
  auto later = files->open({"f.bin"}, kSize, 77);
  EXPECT_EQ(later->read(buffer), std::unexpected(FileError::Closed));
}

TEST_F(RemoteFileTest, AReconnectStartsAfreshAndTheOldFilesFailAtOnce) {
  std::vector<std::uint8_t> buffer(4096);
  auto reading = read_async(buffer);
  (void)host->take<Msg::RemoteRead>();
  // Closing the host's end is what releases the read; the clock stands still, so no timeout could
  // do it.
  host->close();
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::unexpected(FileError::Closed)) << "the waiting read";
  EXPECT_EQ(file->read(buffer), std::unexpected(FileError::Closed)) << "a later one";
  EXPECT_EQ(files->list({}, false), std::unexpected(FileError::Closed));

  pass_pause();
  host.emplace(accept());
  // `posted` still holds the first offer, and with it the old channel, so this also shows old and
  // new files living side by side.
  auto again = place(*host, kKey + 1, {{{"g.bin"}, FileKind::File, 10, std::nullopt, std::nullopt}});
  ASSERT_TRUE(again);
  auto fresh = again->open({"g.bin"}, 10, std::nullopt);
  // The old file's close goes nowhere; the new one's numbers start at 1.
  file.reset();
  // Not read_async(), which reads through `file`, the old connection's file that has just been
  // dropped.
  reading = std::async(std::launch::async, [&] { return fresh->read(buffer); });
  auto asked = host->take<Msg::RemoteRead>();
  // Numbers start again with the new channel: opening the file took 1, and its first request takes
  // 2. The old file was number 1 as well, on its own channel.
  EXPECT_EQ(asked.file, 1u);
  EXPECT_EQ(asked.req, 2u);
  host->send(Msg{Msg::Data{.req = asked.req, .error = std::nullopt, .eof = true}}, Bytes(10, 4));
  ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(reading.get(), 10u);
  fresh.reset();
  EXPECT_EQ(host->take<Msg::RemoteClose>().file, 1u);
}

TEST_F(ClipPipeClientTest, BadFramesEndTheConnectionAndTheTrayComesBackASecondLater) {
  base::testing::LogCapture log("debug");
  start();
  ScriptedHost host = accept();
  // Only a tray sends these: noted and let be.
  host.send(Msg{Msg::RemoteClose{.file = 4}});
  // Its answer marks that the frame before it has been dealt with, so the log can be counted
  // without a race. It also shows the connection survived the unexpected message.
  host.send(Msg{Msg::ReadCopied{.req = 1}});
  EXPECT_EQ(host.take<Msg::Copied>().req, 1u);
  EXPECT_EQ(log.lines_with("handling clipboard files for the host").size(), 1u);
  EXPECT_EQ(log.lines_with("unexpected clipboard pipe message from the host").size(), 1u);

  // Builds a frame by hand, because the encoder wouldn't make a broken one. A `claimed_json` of 0
  // means the true length of `json`.
  auto frame = [](std::string_view json, std::uint32_t claimed_json = 0, std::uint32_t payload = 0) {
    const auto head =
        clipboard::clip_header_bytes(claimed_json ? claimed_json : static_cast<std::uint32_t>(json.size()), payload);
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
  };
  struct Case {
    std::string what;
    Bytes bytes;
  };
  // The first row sends a header and no body, so the tray must refuse it on the claimed size
  // alone; waiting for the body would keep the connection open. The other two are complete frames
  // with true lengths that fail in the decoding.
  const std::vector<Case> cases = {
      {"too large", frame("", clipboard::kClipMaxJson + 1)},
      {"not JSON", frame("{\"t\":")},
      {"an unknown tag", frame(R"({"t":"paste","key":1})")},
  };
  int accepted = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.send_bytes(c.bytes);
    EXPECT_TRUE(host.ended());
    // The tray reconnects only after its pause, so the clock has to move before accept() can find
    // anyone.
    pass_pause();
    host = accept();
    ++accepted;
    EXPECT_EQ(connects.load(), accepted);
  }
  EXPECT_EQ(log.lines_with("clipboard pipe read failed").size(), cases.size());
}

TEST_F(ClipPipeClientTest, WithoutAHostTheTrayTriesEverySecondWithoutALine) {
  base::testing::LogCapture log("trace");
  // With the listener closed and its path removed, every connect fails.
  listener = platform::UniqueFd();
  fs::remove(path);
  start();
  for (int i = 1; i <= 3; ++i) {
    pass_pause();
    // The first attempt comes before any pause, so after the i-th pause there have been i + 1.
    ASSERT_TRUE(wait_until([&] { return connects.load() == i + 1; }));
  }
  EXPECT_TRUE(log.lines_with("clip").empty());
}

// The whole tray on a display of its own: another program's copy is read for
// the host; the controller's files go on the clipboard in a FUSE folder,
// are never read back as copied, and are pasted through the host.
TEST_F(ClipPipeClientTest, PlacedFilesArePastedThroughTheHostFromTheTraysFolder) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used";
  auto x = platform::x11::testing::Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << x.error().chain_text();
  auto display = std::make_shared<platform::x11::SelectionClipboard>((*x)->display_name());
  const fs::path folder = dir.path() / "run";
  fs::create_directories(folder / "probe");
  // Tries a mount of an empty tree first, so that a machine without working FUSE skips instead of
  // failing. `probe` ends with the if statement, before the tray's own folder is used.
  if (auto probe = platform::fuse::PasteMount::mount(std::make_shared<clipboard::PasteTree>(), {folder / "probe"});
      !probe) {
    GTEST_SKIP() << "FUSE can't mount here: " << probe.error().chain_text();
  }
  auto pasting = std::make_shared<clipboard::ClipFiles>(clipboard::ClipFilesSettings{display, folder});
  // The callback shares ownership of `pasting`, so it lives at least as long as the client that
  // posts to it.
  start(display, [pasting](clipboard::FilesItem item) { pasting->post(std::move(item)); });
  ScriptedHost host = accept();

  // The file itself is never created: the clipboard carries its path, and reading what is copied
  // doesn't open it.
  const std::string copied = (dir.path() / "mine.txt").string();
  auto owner = platform::x11::testing::SelectionOwner::start((*x)->display_name(),
                                                             platform::x11::testing::file_targets({copied}));
  ASSERT_TRUE(owner) << owner.error().chain_text();
  host.send(Msg{Msg::ReadCopied{.req = 1}});
  EXPECT_EQ(host.take<Msg::Copied>(), (Msg::Copied{.req = 1, .paths = {copied}, .error = std::nullopt}));

  std::string top(2'500'000, '\0');
  // 251 doesn't divide the chunk size, so a chunk from the wrong place shows: byte 0 is 0, but
  // byte 1,048,576 is 149. At 2,500,000 bytes the file needs at least three requests.
  for (std::size_t i = 0; i < top.size(); ++i) top[i] = static_cast<char>(i % 251);
  const std::string inner = "below the folder";
  const std::uint64_t key = 0x4'0000'0002;
  host.send(Msg{Msg::Place{.key = key,
                           .items = {{{"docs"}, FileKind::Dir, 0, std::nullopt, std::nullopt},
                                     {{"top.bin"}, FileKind::File, top.size(), 5000, std::nullopt}}}});
  EXPECT_EQ(host.take<Msg::Ready>().key, key);
  // Asked after "ready", when the tray has finished with the clipboard. An empty list without an
  // error means it knew the files as the controller's.
  host.send(Msg{Msg::ReadCopied{.req = 2}});
  EXPECT_EQ(host.take<Msg::Copied>(), (Msg::Copied{.req = 2, .paths = {}, .error = std::nullopt}));

  // The host serves the paste, as the controller's files would be.
  std::atomic<bool> done = false;
  std::atomic<int> closes = 0;
  // From here until the join this thread alone uses `host`; a second reader would take parts of
  // its frames. It must run before the files are read below, since those reads block until it
  // answers.
  std::thread serving([&] {
    while (!done) {
      // The short bound lets the loop notice `done`, and running out of it isn't counted as a
      // failure.
      auto frame = host.next(100ms);
      if (!frame) continue;
      if (auto* list = std::get_if<Msg::RemoteList>(&frame->msg.value)) {
        EXPECT_EQ(list->key, key);
        EXPECT_EQ(list->path, proto::FilePath{"docs"});
        host.send(Msg{Msg::Listed{.req = list->req,
                                  .entries = {{{"inner.txt"}, FileKind::File, inner.size(), std::nullopt, {}}},
                                  .error = std::nullopt}});
      } else if (auto* read = std::get_if<Msg::RemoteRead>(&frame->msg.value)) {
        EXPECT_LE(read->len, clipboard::kClipReadChunk);
        const std::string& whole = read->path.back() == "top.bin" ? top : inner;
        // substr throws for a start past the end, so the offset is held to the size, which gives
        // an empty part and the end mark.
        const std::string part = whole.substr(std::min<std::size_t>(read->offset, whole.size()), read->len);
        const bool eof = read->offset + part.size() >= whole.size();
        host.send(Msg{Msg::Data{.req = read->req, .error = std::nullopt, .eof = eof}}, Bytes(part.begin(), part.end()));
      } else if (std::holds_alternative<Msg::RemoteClose>(frame->msg.value)) {
        ++closes;
      }
    }
  });
  // The offer's folder is named by its key in hex, here "400000002".
  const fs::path offer = platform::fuse::mount_point(folder) / fmt::format("{:x}", key);
  // A file that can't be opened gives an empty string, so the comparison reports it.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(slurp(offer / "top.bin") == top);
  EXPECT_EQ(slurp(offer / "docs" / "inner.txt"), inner);
  // The kernel releases a FUSE file some time after close() returns, so the closes are waited for.
  // `done` is set afterwards, or the serving thread could stop before it counted them.
  EXPECT_TRUE(wait_until([&] { return closes.load() == 2; })) << "each file closed on the host";
  done = true;
  serving.join();

  host.send(Msg{Msg::Withdraw{.key = key}});
  pasting->shut_down();
  EXPECT_FALSE(platform::fuse::is_mounted(platform::fuse::mount_point(folder)));
}

}  // namespace
}  // namespace quillet::service
