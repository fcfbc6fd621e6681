// A session's file-transfer record with a recording sink, a fake source that
// counts (and can hold) its calls on a real pool, and the manual clock; the
// test plays the peer by handing the record its messages.
#include "quillet/link/files/files.hpp"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/files/serve.hpp"

namespace quillet::link::files {
namespace {

using namespace std::chrono_literals;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;
using proto::FileMsg;
using proto::FilePath;

// The error of a result; nothing for a success.
template <class T>
std::optional<FileError> error_of(const FileResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Stands in for the session's outgoing queue. Every call takes the mutex, so the test thread can
// look at the sink while other threads use it.
class RecordingSink final : public FileMsgSink {
 public:
  bool try_send(FileMsg msg) override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal is decided, so refused sends show up in attempts(); the retry
    // test depends on this.
    ++attempts_;
    // Refusing can be switched off again, being detached can't. The caller sees the same false for
    // both.
    if (detached_ || refusing_) return false;
    sent_.push_back(std::move(msg));
    return true;
  }
  void detach() override {
    std::lock_guard lock(mutex_);
    detached_ = true;
  }
  void refuse(bool r) {
    std::lock_guard lock(mutex_);
    refusing_ = r;
  }
  std::vector<FileMsg> take() {
    std::lock_guard lock(mutex_);
    // Leaves sent_ empty, so each call returns only what came since the last one, and a message is
    // checked once.
    return std::exchange(sent_, {});
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FileMsg> sent_;  // guarded by mutex_
  std::size_t attempts_ = 0;   // guarded by mutex_
  bool refusing_ = false;      // guarded by mutex_
  bool detached_ = false;      // guarded by mutex_
};

FileEntry file_entry(std::string name, std::uint64_t size = 1) { return FileEntry{{std::move(name)}, FileKind::File, size}; }
FileEntry dir_entry(std::string name) { return FileEntry{{std::move(name)}, FileKind::Dir, 0}; }

// Names run from `from` upwards: numbered(2) gives e0 and e1, numbered(1, 2) gives e2 alone. Tests
// use the second argument to continue a listing on its next page without repeating names.
Entries numbered(std::size_t n, std::size_t from = 0) {
  Entries out;
  for (std::size_t i = from; i < from + n; ++i) out.push_back(file_entry("e" + std::to_string(i)));
  return out;
}

// Folders by path; listing a held folder waits until it is released.
class FakeSource final : public OfferSource {
 public:
  explicit FakeSource(Entries items) : items_(std::move(items)) {}

  std::vector<FileEntry> entries() override { return items_; }
  // Runs on a pool thread in most tests and blocks that thread while the path is held. The wait
  // gives up the mutex, so several calls can be inside at once and the test can still read the
  // counters.
  FileResult<Entries> list(const FilePath& path) override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a held call already shows in calls() and total_calls().
    ++calls_[path];
    ++waiting_;
    cv_.notify_all();
    // The condition is checked before sleeping, so a path that isn't held passes straight through.
    cv_.wait(lock, [&] { return !held_.contains(path); });
    --waiting_;
    // Looked up only after the wait. A path that was given no folder answers NotFound, which is
    // how tests make a listing fail.
    auto it = folders_.find(path);
    if (it == folders_.end()) return std::unexpected(FileError::NotFound);
    return it->second;
  }
  // Opening fails for every path, so a fetch that passes the offer's checks still ends with Io
  // once the source is asked.
  FileResult<OpenedFile> open(const FilePath&, std::uint64_t) override { return std::unexpected(FileError::Io); }

  void folder(FilePath path, FileResult<Entries> listed) {
    std::lock_guard lock(mutex_);
    folders_.insert_or_assign(std::move(path), std::move(listed));
  }
  void hold(FilePath path) {
    std::lock_guard lock(mutex_);
    held_.insert(std::move(path));
  }
  void release(const FilePath& path) {
    std::lock_guard lock(mutex_);
    held_.erase(path);
    // All held paths share one condition variable, so everyone is woken and each call checks its
    // own path again. Waking a single thread could pick one whose path is still held.
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
    cv_.notify_all();
  }
  int calls(const FilePath& path) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(path);
    return it == calls_.end() ? 0 : it->second;
  }
  int total_calls() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [p, c] : calls_) n += c;
    return n;
  }
  // Calls inside list() now, held or not yet returned.
  int inside() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  // Never changes after construction, so entries() can read it without the mutex.
  const Entries items_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<FilePath, FileResult<Entries>> folders_;  // guarded by mutex_
  std::map<FilePath, int> calls_;                   // guarded by mutex_
  std::set<FilePath> held_;                          // guarded by mutex_
  int waiting_ = 0;                                  // guarded by mutex_
};

// The serving seam: each accepted fetch is held until cancelled.
struct Serving {
  std::mutex mutex;
  std::vector<std::uint32_t> started;                                  // guarded by mutex
  // Receivers are kept here so that a test can read the credit a fetch has been given while it is
  // still being served.
  std::map<std::uint32_t, base::WatchReceiver<std::uint64_t>> credits;  // guarded by mutex
  std::vector<std::uint32_t> ended;                                    // guarded by mutex
};

