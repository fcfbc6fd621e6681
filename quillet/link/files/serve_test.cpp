// The serving side of File lanes through the relay in this process: a
// record with the host's relay connection serves real copied files, and the
// test reads the lanes as they reach the controller's side, opening each
// frame with OpenSSL's HKDF and AES-GCM directly.
#include "quillet/link/files/serve.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/lane_reader.hpp"
#include "quillet/link/files/testing/memory_source.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quic::test;
using proto::FileError;
using proto::FileMsg;
using testing::MemorySource;

// Polls every 5 ms, so the default of 2000 tries waits at least 10 s. The predicate runs once more
// for the result, so it must bear being called again after it held.
template <class P>
asio::awaitable<bool> until(P pred, int tries = 2000) {
  for (int i = 0; i < tries && !pred(); ++i) co_await sleep(5ms);
  co_return pred();
}

// Takes the place of the control lane: it keeps what a record sends for the test to look at, and
// can pass each message on to a second record.
class RecordingSink final : public FileMsgSink {
 public:
  bool try_send(FileMsg msg) override {
    // Called before the lock is taken, so a forward that comes back to this sink can't deadlock,
    // and before the message is moved away below.
    if (forward) forward(msg);
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(msg));
    return true;
  }
  // Where each message also goes, if anywhere (set before use).
  std::function<void(const FileMsg&)> forward;
  void detach() override {}
  // Returns a copy, so the caller can walk it without the lock while more messages arrive.
  std::vector<FileMsg> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<FileMsg::Failed> failed() const {
    std::vector<FileMsg::Failed> out;
    for (const auto& m : sent()) {
      if (const auto* f = std::get_if<FileMsg::Failed>(&m.value)) out.push_back(*f);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FileMsg> sent_;  // guarded by mutex_
};

// The listing calls of one folder, counted.
class CountingSource final : public OfferSource {
 public:
  explicit CountingSource(std::shared_ptr<OfferSource> inner) : inner_(std::move(inner)) {}
  std::vector<proto::FileEntry> entries() override { return inner_->entries(); }
  FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) override {
    // A path of one name is a top folder. Walking `dir` lists {"dir"} and then {"dir", "sub"}, and
    // adds 1.
    if (path.size() == 1) ++walks;
    return inner_->list(path);
  }
  FileResult<OpenedFile> open(const proto::FilePath& path, std::uint64_t offset) override {
    return inner_->open(path, offset);
  }
  // Atomic because folders are listed through the blocking executor, which may use another thread
  // than the test's check.
  std::atomic<int> walks{0};

 private:
  std::shared_ptr<OfferSource> inner_;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Without the division the bytes would repeat every 256, and full chunks would all look alike.
  // With it, byte 0 is the seed and byte 262,144 is the seed plus 12, so a chunk out of place
  // shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 977 + seed);
  return b;
}