// Replaces the real serving in tests that need fetches to stay open. It notes the start, keeps a
// copy of the credit receiver, then waits; no file is opened and nothing is sent.
base::Awaitable<void> held_serve(std::shared_ptr<Serving> log, ServeRequest r) {
  const std::uint32_t fetch = r.fetch.fetch;
  {
    std::lock_guard lock(log->mutex);
    log->started.push_back(fetch);
    log->credits.emplace(fetch, r.credit);
  }
  // The current value is looked at before waiting, so a cancel that came before this coroutine
  // first ran isn't missed.
  while (!r.cancel.borrow()) {
    const bool more = co_await r.cancel.changed();
    // No further change can come, so waiting on would never end; this counts as the end of the
    // fetch too.
    if (!more) break;
  }
  std::lock_guard lock(log->mutex);
  log->ended.push_back(fetch);
}

// Owns one record together with its sink, sources and pool. Protocol work runs on the test's own
// io context and moves only when a helper settles it; blocking source calls run on the real pool
// threads.
class FilesTest : public base::testing::IoTest {
 protected:
  // Done in the body, when the sink, the serving log and the pool that make() uses have been
  // constructed.
  FilesTest() { files_ = make(); }
  ~FilesTest() override {
    // Must come before the join below: a pool thread still waiting on a held path would keep
    // join() from ever returning.
    for (auto& s : sources_) s->release_all();
    if (files_) files_->close();
    // Retries wake to find the record closed; listings end.
    for (int i = 0; i < 3; ++i) {
      clock.advance(50ms);
      settle_for(5ms);
    }
    files_.reset();
    // Waits for the pool threads to finish while the sources and the sink they may use are still
    // alive.
    pool_.join();
  }

  // `clip_counter` is the last clip number used, so 0 makes the first offer clip 1. With
  // `held_serving` accepted fetches go to held_serve; otherwise `serve` is left as FilesParts has
  // it.
  std::shared_ptr<Files> make(std::uint32_t clip_counter = 0, bool held_serving = false) {
    FilesParts parts;
    parts.runtime = ex();
    parts.blocking = pool_.get_executor();
    // The sink is read at this moment. A test that closes the record must put a new sink in sink_
    // before calling make() again, since closing detached the old one.
    parts.sink = sink_;
    parts.clock = &clock;
    parts.clip_counter = clip_counter;
    if (held_serving) parts.serve = [log = serving_](ServeRequest r) { return held_serve(log, std::move(r)); };
    return Files::create(std::move(parts));
  }

  std::shared_ptr<FakeSource> source(Entries items) {
    // Kept here so that the destructor can release whatever the test left held.
    sources_.push_back(std::make_shared<FakeSource>(std::move(items)));
    return sources_.back();
  }

  // Runs the io context until `done` holds, while the pool works.
  template <class P>
  bool settle_until(P done) {
    // Real time, not the manual clock: pool threads run on their own, and the limit only turns a
    // hang into a failed expectation.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Lets real time pass without a condition, for checks that something does not happen and for the
  // teardown.
  void settle_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      settle();
      std::this_thread::sleep_for(1ms);
    }
  }

  // The messages sent so far, once at least `n` are there.
  std::vector<FileMsg> sent(std::size_t n = 1) {
    std::vector<FileMsg> got;
    EXPECT_TRUE(settle_until([&] {
      // take() empties the sink, so the messages are gathered across rounds. More than `n` come
      // back if they arrived in the same round, which is why callers compare the whole vector or
      // its size.
      for (auto& m : sink_->take()) got.push_back(std::move(m));
      return got.size() >= n;
    })) << "only " << got.size() << " of " << n << " messages";
    return got;
  }
  // Expects exactly one message, so an unasked second answer fails the test instead of being
  // passed over.
  FileMsg::Listing listing() {
    auto msgs = sent(1);
    EXPECT_EQ(msgs.size(), 1u);
    auto* l = std::get_if<FileMsg::Listing>(&msgs.front().value);
    EXPECT_NE(l, nullptr);
    return l ? *l : FileMsg::Listing{};
  }
  // Offers and returns the clip number, or 0 if nothing was sent; 0 is never a clip number. It
  // also empties the sink, so later checks see only what follows the offer.
  std::uint32_t offer(std::shared_ptr<OfferSource> src) {
    files_->offer_entries(src, src->entries());
    auto msgs = sink_->take();
    if (msgs.empty()) return 0;
    return std::get<FileMsg::Offer>(msgs.back().value).clip;
  }

  // Needs more threads than the four walks a test holds at once: each blocks one, and a plain
  // listing must still find a free one.
  boost::asio::thread_pool pool_{8};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Serving> serving_ = std::make_shared<Serving>();
  std::vector<std::shared_ptr<FakeSource>> sources_;
  std::shared_ptr<Files> files_;
};