void write_file(const fs::path& p, const Bytes& b) {
  // The stream is a temporary, flushed and closed at the end of the statement, so the file can be
  // read as soon as this returns.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Files on disk for the tests, removed with the object. `f.bin` makes two full chunks and a short
// one, and together with the 500,000 bytes below `dir` it passes a limit of 1,000,000.
struct Tree {
  Tree() {
    std::string templ = (fs::temp_directory_path() / "quillet-serve-XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so it needs a buffer that can be
    // written to.
    root = ::mkdtemp(templ.data());
    write_file(root / "f.bin", file);
    fs::create_directories(root / "dir" / "sub");
    write_file(root / "dir" / "a", pattern(250'000, 1));
    write_file(root / "dir" / "sub" / "b", pattern(250'000, 2));
  }
  ~Tree() {
    // With an error code remove_all reports a failure there instead of throwing from the
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Initialized before the constructor's body runs, which writes it to `f.bin`.
  Bytes file = pattern(600'000, 0);
  fs::path root;
};

// The key of a fetch and the frames it seals, as any reader would open them.
Bytes hkdf_fetch_key(const crypto::Key32& base, std::uint32_t fetch) {
  // The fetch number goes into the info in decimal, so fetch 3 uses "quillet file fetch 3". The
  // base key serves as both salt and input key.
  const std::string info = "quillet file fetch " + std::to_string(fetch);
  Bytes out(32);
  std::size_t len = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The first call that fails ends the chain, and the context is freed either way.
  const bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, base.span().data(), 32) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, base.span().data(), 32) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// The counter and plaintext of a sealed body; nothing when it fails to open.
std::optional<std::pair<std::uint64_t, Bytes>> open_body(const Bytes& key, const Bytes& body) {
  // A body ends in 16 bytes of tag and 8 of counter, so anything under 24 can't be one.
  if (body.size() < 24) return std::nullopt;
  const std::size_t n = body.size() - 24;
  std::uint64_t counter = 0;
  // The counter follows the tag, lowest byte first.
  for (int i = 0; i < 8; ++i) counter |= std::uint64_t{body[n + 16 + static_cast<std::size_t>(i)]} << (8 * i);
  std::array<std::uint8_t, 12> iv{};
  // The nonce is four zero bytes and then the counter, again lowest byte first.
  for (int i = 0; i < 8; ++i) iv[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  Bytes plain(n);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The tag must be set before the final call, which is where it is checked. GCM adds no padding,
  // so the plaintext is exactly n bytes long.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) > 0 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, body.data(), static_cast<int>(n)) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(body.data() + n)) > 0 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return std::pair(counter, std::move(plain));
}

// One File lane as the controller's side receives it.
struct LaneSeen {
  // Lane::read appends to this and never clears it: after two calls of one frame each, the sizes
  // and data hold both frames.
  std::uint32_t fetch = 0;
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> counters;
  Bytes data;
  bool finished = false;
  // Stays empty when the lane ends in an error other than a reset; `finished` is false then too.
  std::optional<std::uint64_t> reset;
  bool sealed_wrong = false;
};

// Reads a lane in steps, keeping the key between calls, so that a test can send credit or a cancel
// between two frames.
class Lane {
 public:
  explicit Lane(quic::RecvStream s) : stream_(std::move(s)) {}

  // Reads the fetch id, then frames until `frames` more came or the lane ended.
  asio::awaitable<void> read(LaneSeen& seen, const crypto::Key32& base, std::size_t frames = 1000) {
    // The fetch id comes once, ahead of the frames. The base key is therefore used on the first
    // call alone, and later calls keep the derived one.
    if (!have_id_) {
      std::array<std::uint8_t, 4> id{};
      auto r = co_await stream_.read_exact(id);
      EXPECT_TRUE(r) << r.error().chain_text();
      seen.fetch = std::uint32_t{id[0]} | std::uint32_t{id[1]} << 8 | std::uint32_t{id[2]} << 16 | std::uint32_t{id[3]} << 24;
      key_ = hkdf_fetch_key(base, seen.fetch);
      have_id_ = true;
    }
    for (std::size_t i = 0; i < frames; ++i) {
      std::array<std::uint8_t, 4> len{};
      // One byte is read first to tell the end of the lane from a frame: no bytes here is a proper
      // finish, while an end inside the length fails the exact read below.
      auto first = co_await stream_.read(std::span(len).first(1));
      if (!first) {
        if (const auto* reset = first.error().find<quic::StreamReset>()) seen.reset = reset->code;
        co_return;
      }
      if (*first == 0) {
        seen.finished = true;
        co_return;
      }
      auto rest = co_await stream_.read_exact(std::span(len).subspan(1));
      EXPECT_TRUE(rest);
      // This length counts the tag and counter, so 75,736 here opens to 75,712 bytes of the file.
      const std::uint32_t n = std::uint32_t{len[0]} | std::uint32_t{len[1]} << 8 | std::uint32_t{len[2]} << 16 |
                              std::uint32_t{len[3]} << 24;
      Bytes body(n);
      auto got = co_await stream_.read_exact(body);
      EXPECT_TRUE(got);
      auto opened = open_body(key_, body);
      if (!opened) {
        seen.sealed_wrong = true;
        co_return;
      }
      seen.counters.push_back(opened->first);
      seen.sizes.push_back(opened->second.size());
      seen.data.insert(seen.data.end(), opened->second.begin(), opened->second.end());
    }
  }
  // Whether the next byte stays away for `wait`.
  asio::awaitable<bool> quiet_for(std::chrono::milliseconds wait) {
    std::array<std::uint8_t, 1> one{};
    auto reading = stream_.read(one);
    auto r = co_await base::with_timeout(base::system_clock(), wait, std::move(reading));
    // Just a time-out counts as quiet; data, the end or a reset give false. After false a byte may
    // have been taken off the lane, so `read` can't go on from there.
    co_return !r && r.error().has<base::TimedOut>();
  }
  void stop(std::uint64_t code) { stream_.stop(code); }

 private:
  quic::RecvStream stream_;
  bool have_id_ = false;
  Bytes key_;
};

// A record serving through the relay, and the controller's File lanes.
struct Serving {
  // Declared first and so destroyed last, after the pair and the record that run over it.
  std::unique_ptr<tools::relay::testing::SessionFixture> fixture;
  tools::relay::testing::SessionPair pair;
  std::shared_ptr<paths::SessionShared> shared;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Files> files;
  std::optional<lanes::SessionLanes> lanes;
  crypto::Key32 key;

  // Builds the whole setup and returns the first failure as an error for the test to assert on.
  // Without a relay limit, an offer of any size may go over the relay.
  static asio::awaitable<base::Result<std::unique_ptr<Serving>>> start(std::optional<std::uint64_t> relay_limit = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_unique<Serving>();
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    if (!fixture) co_return std::unexpected(std::move(fixture).error());
    s->fixture = std::move(*fixture);
    auto pairing = s->fixture->pair();
    auto paired = co_await std::move(pairing);
    if (!paired) co_return std::unexpected(std::move(paired).error());
    s->pair = std::move(*paired);
    // The host's connection is installed as the relay path and there is no direct one, so fetches
    // go through the relay until a test installs one.
    s->shared = paths::SessionShared::create(ex, s->pair.host.connection);
    // The record seals with this key, and the tests hand the same one to Lane::read.
    s->key.span()[3] = 42;
    FilesParts parts;
    parts.runtime = ex;
    parts.session = s->shared;
    parts.sink = s->sink;
    parts.session_id = s->pair.incoming.session_id;
    parts.files_own = s->key;
    parts.relay_limit = relay_limit;
    s->files = Files::create(std::move(parts));
    s->lanes.emplace(lanes::SessionLanes::create(s->pair.controller->router, s->pair.grant.session_id));
    co_return base::Result<std::unique_ptr<Serving>>(std::move(s));
  }

  std::uint32_t offer(std::shared_ptr<OfferSource> source) {
    files->offer_entries(source, source->entries());
    // Reads the clip number from the last message, so the Offer must be the newest one in the
    // sink; std::get throws if another kind came after it.
    return std::get<FileMsg::Offer>(sink->sent().back().value).clip;
  }

  asio::awaitable<std::optional<Lane>> next_lane() {
    auto receiving = lanes->lane(proto::LaneKind::file()).recv();
    auto got = co_await base::with_timeout(base::system_clock(), 10s, std::move(receiving));
    // Gives nothing both when no lane came within 10 s and when the channel ended.
    if (!got || !*got) co_return std::nullopt;
    co_return Lane(std::move((*got)->stream));
  }

  // Takes things down from the top: the record first, then the lanes, then the connections they
  // used and the fixture below them.
  asio::awaitable<void> close() {
    files->close();
    lanes.reset();
    co_await pair.close();
    co_await fixture->close();
  }
};

// Asks for `f.bin` without a modification time, so the size is the check that counts. `until` is
// the first credit, given as a position in the file.
FileMsg fetch_msg(std::uint32_t fetch, std::uint32_t clip, std::uint64_t offset, std::uint64_t size,
                  std::uint64_t until) {
  return FileMsg{FileMsg::Fetch{fetch, clip, {"f.bin"}, offset, size, std::nullopt, until}};
}

TEST(FileLanes, AFileGoesOutInSealedFramesWithinItsCredit) {
  Tree tree;
  run(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        auto started = co_await Serving::start();
        CO_ASSERT_OK(started);
        Serving& s = **started;
        const auto clip = s.offer(CopiedSet::from_paths({(tree.root / "f.bin").string()}));

        // All of it at once: three frames in counter order, then the end.
        s.files->handle_msg(fetch_msg(1, clip, 0, 600'000, 600'000));
        auto lane = co_await s.next_lane();
        CO_ASSERT(lane);
        LaneSeen whole;
        co_await lane->read(whole, s.key);
        EXPECT_EQ(whole.fetch, 1u);
        // Two full chunks take 524,288 of the 600,000 bytes and leave 75,712.
        EXPECT_EQ(whole.sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
        EXPECT_EQ(whole.counters, (std::vector<std::uint64_t>{0, 1, 2}));
        EXPECT_TRUE(whole.finished);
        EXPECT_TRUE(whole.data == tree.file);

        // Within its credit: one frame, a wait, one more after the Credit;
        // then a Cancel resets the lane with 16.
        s.files->handle_msg(fetch_msg(2, clip, 0, 600'000, 100'000));
        auto paced = co_await s.next_lane();
        CO_ASSERT(paced);
        LaneSeen part;
        co_await paced->read(part, s.key, 1);
        EXPECT_EQ(part.sizes, (std::vector<std::size_t>{100'000}));
        EXPECT_TRUE(co_await paced->quiet_for(200ms)) << "sent past the credit";
        s.files->handle_msg(FileMsg{FileMsg::Credit{2, 300'000}});
        co_await paced->read(part, s.key, 1);
        // The Credit of 300,000 is a position, so with 100,000 already sent the second frame holds
        // 200,000.
        EXPECT_EQ(part.sizes, (std::vector<std::size_t>{100'000, 200'000}));
        EXPECT_TRUE(std::equal(part.data.begin(), part.data.end(), tree.file.begin()));
        // At this point the position has reached the credit, so the server is waiting for more,
        // and the cancel has to end that wait.
        s.files->handle_msg(FileMsg{FileMsg::Cancel{2}});
        co_await paced->read(part, s.key);
        EXPECT_EQ(part.reset, kLaneCancelled);

        // From the end: the fetch id and the end, no frame.
        s.files->handle_msg(fetch_msg(3, clip, 600'000, 600'000, 600'000));
        auto empty = co_await s.next_lane();
        CO_ASSERT(empty);
        LaneSeen none;
        co_await empty->read(none, s.key);
        EXPECT_EQ(none.fetch, 3u);
        EXPECT_TRUE(none.sizes.empty());
        EXPECT_TRUE(none.finished);

        // Waits for the serving tasks to be gone, so that a late Failed would be in the sink
        // before the next check.
        CO_ASSERT(co_await until([&] { return s.files->served() == 0; }));
        EXPECT_TRUE(s.sink->failed().empty());
        co_await s.close();
      },
      1, 60s);
}

// What each way a fetch fails leaves on the lane and on the control lane.
TEST(FileLanes, EachFailureIsToldAsItShouldBe) {
  Tree tree;
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto started = co_await Serving::start();
        CO_ASSERT_OK(started);
        Serving& s = **started;
        auto [failures_tx, failures] = base::unbounded_channel<FileFailure>(ex);
        s.files->set_failure_sink(std::move(failures_tx));
        const auto clip = s.offer(CopiedSet::from_paths({(tree.root / "f.bin").string()}));
        // The first Failed for this fetch, or nothing so far; fetch ids are not reused in this
        // test, so each has one answer.
        const auto failed_with = [&](std::uint32_t fetch) -> std::optional<FileError> {
          for (const auto& f : s.sink->failed()) {
            if (f.fetch == fetch) return f.error;
          }
          return std::nullopt;
        };

        // The size differs from the listing's: refused before any lane.
        s.files->handle_msg(fetch_msg(1, clip, 0, 599'999, 600'000));
        CO_ASSERT(co_await until([&] { return failed_with(1).has_value(); }));
        EXPECT_EQ(failed_with(1), FileError::Changed);

        // The reader stops with 32: tooLarge; with another code: closed.
        for (const auto& [fetch, code, error] : {std::tuple{2u, kLaneTooLarge, FileError::TooLarge},
                                                 std::tuple{3u, kLaneUnread, FileError::Closed}}) {
          // The credit covers one frame, which leaves the server waiting with 500,000 bytes to go
          // when the stop is sent.
          s.files->handle_msg(fetch_msg(fetch, clip, 0, 600'000, 100'000));
          auto lane = co_await s.next_lane();
          CO_ASSERT(lane);
          LaneSeen seen;
          co_await lane->read(seen, s.key, 1);
          EXPECT_EQ(seen.sizes.size(), 1u);
          lane->stop(code);
          // Gives the stop time to reach the server, which finds out about it at its next write.
          // The Credit below brings that write about.
          co_await sleep(50ms);
          s.files->handle_msg(FileMsg{FileMsg::Credit{fetch, 600'000}});
          CO_ASSERT(co_await until([&] { return failed_with(fetch).has_value(); }));
          EXPECT_EQ(failed_with(fetch), error);
        }

        // Truncated while it is sent: changed, and the lane reset with 17.
        s.files->handle_msg(fetch_msg(4, clip, 0, 600'000, 100'000));
        auto lane = co_await s.next_lane();
        CO_ASSERT(lane);
        LaneSeen seen;
        co_await lane->read(seen, s.key, 1);
        // The server is at 100,000 and next wants a full chunk of 262,144. It gets 50,000 bytes,
        // then the end of the file, and so fails without sending the part it read.
        fs::resize_file(tree.root / "f.bin", 150'000);
        s.files->handle_msg(FileMsg{FileMsg::Credit{4, 600'000}});
        co_await lane->read(seen, s.key);
        EXPECT_EQ(seen.reset, kLaneFailed);
        EXPECT_EQ(failed_with(4), FileError::Changed);

        // Stopped with 32 while its frames stream out: tooLarge all the same.
        const Bytes big = pattern(8 << 20, 9);
        write_file(tree.root / "big.bin", big);
        const auto big_clip = s.offer(CopiedSet::from_paths({(tree.root / "big.bin").string()}));
        s.files->handle_msg(FileMsg{FileMsg::Fetch{5, big_clip, {"big.bin"}, 0, big.size(), std::nullopt, big.size()}});
        auto streaming = co_await s.next_lane();
        CO_ASSERT(streaming);
        LaneSeen first;
        co_await streaming->read(first, s.key, 1);
        streaming->stop(kLaneTooLarge);
        CO_ASSERT(co_await until([&] { return failed_with(5).has_value(); }));
        EXPECT_EQ(failed_with(5), FileError::TooLarge);

        // No lane can be opened: the fetch is told closed.
        s.pair.host.connection.close(0, "");
        // The file was cut to 150,000 bytes above, and the fetch must ask for that size: with
        // 600,000 it would be refused as changed before it came to opening a lane.
        s.files->handle_msg(fetch_msg(6, clip, 0, 150'000, 150'000));
        CO_ASSERT(co_await until([&] { return failed_with(6).has_value(); }));
        EXPECT_EQ(failed_with(6), FileError::Closed);

        // The user hears of the file's failures, not of broken lanes.
        std::vector<FileFailure> reported;
        while (auto f = failures.try_recv()) reported.push_back(std::move(*f));
        // These are fetches 1, 2, 4 and 5 in order; 3 and 6 ended as closed and are absent.
        EXPECT_EQ(reported, (std::vector<FileFailure>{{"f.bin", FileError::Changed}, {"f.bin", FileError::TooLarge},
                                                      {"f.bin", FileError::Changed}, {"big.bin", FileError::TooLarge}}));
        co_await s.close();
      },
      1, 60s);
}

// An offer of a 600,000-byte file and a folder of 500,000 bytes is over a
// relay limit of 1,000,000: refused on the relay, computed once for
// fetches that come together, and served on a direct connection.
TEST(FileLanes, AnOfferOverTheRelayLimitGoesOnlyDirect) {
  Tree tree;
  run(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        auto started = co_await Serving::start(1'000'000);
        CO_ASSERT_OK(started);
        Serving& s = **started;
        auto source = std::make_shared<CountingSource>(
            CopiedSet::from_paths({(tree.root / "f.bin").string(), (tree.root / "dir").string()}));
        const auto clip = s.offer(source);
        // Handed over without a wait in between, so the later fetches can come while the first
        // one's check is under way.
        for (std::uint32_t fetch = 1; fetch <= 3; ++fetch) s.files->handle_msg(fetch_msg(fetch, clip, 0, 600'000, 600'000));
        CO_ASSERT(co_await until([&] { return s.sink->failed().size() == 3; }));
        for (const auto& f : s.sink->failed()) EXPECT_EQ(f.error, FileError::TooLarge);
        // The file leaves 400,000 of the limit, which the folder's two files of 250,000 pass. A
        // check for each fetch would have counted 3.
        EXPECT_EQ(source->walks, 1);

        // A direct connection (here the same one, installed as direct).
        auto opened = co_await s.pair.host.connection.open_uni();
        CO_ASSERT_OK(opened);
        // From here the session has a direct path, so serving takes it and doesn't ask for the
        // offer's verdict, which still stands at too large.
        auto writer = s.shared->paths().install_direct(s.pair.host.connection, std::move(*opened));
        s.files->handle_msg(fetch_msg(4, clip, 0, 600'000, 600'000));
        auto lane = co_await s.next_lane();
        CO_ASSERT(lane);
        LaneSeen seen;
        co_await lane->read(seen, s.key);
        EXPECT_TRUE(seen.finished);
        EXPECT_EQ(seen.data.size(), 600'000u);
        // Still the three from before: the fourth fetch added no failure.
        EXPECT_EQ(s.sink->failed().size(), 3u);
        s.shared->paths().clear_direct();
        co_await s.close();
      },
      1, 60s);
}

// Four files read slowly at once (600 ms between 1 MiB reads) by a record
// of the controller's side through the relay, which holds what its
// receiver doesn't take: all four arrive whole.
TEST(FileLanes, SlowReadersThroughTheRelayGetTheirFilesWhole) {
  Tree tree;
  std::vector<Bytes> contents;
  std::vector<std::string> paths;
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Each file has a seed of its own, so bytes delivered to the wrong reader would show.
    contents.push_back(pattern(3 << 20, static_cast<std::uint8_t>(10 + i)));
    paths.push_back((tree.root / ("slow" + std::to_string(i))).string());
    write_file(paths.back(), contents.back());
  }
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto started = co_await Serving::start();
        CO_ASSERT_OK(started);
        Serving& s = **started;
        // The fetching record, its messages handed to the serving one and back.
        struct ToServer final : FileMsgSink {
          asio::any_io_executor ex;
          // Weak because the serving record's sink refers back to the client in the same way; the
          // links between the two must not keep either alive.
          std::weak_ptr<Files> server;
          bool try_send(FileMsg msg) override {
            // Posted rather than called, so the server doesn't handle a message from inside the
            // client's own sending call.
            asio::post(ex, [server = server, msg = std::move(msg)]() mutable {
              if (auto f = server.lock()) (void)f->handle_msg(std::move(msg));
            });
            return true;
          }
          void detach() override {}
        };
        auto to_server = std::make_shared<ToServer>();
        to_server->ex = ex;
        to_server->server = s.files;
        FilesParts parts;
        parts.runtime = ex;
        parts.sink = to_server;
        // The serving record's own key is the peer key here, so both sides derive the same key for
        // a fetch.
        parts.files_peer = s.key;
        auto client = Files::create(std::move(parts));
        // Set before the offer below, so the client receives that message too.
        s.sink->forward = [ex, weak = std::weak_ptr<Files>(client)](const FileMsg& msg) {
          asio::post(ex, [weak, msg] {
            if (auto f = weak.lock()) (void)f->handle_msg(msg);
          });
        };
        // Takes the lane receiver out of the fixture and feeds the client with it, so `next_lane`
        // is not for use in this test.
        auto lanes_task = base::spawn(ex, file_lane_task(client, std::move(s.lanes->lane(proto::LaneKind::file()))));
        const auto clip = s.offer(CopiedSet::from_paths(paths));

        // A slot is filled when its file has been read to the end. A reader that meets an error
        // leaves it empty, and the wait below then runs out.
        std::vector<std::optional<Bytes>> read(4);
        std::vector<base::TaskHandle> readers;
        for (std::size_t i = 0; i < 4; ++i) {
          // `i` is captured by value because the loop moves on while the readers run.
          readers.push_back(base::spawn(ex, [&, i]() -> base::Awaitable<void> {
            Fetch fetch(client, clip, {"slow" + std::to_string(i)}, contents[i].size(), std::nullopt);
            Bytes all;
            Bytes buffer(1 << 20);
            for (;;) {
              std::size_t filled = 0;
              // One read may return less than asked for, so the buffer is filled in several.
              while (filled < buffer.size()) {
                auto reading = fetch.read(std::span(buffer).subspan(filled));
                auto got = co_await std::move(reading);
                if (!got.has_value()) co_return;
                if (*got == 0) break;
                filled += *got;
              }
              all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
              // A buffer that isn't full means the end. A file of 3 MiB fills three, pausing after
              // each, and the fourth stays empty.
              if (filled < buffer.size()) break;
              co_await sleep(600ms);
            }
            read[i] = std::move(all);
          }));
        }
        CO_ASSERT(co_await until([&] { return std::ranges::all_of(read, [](const auto& r) { return r.has_value(); }); },
                                 3000));
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(*read[i] == contents[i]) << "file " << i;
        readers.clear();
        client->close();
        lanes_task.cancel();
        co_await s.close();
      },
      1, 100s);  // 12 MiB through the relay: seconds of work under the sanitizers, many more on a busy machine
}

// Two records over a connection in memory on virtual time, 30 ms each way
// with 1 % of the datagrams lost: an 8 MiB file read with Fetch arrives whole.
// Streams get 4 MiB windows, so the file spans two of its lane's windows, as
// it would take a file of 32 MiB on the usual 16 MiB: that size was 11 s of
// CPU under the sanitizers, past ctest's time-out on a loaded machine.
TEST(FileLanes, ALossySlowPathCarriesAFileWhole) {
  base::ManualClock clock;
  const Bytes content = pattern(8 << 20, 3);
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto net = quic::MemoryNetwork::create(ex, clock, 11);
    // A fixed seed, so that a failing run can be repeated.
    base::SeededRandom random(11);
    const quic::EndpointContext context{clock, random};
    const quic::udp::endpoint serving_at{asio::ip::make_address("192.0.2.1"), 4433};
    const quic::udp::endpoint fetching_at{asio::ip::make_address("192.0.2.2"), 4433};
    auto serving_peer = Peer::on(*net, ex, serving_at, context, *quic::make_self_signed_certificate("quillet"));
    auto fetching_peer = Peer::on(*net, ex, fetching_at, context, *quic::make_self_signed_certificate("quillet"));
    quic::LinkDirection link;
    link.delay = 30ms;
    link.loss = 0.01;
    net->connect(serving_at, fetching_at, link);
    quic::TransportConfig t;
    t.idle_timeout = 120s;
    t.stream_receive_window = 4 << 20;
    fetching_peer.serve(t);
    const auto dial = serving_peer.dial_config(fetching_peer.cert.fingerprint, t);
    // Both are awaited together, since the dialing side can't connect unless the other accepts.
    // The serving side dials, and its lanes arrive at the fetching side's router.
    auto [c, f] = co_await (serving_peer.endpoint->connect(fetching_at, dial) && accept_one(*fetching_peer.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(f);
    auto router = lanes::LaneRouter::create(ex, *f, clock);
    // The number must match the serving record's session id below, or its lanes would not be
    // delivered here.
    std::optional<lanes::SessionLanes> lanes(lanes::SessionLanes::create(router, 5));

    crypto::Key32 key;
    key.span()[1] = 5;
    auto to_fetching = std::make_shared<RecordingSink>();
    FilesParts sp;
    sp.runtime = ex;
    // File reads run on the test's own executor, so no other thread does work while virtual time
    // moves on. The memory source has no disk to wait for.
    sp.blocking = ex;
    sp.session = paths::SessionShared::create(ex, *c, clock);
    sp.sink = to_fetching;
    sp.session_id = 5;
    sp.files_own = key;
    // The time limit on writes is counted on this clock, so it has to be the virtual one that the
    // network uses.
    sp.clock = &clock;
    auto serving = Files::create(std::move(sp));
    auto to_serving = std::make_shared<RecordingSink>();
    to_serving->forward = [ex, weak = std::weak_ptr<Files>(serving)](const FileMsg& msg) {
      asio::post(ex, [weak, msg] {
        if (auto r = weak.lock()) (void)r->handle_msg(msg);
      });
    };
    FilesParts fp;
    fp.runtime = ex;
    fp.sink = to_serving;
    fp.files_peer = key;
    fp.clock = &clock;
    auto fetching = Files::create(std::move(fp));
    to_fetching->forward = [ex, weak = std::weak_ptr<Files>(fetching)](const FileMsg& msg) {
      asio::post(ex, [weak, msg] {
        if (auto r = weak.lock()) (void)r->handle_msg(msg);
      });
    };
    auto reader = base::spawn(ex, file_lane_task(fetching, std::move(lanes->lane(proto::LaneKind::file()))));

    serving->offer_entries(std::make_shared<MemorySource>(content), MemorySource(content).entries());
    // The literal 1 is the clip number of the serving record's first offer, made just above.
    Fetch fetch(fetching, 1, {"big.bin"}, content.size(), std::nullopt);
    Bytes got;
    Bytes buffer(1 << 20);
    for (;;) {
      auto reading = fetch.read(buffer);
      auto n = co_await std::move(reading);
      CO_ASSERT(n.has_value());
      // Reads may be short, so a zero is what marks the end here, not a buffer that isn't full.
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == content);
    serving->close();
    fetching->close();
    reader.cancel();
    lanes.reset();
    router->close();
    c->close(0, "");
    f->close(0, "");
    // Virtual time for the closes to cross the link, which takes 30 ms each way.
    co_await clock.sleep_for(100ms);
  });
}

}  // namespace
}  // namespace quillet::link::files