TEST_F(FilesTest, OffersAreTrimmedAndNumbered) {
  Entries many;
  for (int i = 0; i < 10'001; ++i) many.push_back(file_entry("f" + std::to_string(i)));
  // 100 entries of about 20,000 bytes each: cut to 75, then 56, then 42,
  // which is within 1 MiB.
  Entries long_names;
  for (int i = 0; i < 100; ++i) long_names.push_back(file_entry(std::string(1000, 'a') + std::to_string(i)));
  // Repeats the name of about 1,000 bytes until the path has 20 parts, about 20,000 bytes in all.
  // At 56 entries that is still some 1.12 million bytes, over the 1,048,576 allowed; at 42 it is
  // about 840,000.
  for (auto& e : long_names) e.path.resize(20, e.path.front());

  struct Case {
    std::string what;
    Entries items;
    std::size_t sent;  // 0: nothing offered
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one huge entry", {FileEntry{{std::string(1'048'577, 'x')}, FileKind::File, 1}}, 0},
      {"10,001 entries", many, 10'000},
      {"long names", long_names, 42},
      {"one", {file_entry("a")}, 1},
  };
  std::uint32_t next_clip = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_->offer_entries(source(c.items), c.items);
    auto msgs = sink_->take();
    // Nothing was sent, and next_clip stays as it is: an offer trimmed to nothing must not use up
    // a number. The first two cases go this way, so the third still gets clip 1.
    if (c.sent == 0) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    const auto& offered = std::get<FileMsg::Offer>(msgs[0].value);
    EXPECT_EQ(offered.clip, next_clip);
    EXPECT_EQ(offered.items.size(), c.sent);
    // Each offer that was sent replaces the one whose Ready is awaited.
    EXPECT_EQ(files_->awaiting_ready(), next_clip);
    ++next_clip;
  }

  // After 0xFFFFFFFF comes 1.
  files_->close();
  sink_ = std::make_shared<RecordingSink>();
  // The counter holds the last number used, so the first offer gets 0xFFFFFFFF. The next would
  // wrap to 0, which is skipped.
  files_ = make(0xFFFF'FFFE);
  EXPECT_EQ(offer(source({file_entry("a")})), 0xFFFF'FFFFu);
  EXPECT_EQ(offer(source({file_entry("a")})), 1u);
}

TEST_F(FilesTest, OffersAreReadOnTheBlockingPool) {
  auto src = source({dir_entry("top"), file_entry("x")});
  bool done = false;
  // The whole path is run here, with the source's entries read on the pool before the offer goes
  // out; the other tests pass the entries in directly.
  boost::asio::co_spawn(io, files_->offer(src), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(settle_until([&] { return done; }));
  auto msgs = sink_->take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (FileMsg{FileMsg::Offer{1, {dir_entry("top"), file_entry("x")}}}));
}

TEST_F(FilesTest, RequestsFindTheirOfferInOrder) {
  auto first = source({dir_entry("top")});
  first->folder({"top"}, Entries{file_entry("in")});
  // Three offers are made and only the last two stay known, so clip 1 has expired while clip 2 is
  // still found although it isn't the newest.
  const auto clip1 = offer(first);
  auto second = source({dir_entry("top")});
  second->folder({"top"}, Entries{file_entry("in2")});
  const auto clip2 = offer(second);
  const auto clip3 = offer(source({dir_entry("other")}));
  ASSERT_EQ(clip3, 3u);

  // One name more than the 64 allowed. It starts with an item that was offered, so the depth is
  // the only thing wrong with it.
  FilePath too_deep(65, "d");
  too_deep.front() = "top";
  struct Case {
    std::uint32_t clip;
    FilePath path;
    std::optional<FileError> error;
  };
  const Case cases[] = {
      {clip1, {"top"}, FileError::Expired},
      {clip2, {"top"}, std::nullopt},
      {clip2, too_deep, FileError::Invalid},
      {clip1, too_deep, FileError::Invalid},  // invalid before expired
      {clip2, {"top", ".."}, FileError::Invalid},
      {clip2, {}, FileError::Invalid},
      {clip2, {"nope"}, FileError::NotFound},
      {7, {"top"}, FileError::Expired},
  };
  std::uint32_t req = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path) + " in clip " + std::to_string(c.clip));
    // The direct lookup and the List message must agree: each case is checked both ways, and the
    // answer must carry the request's own number.
    EXPECT_EQ(error_of(files_->lookup_offer(c.clip, c.path)), c.error);
    files_->handle_msg(FileMsg{FileMsg::List{++req, c.clip, c.path, false, 0}});
    const auto l = listing();
    EXPECT_EQ(l.req, req);
    EXPECT_EQ(l.error, c.error);
    if (!c.error) {
      EXPECT_EQ(l.entries, Entries{file_entry("in2")});
    }
  }
  // A request for an expired clip is turned down by the record itself and never reaches the
  // source.
  EXPECT_EQ(first->total_calls(), 0);
}

TEST_F(FilesTest, FetchesAreAcceptedInOrderUpToEightAtOnce) {
  files_->close();
  sink_ = std::make_shared<RecordingSink>();
  files_ = make(0, true);
  auto src = source({file_entry("f.bin", 100), dir_entry("top")});
  const auto clip = offer(src);
  auto fetch = [&](std::uint32_t n, std::uint64_t offset = 0, FilePath path = {"f.bin"}) {
    // The trailing 50 is the credit the fetch starts with, which the credit checks further down
    // rely on.
    files_->handle_msg(FileMsg{FileMsg::Fetch{n, clip, std::move(path), offset, 100, std::nullopt, 50}});
  };
  auto started = [&] {
    std::lock_guard lock(serving_->mutex);
    return serving_->started;
  };
  auto refused = [&](std::uint32_t n, FileError e) { return FileMsg{FileMsg::Failed{n, e}}; };

  // Numbers must grow but may leave gaps: 5 is accepted, 5 again and 3 are refused as not above
  // the last one, and 7 is accepted without a 6.
  fetch(5);
  fetch(5);
  fetch(3);
  fetch(7);
  EXPECT_EQ(sent(2), (std::vector<FileMsg>{refused(5, FileError::Invalid), refused(3, FileError::Invalid)}));
  ASSERT_TRUE(settle_until([&] { return started().size() == 2; }));
  EXPECT_THAT(started(), ::testing::ElementsAre(5, 7));

  // Refused for its path or offset, a number still counts as used.
  fetch(8, 0, {"nope"});
  // One byte past the file's 100, so it is refused. The next line asks for the same number with a
  // good offset and is refused because 9 has been used.
  fetch(9, 101);
  fetch(9);
  fetch(10, 100);  // offset = size is accepted
  EXPECT_EQ(sent(3), (std::vector<FileMsg>{refused(8, FileError::NotFound), refused(9, FileError::Invalid),
                                           refused(9, FileError::Invalid)}));
  // 5, 7 and 10 are being served, so these five bring the count to exactly eight.
  for (std::uint32_t n = 11; n <= 15; ++n) fetch(n);
  ASSERT_TRUE(settle_until([&] { return started().size() == 8; }));
  EXPECT_EQ(files_->served(), 8u);

  // The ninth is busy, and its number is used up all the same.
  fetch(16);
  // The first 16 is refused for want of a place, the second for its number. A peer that was told
  // Busy has to ask again under a new number.
  fetch(16);
  EXPECT_EQ(sent(2), (std::vector<FileMsg>{refused(16, FileError::Busy), refused(16, FileError::Invalid)}));

  // Credits only grow; unknown fetches are ignored.
  files_->handle_msg(FileMsg{FileMsg::Credit{5, 40}});
  files_->handle_msg(FileMsg{FileMsg::Credit{5, 80}});
  files_->handle_msg(FileMsg{FileMsg::Credit{99, 80}});
  files_->handle_msg(FileMsg{FileMsg::Cancel{99}});
  settle();
  {
    std::lock_guard lock(serving_->mutex);
    EXPECT_EQ(serving_->credits.at(5).borrow(), 80u);
    EXPECT_EQ(serving_->credits.at(7).borrow(), 50u);
  }

  // One ends: a new fetch is accepted.
  files_->handle_msg(FileMsg{FileMsg::Cancel{7}});
  // The place comes back only when the serving coroutine has ended, not when the Cancel is
  // handled, so the test waits for it.
  ASSERT_TRUE(settle_until([&] { return files_->served() == 7; }));
  fetch(17);
  // Nine starts in total, since the list also keeps the fetches that ended.
  ASSERT_TRUE(settle_until([&] { return started().size() == 9; }));

  // Closing cancels what is served; later fetches get no answer.
  files_->close();
  ASSERT_TRUE(settle_until([&] { return files_->served() == 0; }));
  fetch(18);
  // Gives a wrong answer some real time to turn up before the sink is checked.
  settle_for(10ms);
  EXPECT_TRUE(sink_->take().empty());
}

// Uses the record's own serving. The fetch passes the lookup and fails only at open(), and the
// failure must also give its place back.
TEST_F(FilesTest, AFileItsSourceCantOpenFailsWithTheSourcesError) {
  const auto clip = offer(source({file_entry("f.bin", 10)}));
  files_->handle_msg(FileMsg{FileMsg::Fetch{1, clip, {"f.bin"}, 0, 10, std::nullopt, 10}});
  EXPECT_EQ(sent(), (std::vector<FileMsg>{FileMsg{FileMsg::Failed{1, FileError::Io}}}));
  ASSERT_TRUE(settle_until([&] { return files_->served() == 0; }));
}

TEST(Pages, AreCutByCountAndEstimate) {
  Entries folder;
  for (int i = 0; i < 2500; ++i) folder.push_back(file_entry("n" + std::to_string(i)));
  // The middle entry's name alone is 1 MiB, so with anything added it is over a page's estimate.
  Entries big = {file_entry("a"), FileEntry{{std::string(1'048'576, 'b')}, FileKind::File, 1}, file_entry("c")};
  struct Case {
    const Entries* entries;
    std::uint32_t cursor;
    std::size_t size;
    std::optional<std::uint32_t> next;
  };
  // A cursor is the index of the next entry to send. At or past the end it gives an empty last
  // page, not an error. An oversized entry is sent alone, since a page that left it out could
  // never move its cursor on.
  const Case cases[] = {
      {&folder, 0, 1000, 1000}, {&folder, 1000, 1000, 2000}, {&folder, 2000, 500, std::nullopt},
      {&folder, 2500, 0, std::nullopt}, {&folder, 9999, 0, std::nullopt},
      {&big, 0, 1, 1},  // "a", then the oversized entry would pass 1 MiB
      {&big, 1, 1, 2},  // the oversized entry alone
      {&big, 2, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    const Page page = cut_page(*c.entries, c.cursor);
    EXPECT_EQ(page.entries.size(), c.size);
    EXPECT_EQ(page.next, c.next);
    if (c.size > 0) {
      EXPECT_EQ(page.entries.front(), (*c.entries)[c.cursor]);
    }
  }
}

TEST_F(FilesTest, ListingsAreCachedButFailuresAreNot) {
  Entries items;
  for (int i = 0; i < 10; ++i) items.push_back(dir_entry("d" + std::to_string(i)));
  auto src = source(items);
  // d9 is among the offered items but gets no folder, so the lookup accepts it and the source
  // fails it with NotFound.
  for (int i = 0; i < 9; ++i) src->folder({"d" + std::to_string(i)}, Entries{file_entry("x")});
  const auto clip = offer(src);
  std::uint32_t req = 0;
  // Asks for the first page and waits for the answer, so the source's call count is settled when
  // this returns.
  auto list = [&](FilePath p, bool recursive = false) {
    files_->handle_msg(FileMsg{FileMsg::List{++req, clip, std::move(p), recursive, 0}});
    return listing();
  };
  EXPECT_EQ(list({"d0"}).entries, Entries{file_entry("x")});
  EXPECT_EQ(list({"d0"}).entries, Entries{file_entry("x")});
  // The second request was answered from the cache.
  EXPECT_EQ(src->calls({"d0"}), 1);
  // The recursive listing is cached apart.
  EXPECT_EQ(list({"d0"}, true).entries, Entries{file_entry("x")});
  EXPECT_EQ(src->calls({"d0"}), 2);
  // d9 fails each time it is asked.
  EXPECT_EQ(list({"d9"}).error, FileError::NotFound);
  EXPECT_EQ(list({"d9"}).error, FileError::NotFound);
  // A kept failure would have left this at 1; asking again is what lets a folder recover.
  EXPECT_EQ(src->calls({"d9"}), 2);
  // Eight more listings push the first two out.
  for (int i = 1; i < 8; ++i) (void)list({"d" + std::to_string(i)});
  EXPECT_EQ(src->calls({"d0"}), 2);
  (void)list({"d0"}, true);
  EXPECT_EQ(src->calls({"d0"}), 2);
  (void)list({"d8"});
  (void)list({"d0"});
  // After d8 the plain d0 has left the cache, so the source is asked a third time.
  EXPECT_EQ(src->calls({"d0"}), 3);
}

TEST_F(FilesTest, AListingComesInPagesAndCarriesItsCursor) {
  auto src = source({dir_entry("big")});
  Entries folder;
  for (int i = 0; i < 2500; ++i) folder.push_back(file_entry("n" + std::to_string(i)));
  src->folder({"big"}, folder);
  const auto clip = offer(src);
  std::optional<std::uint32_t> cursor = 0;
  std::vector<std::size_t> sizes;
  std::uint32_t req = 0;
  // Follows each page's `next` as a peer would; a page without one is the last.
  while (cursor) {
    files_->handle_msg(FileMsg{FileMsg::List{++req, clip, {"big"}, false, *cursor}});
    auto l = listing();
    ASSERT_EQ(l.req, req);
    sizes.push_back(l.entries.size());
    cursor = l.next;
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(1000, 1000, 500));
  // All three pages were cut from a single listing, so they fit together even if the folder
  // changes between requests.
  EXPECT_EQ(src->calls({"big"}), 1);
}

TEST(Walk, GoesBreadthFirstToDepth64AndStopsAtTooMany) {
  FakeSource deep({dir_entry("r")});
  // r/d1/d2/…/d70: folders at path lengths 2 to 71.
  FilePath at{"r"};
  for (int i = 1; i <= 70; ++i) {
    // The folder whose path has n names holds fn and dn: r holds f1 and d1, r/d1 holds f2 and d2.
    deep.folder(at, Entries{file_entry("f" + std::to_string(i)), dir_entry("d" + std::to_string(i))});
    at.push_back("d" + std::to_string(i));
  }
  auto walked = walk_offer_tree(deep, {"r"});
  ASSERT_TRUE(walked.has_value());
  // Folders up to 63 names deep (62 relative) are listed; d63 and below are not.
  std::size_t deepest_dir = 0;
  std::size_t deepest_file = 0;
  for (const auto& e : *walked) {
    auto& deepest = e.kind == FileKind::Dir ? deepest_dir : deepest_file;
    deepest = std::max(deepest, e.path.size());
  }
  // Paths are relative to r, so d62 lies 63 names deep and f63 inside it 64, the limit. d63 would
  // also be at 64, with nothing allowed below it, and is left out.
  EXPECT_EQ(deepest_dir, 62u);
  EXPECT_EQ(deepest_file, 63u);
  // A folder's own entries come first, in the source's order, and only then what its subfolders
  // hold.
  EXPECT_EQ(walked->front().path, FilePath{"f1"});
  EXPECT_EQ((*walked)[1].path, FilePath{"d1"});
  EXPECT_EQ((*walked)[2].path, (FilePath{"d1", "f2"}));

  // A walk from deeper in counts the depth from the offer's top.
  FilePath base{"r"};
  // This base has 61 names, so d61 and d62 are the only folders still listed below it. f63 brings
  // the full path to 64 names, though its relative path has just three.
  for (int i = 1; i <= 60; ++i) base.push_back("d" + std::to_string(i));
  auto from_deep = walk_offer_tree(deep, base);
  ASSERT_TRUE(from_deep.has_value());
  EXPECT_EQ(from_deep->back().path, (FilePath{"d61", "d62", "f63"}));

  // Exactly 100,000 entries are still allowed; one more fails the whole walk instead of cutting it
  // short.
  for (const auto& [count, error] : {std::pair{100'000, std::optional<FileError>{}},
                                     std::pair{100'001, std::optional<FileError>{FileError::TooMany}}}) {
    FakeSource wide({dir_entry("w")});
    wide.folder({"w"}, numbered(static_cast<std::size_t>(count)));
    auto walked_wide = walk_offer_tree(wide, {"w"});
    EXPECT_EQ(walked_wide.has_value() ? std::nullopt : std::optional(walked_wide.error()), error) << count;
  }
}

// One folder that can't be listed fails alone: it carries its error, the
// rest of the walk goes on, and its size counts for nothing.
TEST(Walk, AFolderThatCantBeListedFailsAlone) {
  // Shared, because the OfferRecord at the end of the test takes the source as well.
  auto failing = std::make_shared<FakeSource>(Entries{dir_entry("x")});
  failing->folder({"x"}, Entries{dir_entry("gone"), dir_entry("open"), file_entry("readme")});
  // The walk gets past this one: `gone` stays in the result with Denied on it, and `open` is
  // listed after it.
  failing->folder({"x", "gone"}, std::unexpected(FileError::Denied));
  failing->folder({"x", "open"}, Entries{file_entry("inside")});
  auto walked = walk_offer_tree(*failing, {"x"});
  ASSERT_TRUE(walked.has_value());
  Entries expected{dir_entry("gone"), dir_entry("open"), file_entry("readme"), file_entry("inside")};
  expected[0].error = FileError::Denied;
  // Only the path differs from a top-level entry: what lies in a subfolder is named relative to
  // the folder that was walked.
  expected[3].path = FilePath{"open", "inside"};
  EXPECT_EQ(*walked, expected);
  // The folder walked itself fails as a whole.
  EXPECT_EQ(error_of(walk_offer_tree(*failing, {"x", "gone"})), FileError::Denied);
  EXPECT_TRUE(fits_relay_limit(OfferRecord(1, {dir_entry("x")}, failing), 1'000'000));
}

TEST_F(FilesTest, AFullQueueIsTriedAgainEvery50msTwoHundredTimes) {
  base::testing::LogCapture log("quillet_link::files=debug");
  sink_->refuse(true);
  files_->queue_msg(FileMsg{FileMsg::Ready{1}});
  settle();
  EXPECT_EQ(sink_->attempts(), 1u);
  for (int i = 0; i < 200; ++i) {
    // Each 50 ms wait is split into 49 and 1, so a retry that comes early is caught as well as one
    // that is missing.
    clock.advance(49ms);
    settle();
    EXPECT_EQ(sink_->attempts(), 1u + i);
    clock.advance(1ms);
    settle();
  }
  // One try at once and 200 more, 10 seconds in all. The message is then given up with a single
  // log line, and another second brings no further try.
  EXPECT_EQ(sink_->attempts(), 201u);
  EXPECT_EQ(log.lines_with("couldn't send a file message: the session's queue stayed full").size(), 1u);
  clock.advance(1s);
  settle();
  EXPECT_EQ(sink_->attempts(), 201u);

  // Tried again until it goes …
  files_->queue_msg(FileMsg{FileMsg::Ready{2}});
  settle();
  clock.advance(50ms);
  settle();
  sink_->refuse(false);
  clock.advance(50ms);
  settle();
  // Refused at once and again after 50 ms, accepted after 100 ms, and sent only once.
  EXPECT_EQ(sink_->take(), (std::vector<FileMsg>{FileMsg{FileMsg::Ready{2}}}));
  // … and never after the record closed.
  sink_->refuse(true);
  files_->queue_msg(FileMsg{FileMsg::Ready{3}});
  settle();
  // The sink counts tries even when detached, so a retry made after close() would raise this
  // number.
  const auto tried = sink_->attempts();
  files_->close();
  for (int i = 0; i < 5; ++i) {
    clock.advance(50ms);
    settle();
  }
  EXPECT_EQ(sink_->attempts(), tried);
}

TEST_F(FilesTest, ThePeersOfferKeepsOnlyUsableItems) {
  base::testing::LogCapture log("quillet_link::files=debug");
  auto x = file_entry("x");
  // Only the first x is kept: the second repeats its name, a/b has two parts where an offered item
  // has one, .. is not a usable name, and the last entry has no path.
  auto offer = files_->handle_msg(FileMsg{FileMsg::Offer{
      4, {x, file_entry("x", 9), FileEntry{{"a", "b"}, FileKind::File, 1}, file_entry(".."), FileEntry{}}}});
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->clip, 4u);
  EXPECT_EQ(offer->files, files_);
  EXPECT_EQ(*offer->items, Entries{x});
  EXPECT_EQ(to_wire_entries(*offer), Entries{x});
  EXPECT_EQ(log.lines_with("the peer offered clipboard files").size(), 1u);

  // Also with nothing kept; the last two clips are kept.
  auto empty = files_->handle_msg(FileMsg{FileMsg::Offer{5, {file_entry("a/b")}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items->empty());
  (void)files_->handle_msg(FileMsg{FileMsg::Offer{6, {}}});
  // Clip 4 has been pushed out by 5 and 6; an offer without items takes a place like any other.
  EXPECT_THAT(files_->peer_clips(), ::testing::ElementsAre(5, 6));
}

TEST_F(FilesTest, ReadyClearsOnlyItsOwnClipAndCloseEndsEverything) {
  const auto clip = offer(source({file_entry("a")}));
  auto watcher = files_->watch_awaiting_ready(ex());
  // A Ready for another clip must neither clear the wait nor wake those watching it.
  files_->handle_msg(FileMsg{FileMsg::Ready{clip + 1}});
  EXPECT_EQ(files_->awaiting_ready(), clip);
  EXPECT_FALSE(watcher.has_changed());
  files_->handle_msg(FileMsg{FileMsg::Ready{clip}});
  EXPECT_EQ(files_->awaiting_ready(), std::nullopt);
  EXPECT_TRUE(watcher.has_changed());

  (void)offer(source({file_entry("b")}));
  // Clears the wait without naming a clip, unlike the Ready message.
  files_->set_ready();
  EXPECT_EQ(files_->awaiting_ready(), std::nullopt);

  const auto last = offer(source({file_entry("c")}));
  std::optional<FileResult<Entries>> listed;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        auto listing = files_->list_remote(9, FilePath{"p"}, false);
        listed = co_await std::move(listing);
      },
      boost::asio::detached);
  // Waits until the request is out, so that close() finds a listing in progress to end.
  ASSERT_EQ(sent().size(), 1u);
  files_->close();
  EXPECT_TRUE(files_->closed());
  EXPECT_EQ(files_->awaiting_ready(), std::nullopt);
  EXPECT_TRUE(sink_->detached());
  ASSERT_TRUE(settle_until([&] { return listed.has_value(); }));
  // The waiting listing is ended by close() with Closed, without the manual clock moving towards
  // its time limit.
  EXPECT_EQ(error_of(*listed), FileError::Closed);
  // Our offers are gone, and messages are dropped.
  EXPECT_EQ(error_of(files_->lookup_offer(last, {"c"})), FileError::Expired);
  EXPECT_EQ(files_->handle_msg(FileMsg{FileMsg::Offer{1, {file_entry("z")}}}), std::nullopt);
}

TEST_F(FilesTest, AtMostFourRecursiveListingsWalkAtOnce) {
  base::testing::LogCapture log("quillet_link::files::serve=debug");
  Entries items;
  for (int i = 0; i < 7; ++i) items.push_back(dir_entry("d" + std::to_string(i)));
  auto src = source(items);
  for (int i = 0; i < 7; ++i) src->folder({"d" + std::to_string(i)}, Entries{file_entry("x")});
  const auto clip = offer(src);
  std::uint32_t req = 0;
  auto list = [&](std::string d, bool recursive) {
    files_->handle_msg(FileMsg{FileMsg::List{++req, clip, {std::move(d)}, recursive, 0}});
  };
  // d6's walk is cached before the others hold.
  list("d6", true);
  EXPECT_EQ(listing().entries, Entries{file_entry("x")});
  for (int i = 0; i < 4; ++i) {
    src->hold({"d" + std::to_string(i)});
    // These are requests 2 to 5, the cached d6 having been 1.
    list("d" + std::to_string(i), true);
  }
  // All four are blocked inside the source, so none can finish and free a place before the fifth
  // is tried.
  ASSERT_TRUE(settle_until([&] { return src->inside() == 4; }));
  EXPECT_EQ(files_->walks_running(), 4u);

  // A fifth walk is busy at once, without asking the source.
  const int calls = src->total_calls();
  list("d4", true);
  EXPECT_EQ(listing(), (FileMsg::Listing{req, {}, std::nullopt, FileError::Busy}));
  EXPECT_EQ(src->total_calls(), calls);
  EXPECT_EQ(log.lines_with("refusing a recursive listing: 4 are running").size(), 1u);
  // A cached walk and a plain listing are answered meanwhile.
  list("d6", true);
  // The cached walk needs no place, and a plain listing isn't counted as a walk, so neither is
  // refused while four are running.
  EXPECT_EQ(listing().entries, Entries{file_entry("x")});
  list("d5", false);
  EXPECT_EQ(listing().entries, Entries{file_entry("x")});

  // One ends: a new walk starts.
  src->release({"d0"});
  // Request 2 was d0's. The count is waited for separately on the next line, since the answer may
  // be out before the place is given back.
  EXPECT_EQ(listing().req, 2u);
  ASSERT_TRUE(settle_until([&] { return files_->walks_running() == 3; }));
  // Held before it is asked for, so that this walk stays inside and the count of four can be seen.
  // The earlier Busy for d4 wasn't cached, or no walk would start.
  src->hold({"d4"});
  list("d4", true);
  ASSERT_TRUE(settle_until([&] { return src->inside() == 4; }));
  EXPECT_EQ(files_->walks_running(), 4u);

  // Closed, the record gets its places back as the walks end.
  files_->close();
  // Walks that are blocked in the source can't end until they are released, also after close().
  src->release_all();
  ASSERT_TRUE(settle_until([&] { return files_->walks_running() == 0; }));
}

// The peer's listing, with the test answering each page.
class ListRemoteTest : public FilesTest {
 protected:
  void start(FilePath path = {"top"}) {
    boost::asio::co_spawn(
        io,
        [this, path]() -> base::Awaitable<void> {
          auto listing = files_->list_remote(3, path, true);
          result_ = co_await std::move(listing);
        },
        boost::asio::detached);
  }
  // The List that was sent, answered.
  FileMsg::List asked() {
    auto msgs = sent(1);
    EXPECT_EQ(msgs.size(), 1u);
    return std::get<FileMsg::List>(msgs.front().value);
  }
  void answer(const FileMsg::List& list, Entries entries, std::optional<std::uint32_t> next,
              std::optional<FileError> error = std::nullopt) {
    // The answer is matched by the request's number, so it has to repeat the one from the List it
    // belongs to.
    files_->handle_msg(FileMsg{FileMsg::Listing{list.req, std::move(entries), next, error}});
    settle();
  }
  std::optional<FileResult<Entries>> result_;
};


TEST_F(ListRemoteTest, PagesAreJoinedAndHostileNamesDropped) {
  start();
  auto first = asked();
  EXPECT_EQ(first, (FileMsg::List{first.req, 3, {"top"}, true, 0}));
  // Only sub/ok survives of the four added: a listing may hold nested paths, but an empty path, a
  // .. part or a slash within a name drops the entry and not the page.
  Entries hostile = numbered(2);
  hostile.push_back(FileEntry{{"a", ".."}, FileKind::File, 1});
  hostile.push_back(FileEntry{{}, FileKind::File, 1});
  hostile.push_back(FileEntry{{"a/b"}, FileKind::File, 1});
  hostile.push_back(FileEntry{{"sub", "ok"}, FileKind::File, 1});
  answer(first, hostile, 5);
  auto second = asked();
  // The peer's cursor is sent back as it came: this page held six entries and said 5. Every page
  // is asked for under a new request number.
  EXPECT_EQ(second.cursor, 5u);
  EXPECT_NE(second.req, first.req);
  answer(second, numbered(1, 2), std::nullopt);
  ASSERT_TRUE(result_.has_value());
  Entries want = numbered(3);
  // Pages are joined in the order they arrive, so sub/ok stays between e1 of the first page and e2
  // of the second.
  want.insert(want.begin() + 2, FileEntry{{"sub", "ok"}, FileKind::File, 1});
  EXPECT_EQ(**result_, want);
}

TEST_F(ListRemoteTest, BusyIsAskedAgainAfter300600And900ms) {
  // Three Busy answers are still followed by a fourth request, which succeeds. A fourth Busy is
  // final and becomes the result.
  for (const int busy_answers : {3, 4}) {
    SCOPED_TRACE(busy_answers);
    result_.reset();
    start();
    auto list = asked();
    for (int i = 1; i <= busy_answers; ++i) {
      answer(list, {}, std::nullopt, FileError::Busy);
      if (i == 4) break;
      // The wait grows with each refusal: 300, 600, then 900 ms. Nothing may go out 1 ms before it
      // is over.
      clock.advance(std::chrono::milliseconds(300 * i) - 1ms);
      settle();
      EXPECT_TRUE(sink_->take().empty());
      clock.advance(1ms);
      auto again = asked();
      // The same page is asked for again; a Busy answer moves no cursor.
      EXPECT_EQ(again.cursor, 0u);
      list = again;
    }
    if (busy_answers == 4) {
      ASSERT_TRUE(settle_until([&] { return result_.has_value(); }));
      EXPECT_EQ(error_of(*result_), FileError::Busy);
    } else {
      answer(list, numbered(1), std::nullopt);
      ASSERT_TRUE(result_.has_value());
      EXPECT_EQ(**result_, numbered(1));
    }
  }
}

TEST_F(ListRemoteTest, CursorsMustGrowAndListingsStayWithinTheirBound) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> pages;  // entries, next
    std::optional<FileError> error;
  };
  // In the first case the second page's 1000 isn't above the cursor it was asked with, which could
  // loop forever. In the other two the total is 100,001: that fails only if another page is
  // announced, while a last page is accepted as it is.
  const Case cases[] = {
      {"a repeated cursor", {{1000, 1000}, {1000, 1000}}, FileError::TooMany},
      {"more than 100,000 while pages follow", {{60'000, 60'000}, {40'001, 100'001}}, FileError::TooMany},
      {"more than 100,000 on the last page", {{60'000, 60'000}, {40'001, std::nullopt}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    result_.reset();
    start();
    std::size_t total = 0;
    for (const auto& [count, next] : c.pages) {
      // Names go on from `total`, so the entries are distinct across pages.
      answer(asked(), numbered(count, total), next);
      total += count;
    }
    ASSERT_TRUE(result_.has_value());
    if (c.error) {
      EXPECT_EQ(error_of(*result_), *c.error);
    } else {
      ASSERT_TRUE(result_->has_value());
      EXPECT_EQ((*result_)->size(), total);
    }
  }
}

TEST_F(ListRemoteTest, NoAnswerWithin30sIsClosedAndErrorsPassThrough) {
  start();
  auto list = asked();
  // One millisecond short of the limit the request must still be waiting.
  clock.advance(30s - 1ms);
  settle();
  EXPECT_FALSE(result_.has_value());
  clock.advance(1ms);
  ASSERT_TRUE(settle_until([&] { return result_.has_value(); }));
  EXPECT_EQ(error_of(*result_), FileError::Closed);
  // A late answer finds nobody.
  answer(list, numbered(1), std::nullopt);

  result_.reset();
  start();
  // Of the peer's errors only Busy is retried; this one ends the listing at the first answer.
  answer(asked(), {}, std::nullopt, FileError::Expired);
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(error_of(*result_), FileError::Expired);
}

TEST(ControllerMessages, OnlyFileMessagesAreServed) {
  boost::asio::io_context io;
  FilesParts parts;
  parts.runtime = io.get_executor();
  parts.blocking = io.get_executor();
  parts.sink = std::make_shared<RecordingSink>();
  // The io context is never run, so everything checked below must happen within the call itself.
  auto files = Files::create(std::move(parts));
  proto::ControllerMsg clipboard{proto::ControllerMsg::Clipboard{"x"}};
  // A file message whose content couldn't be read as a known one. It is used up without effect and
  // not handed on as something else.
  proto::ControllerMsg unknown{proto::ControllerMsg::File{std::nullopt}};
  proto::ControllerMsg offer{proto::ControllerMsg::File{FileMsg{FileMsg::Offer{2, {file_entry("a")}}}}};
  proto::ControllerMsg ready{proto::ControllerMsg::File{FileMsg{FileMsg::Ready{1}}}};
  EXPECT_TRUE(std::holds_alternative<NotAFileMsg>(serve_controller_file_msg(files.get(), clipboard)));
  EXPECT_TRUE(std::holds_alternative<FileMsgConsumed>(serve_controller_file_msg(files.get(), unknown)));
  EXPECT_TRUE(std::holds_alternative<FileMsgConsumed>(serve_controller_file_msg(files.get(), ready)));
  // Without a record the offer is still consumed, so the caller never has to treat a file message
  // as one of its own.
  EXPECT_TRUE(std::holds_alternative<FileMsgConsumed>(serve_controller_file_msg(nullptr, offer)));
  auto served = serve_controller_file_msg(files.get(), offer);
  ASSERT_TRUE(std::holds_alternative<PeerOffer>(served));
  EXPECT_EQ(std::get<PeerOffer>(served).clip, 2u);
  files->close();
}

}  // namespace
}  // namespace quillet::link::files
