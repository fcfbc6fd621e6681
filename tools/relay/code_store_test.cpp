#include "tools/relay/code_store.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <spdlog/sinks/base_sink.h>

#include "quillet/app/config/test_support.hpp"
#include "quillet/base/log_setup.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Address store_address(const char* text) { return boost::asio::ip::make_address(text); }

HeldCode held_code(std::uint32_t number, const char* network, std::optional<base::TimePoint> hold_end,
              const char* past_bound = nullptr) {
  HeldCode c;
  c.code = number;
  c.secret_hash.fill(static_cast<std::uint8_t>(number));
  c.network = store_address(network);
  c.past_bound = past_bound;
  c.persistent = past_bound == nullptr;
  c.hold_end = hold_end;
  return c;
}

void expect_same(const std::vector<HeldCode>& got, const std::vector<HeldCode>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].secret_hash, want[i].secret_hash);
    EXPECT_EQ(got[i].network, want[i].network);
    EXPECT_STREQ(got[i].past_bound, want[i].past_bound);  // the same reason, as the host is told it
    EXPECT_EQ(got[i].persistent, want[i].persistent);
    EXPECT_EQ(got[i].hold_end, want[i].hold_end);
  }
}

class CodeStoreTest : public ::testing::Test {
 protected:
  CodeStoreTest() : file(scratch.path() / "relay-directory.db") {}

  std::unique_ptr<CodeStore> open() {
    auto store = CodeStore::open(file, clock);
    EXPECT_TRUE(store) << store.error().chain_text();
    return store ? std::move(*store) : nullptr;
  }
  std::vector<HeldCode> load(CodeStore& store) {
    auto codes = store.load();
    EXPECT_TRUE(codes) << codes.error().chain_text();
    return codes ? *codes : std::vector<HeldCode>{};
  }

  base::ManualClock clock;
  config::testing::ScratchDir scratch;
  fs::path file;
};

// Every field comes back as written, across a reopening, with hold ends on
// the wall clock: the steady clock of the next run starts elsewhere.
TEST_F(CodeStoreTest, CodesComeBackAsWrittenAfterAReopen) {
  const auto now = clock.now();
  const std::vector<HeldCode> codes = {
      held_code(100000, "192.0.2.7", std::nullopt),
      held_code(512345, "2001:db8:1:2::", now + 30 * 24h),
      held_code(999999, "198.51.100.9", now + 10min, kNewCodesTooFast),
      held_code(700001, "203.0.113.1", now + 1ms, kRelayFull),
  };
  {
    auto store = open();
    for (const auto& c : codes) store->held(c);
    store->held(held_code(300000, "192.0.2.8", now + 1h));
    store->forgotten(300000);
    store->forgotten(300001);  // none: nothing happens
    EXPECT_EQ(store->failed_writes(), 0u);
  }
  base::ManualClock later(clock.now() + 72h, clock.system_now() + 5s);  // after a reboot, 5 s later
  auto store = CodeStore::open(file, later);
  ASSERT_TRUE(store) << store.error().chain_text();
  auto loaded = (*store)->load();
  ASSERT_TRUE(loaded);
  std::sort(loaded->begin(), loaded->end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  std::vector<HeldCode> want = codes;
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  for (auto& w : want) {
    if (w.hold_end) *w.hold_end += later.now() - now - 5s;
  }
  expect_same(*loaded, want);
}

// A process killed mid-write leaves the file at its last commit: each batch
// is whole or absent, never part of one. The writer commits generation
// after generation (more than the page cache holds, so that the log takes
// it in pieces) and is killed at whatever point it has reached.
TEST_F(CodeStoreTest, AWriteCutByACrashLeavesTheLastCommit) {
  const auto now = clock.now();
  const auto generation = [&](std::uint8_t g, std::uint32_t c) {
    auto code = held_code(c, "192.0.2.3", now + 1h);
    code.secret_hash.fill(g);
    return code;
  };
  {
    auto store = open();
    for (std::uint32_t c = 200000; c < 230000; ++c) store->held(generation(0, c));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(ready[0]);
    auto store = CodeStore::open(file, clock);
    if (!store) ::_exit(3);
    for (std::uint8_t g = 1;; g = static_cast<std::uint8_t>(g % 250 + 1)) {
      (*store)->begin();
      for (std::uint32_t c = 200000; c < 230000; ++c) (*store)->held(generation(g, c));
      if (::write(ready[1], "c", 1) != 1) ::_exit(4);  // committing the next
      (*store)->commit();
    }
  }
  ::close(ready[1]);
  char c;
  for (int commits = 0; commits < 3; ++commits) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = open();
  const auto loaded = load(*store);
  ASSERT_EQ(loaded.size(), 30000u);
  const std::uint8_t g = loaded.front().secret_hash[0];
  EXPECT_GE(g, 2) << "two commits were whole before the kill";
  EXPECT_TRUE(std::all_of(loaded.begin(), loaded.end(), [&](const auto& c) { return c.secret_hash[0] == g; }))
      << "a batch written in part";
}

// A batch its process never committed changes nothing.
TEST_F(CodeStoreTest, ABatchNotCommittedChangesNothing) {
  const auto now = clock.now();
  {
    auto store = open();
    store->held(held_code(100001, "192.0.2.1", now + 1h));
    store->held(held_code(100002, "192.0.2.2", std::nullopt));
  }
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = CodeStore::open(file, clock);
    if (!store) ::_exit(3);
    (*store)->begin();
    (*store)->forgotten(100001);
    (*store)->held(held_code(100003, "192.0.2.3", now + 1h));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto store = open();
  expect_same(load(*store), {held_code(100001, "192.0.2.1", now + 1h), held_code(100002, "192.0.2.2", std::nullopt)});
  // Committed, the batch is written, each code's last change alone.
  store->begin();
  store->forgotten(100001);
  store->held(held_code(100003, "192.0.2.3", std::nullopt));
  store->held(held_code(100001, "192.0.2.1", std::nullopt));
  store->forgotten(100002);
  store->commit();
  store.reset();
  store = open();
  expect_same(load(*store), {held_code(100001, "192.0.2.1", std::nullopt), held_code(100003, "192.0.2.3", std::nullopt)});
}

// A file that isn't a relay's directory, or is damaged, stops the relay at
// start with a clear error, as does a second relay on the same file; the
// file is left as it was.
TEST_F(CodeStoreTest, ADamagedForeignOrBusyFileIsAnError) {
  const auto now = clock.now();
  {
    auto store = open();
    store->begin();
    for (std::uint32_t c = 100000; c < 140000; ++c) store->held(held_code(c, "192.0.2.1", now + 1h));
    store->commit();
  }
  const auto size = fs::file_size(file);
  const fs::path good = scratch.path() / "good.db";
  fs::copy_file(file, good);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* says;
  };
  const auto overwrite = [&](std::uintmax_t at, std::string bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"torn: cut in half", [&] { fs::resize_file(file, size / 2); }, "damaged"},
      {"a page of zeros in the middle", [&] { overwrite(size / 2 / 4096 * 4096, std::string(4096, '\0')); },
       "damaged"},
      {"not a database", [&] { overwrite(0, std::string(100, 'x')); }, "not a database"},
      {"another program's database", [&] { overwrite(68, std::string(4, '\0')); }, "no relay's directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::copy_file(good, file);
    c.spoil();
    const auto before = fs::file_size(file);
    auto store = CodeStore::open(file, clock);
    std::string text;
    if (store) {
      auto loaded = (*store)->load();  // a damaged page that only reading meets
      ASSERT_FALSE(loaded) << "read " << loaded->size() << " codes";
      text = loaded.error().chain_text();
    } else {
      text = store.error().chain_text();
    }
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(file), before);
  }
  fs::remove(file);
  fs::copy_file(good, file);
  auto first = open();
  auto second = CodeStore::open(file, clock);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().chain_text().find("locked"), std::string::npos) << second.error().chain_text();
  EXPECT_EQ(load(*first).size(), 40000u) << "the first keeps its file";
}

// A new directory restored from the store holds each code for its host as
// before: a host online when the relay stopped left at the restart, one past
// its hold is gone from the file too, a short hold is still one.
TEST_F(CodeStoreTest, ADirectoryRestoredHoldsEveryCodeForItsHost) {
  base::SeededRandom random{5};
  Limits limits;
  limits.connects_per_connection = limits.connects_per_address = {1e6, 1e6};
  std::vector<std::pair<ConnId, Registration>> online, offline;
  {
    auto store = open();
    Directory before(random, limits);
    before.set_sink(store.get());
    ConnId next = 1;
    for (int i = 0; i < 70; ++i) {  // past the network's burst: short holds
      before.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address("192.0.2.7")}, clock.now());
      auto r = std::get<Registration>(before.register_host(next, std::nullopt, true, false, clock.now()));
      (i % 2 ? online : offline).emplace_back(next++, r);
    }
    before.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address("192.0.2.8")}, clock.now());
    const auto brief = std::get<Registration>(before.register_host(next, std::nullopt, false, false, clock.now()));
    before.disconnected(next, clock.now());
    for (const auto& [conn, r] : offline) before.disconnected(conn, clock.now());
    clock.advance(limits.freed_code_hold / 2);
    ASSERT_EQ(store->failed_writes(), 0u);
    online.emplace_back(0, brief);  // checked below as gone
  }
  // The relay stops; it starts again a while later.
  clock.advance(limits.freed_code_hold / 2 + 1s);
  auto store = open();
  Directory after(random, limits);
  ASSERT_TRUE(store->restore(after));
  (void)after.settle(0s, clock.now());  // its clock seen to run
  const auto reached = [&](ConnId c, std::uint32_t code) {
    return after.connect(c, code, clock.now());
  };
  after.hello(900, {"laptop", "Debian", proto::PeerRole::Controller, store_address("198.51.100.1")}, clock.now());
  ConnId next = 1000;
  for (const auto& [conn, r] : offline) {
    const bool short_hold = r.past_bound != nullptr;
    const auto found = reached(900, r.code);
    ASSERT_TRUE(std::holds_alternative<proto::RelayRefusal>(found));
    // A short hold's 10 minutes ended while the relay was down; a kept
    // code's 30 days didn't.
    EXPECT_EQ(std::get<proto::RelayRefusal>(found),
              short_hold ? proto::RelayRefusal::UnknownCode : proto::RelayRefusal::HostOffline);
    if (short_hold) continue;
    after.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address("203.0.113.4")}, clock.now());
    auto squat = r;
    squat.secret[0] ^= 1;
    EXPECT_NE(std::get<Registration>(after.register_host(next++, squat, true, false, clock.now())).code, r.code);
    after.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address("192.0.2.7")}, clock.now());
    const auto back = std::get<Registration>(after.register_host(next++, r, true, false, clock.now()));
    EXPECT_EQ(back.code, r.code);
    EXPECT_EQ(back.past_bound, nullptr);
  }
  const auto brief = online.back().second;
  online.pop_back();
  EXPECT_EQ(std::get<proto::RelayRefusal>(reached(900, brief.code)), proto::RelayRefusal::UnknownCode)
      << "a code past its hold while the relay was down";
  // Those online at the stop are held from the restart on: a short hold
  // for 10 minutes from it, and still the short hold it was.
  clock.advance(limits.freed_code_hold);
  for (const auto& [conn, r] : online) {
    after.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address("192.0.2.7")}, clock.now());
    const auto back = std::get<Registration>(after.register_host(next++, r, false, false, clock.now()));
    EXPECT_EQ(back.code, r.code);
    EXPECT_STREQ(back.past_bound, r.past_bound);
  }
  EXPECT_EQ(store->failed_writes(), 0u);
  // What the restore changed is on disk: the code gone is gone there too.
  store.reset();
  store = open();
  const auto codes = load(*store);
  EXPECT_TRUE(std::none_of(codes.begin(), codes.end(), [&](const auto& c) { return c.code == brief.code; }));
}

// Routes every record into text the test reads, for its lifetime; then to
// standard error. Its sink outlives it, as the logger may keep it a while.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    base::log::replace_subscriber({base::log::Filter::parse("info").value(), {.time = false}, {sink_}});
  }
  ~CapturedLog() { base::log::replace_subscriber(base::log::cli_subscriber()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(sink_->text_mutex);
    return sink_->text;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      std::lock_guard lock(text_mutex);
      text.append(line.data(), line.size());
    }
    void flush_() override {}
    std::mutex text_mutex;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
};

// A disk that fills on demand: SQLite's default VFS, whose writes fail as a
// full disk's do (SQLITE_FULL) while `full` is set.
class FillingDisk {
 public:
  static constexpr const char* kName = "quillet-filling-disk";
  static inline std::atomic<bool> full{false};

  static void install() {
    static const bool installed = [] {
      real_ = sqlite3_vfs_find(nullptr);
      vfs_ = *real_;
      vfs_.zName = kName;
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
      vfs_.xOpen = open;
      return sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
    }();
    ASSERT_TRUE(installed);
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = real_->xOpen(real_, name, file->real, flags, out);
    file->base.pMethods = rc == SQLITE_OK ? &methods_ : nullptr;
    return rc;
  }
  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline const sqlite3_io_methods methods_{
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return full ? SQLITE_FULL : real(f)->pMethods->xWrite(real(f), b, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) {
        return full ? SQLITE_FULL : real(f)->pMethods->xTruncate(real(f), size);
      },
      [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
      [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real(f)->pMethods->xFetch(real(f), at, n, p); },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); },
  };
};

// Hosts of a directory on a store, on the test's clock.
struct Hosts {
  Hosts(base::Clock& clock, Limits limits = {}, std::uint64_t seed = 3) : clock(clock), random{seed}, dir(random, limits) {}
  // A host from `from` registers and stays: its connection and registration.
  std::pair<ConnId, Registration> come(const std::string& from, std::optional<Registration> creds = std::nullopt,
                                       bool persistent = true) {
    dir.hello(next, {"desk", "Debian", proto::PeerRole::Host, store_address(from.c_str())}, clock.now());
    auto r = dir.register_host(next, creds, persistent, false, clock.now());
    EXPECT_TRUE(std::holds_alternative<Registration>(r));
    return {next++, std::holds_alternative<Registration>(r) ? std::get<Registration>(r) : Registration{}};
  }
  Registration came_and_went(const std::string& from, std::optional<Registration> creds = std::nullopt,
                             bool persistent = true) {
    auto [conn, r] = come(from, creds, persistent);
    dir.disconnected(conn, clock.now());
    return r;
  }
  base::Clock& clock;
  base::SeededRandom random;
  Directory dir;
  ConnId next = 1;
};

// A disk filled while the relay runs: hosts registering meanwhile, new or
// coming back, are told their codes aren't kept past their connection, and
// a rekey is refused; once the disk has room, what waited is written, and
// after a restart no host comes back to another number, those told kept
// before the disk filled nor those registered while it was full.
TEST_F(CodeStoreTest, AFullDiskIsToldAndWhatWaitedIsWrittenOnceItHasRoom) {
  FillingDisk::install();
  FillingDisk::full = false;
  CapturedLog log;
  std::vector<Registration> everyone;
  {
    auto store = CodeStore::open(file, clock, FillingDisk::kName);
    ASSERT_TRUE(store) << store.error().chain_text();
    Hosts hosts(clock);
    ASSERT_TRUE((*store)->restore(hosts.dir));
    std::vector<Registration> before;
    for (int i = 0; i < 20; ++i) {
      before.push_back(hosts.came_and_went(fmt::format("192.0.2.{}", i + 1), std::nullopt, i % 2 == 0));
      EXPECT_FALSE(before.back().unwritten);
    }
    FillingDisk::full = true;
    std::vector<std::pair<ConnId, Registration>> during;
    for (int i = 0; i < 30; ++i) {
      during.push_back(hosts.come(fmt::format("198.51.100.{}", i + 1), std::nullopt, i % 2 == 0));
      EXPECT_TRUE(during.back().second.unwritten) << "told kept while the disk is full";
    }
    for (int i = 0; i < 10; ++i) {
      const auto back = hosts.came_and_went("203.0.113.5", before[static_cast<std::size_t>(i)], i % 2 == 0);
      EXPECT_EQ(back.code, before[static_cast<std::size_t>(i)].code);
      EXPECT_TRUE(back.unwritten);
    }
    const auto rekey = hosts.dir.rekey(during[0].first, during[0].second.secret, clock.now());
    EXPECT_FALSE(rekey) << "a secret given that isn't written";
    for (int i = 0; i < 3; ++i) {
      clock.advance(5s);
      (*store)->upkeep(hosts.dir);
    }
    EXPECT_FALSE((*store)->writable());
    EXPECT_NE(log.text().find("can't be written"), std::string::npos) << log.text();

    FillingDisk::full = false;
    clock.advance(31s);  // past the back-off
    (*store)->upkeep(hosts.dir);
    EXPECT_TRUE((*store)->writable());
    EXPECT_EQ((*store)->unwritten(), 0u);
    EXPECT_NE(log.text().find("takes writes again"), std::string::npos) << log.text();
    const auto after = hosts.came_and_went("203.0.113.9");
    EXPECT_FALSE(after.unwritten) << "room again: kept";
    everyone = before;
    for (const auto& [conn, r] : during) everyone.push_back(r);
    everyone.push_back(after);
  }
  clock.advance(5min);
  auto store = open();
  Hosts restarted(clock, {}, 9);
  ASSERT_TRUE(store->restore(restarted.dir));
  for (const auto& r : everyone) {
    const auto back = restarted.came_and_went("203.0.113.7", r);
    EXPECT_EQ(back.code, r.code) << "a host back to another number";
  }
}

// The log is checkpointed and cut back as the store writes: a small disk
// holds it. Before, it grew to 4 MB.
TEST_F(CodeStoreTest, TheLogStaysSmall) {
  auto store = open();
  for (std::uint32_t c = 0; c < 6000; ++c) store->held(held_code(200000 + c, "192.0.2.1", clock.now() + 1h));
  EXPECT_LE(fs::file_size(file.string() + "-wal"), 1'300'000u);
  EXPECT_EQ(store->failed_writes(), 0u);
}

// The file and its log are readable by the relay's user alone, even under a
// lax umask or made wider by an earlier relay; a file or log removed while
// the relay runs is noticed and made again with every code it holds.
TEST_F(CodeStoreTest, TheFileIsPrivateAndItsLossIsNoticed) {
  CapturedLog log;
  const mode_t umask_before = ::umask(0);
  {
    auto store = open();
    store->held(held_code(100001, "192.0.2.1", std::nullopt));
  }
  ::chmod(file.c_str(), 0644);
  auto store = open();
  Hosts hosts(clock);
  ASSERT_TRUE(store->restore(hosts.dir));
  const auto owned = hosts.came_and_went("192.0.2.7");
  ::umask(umask_before);
  for (const auto& f : {file, fs::path(file.string() + "-wal")}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  for (const char* lost : {"", "-wal"}) {
    SCOPED_TRACE(fmt::format("the file{} removed", lost));
    fs::remove(file.string() + lost);
    store->upkeep(hosts.dir);
    EXPECT_TRUE(store->writable());
    EXPECT_NE(log.text().find("was removed while the relay ran"), std::string::npos) << log.text();
    (void)hosts.came_and_went("192.0.2.8");
  }
  store.reset();
  store = open();
  Hosts restarted(clock, {}, 4);
  ASSERT_TRUE(store->restore(restarted.dir));
  EXPECT_EQ(restarted.dir.code_count(), 4u);
  EXPECT_EQ(restarted.came_and_went("192.0.2.9", owned).code, owned.code);
}

// A read-only folder or file is refused with a message that says so, not
// SQLite's "disk I/O error"; an empty file starts a new directory, with a
// word in the log.
TEST_F(CodeStoreTest, AReadOnlyPlaceIsSaidAndAnEmptyFileIsNamed) {
  CapturedLog log;
  {
    std::ofstream touch(file);
  }
  {
    auto store = open();
    EXPECT_NE(log.text().find("is empty"), std::string::npos) << log.text();
  }
  // Read-only to the relay's user: a read-only bind mount of the folder for
  // root, whom modes don't stop; the folder's mode for anyone else.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(result[0]);
    const auto dir = scratch.path();
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::_exit(3);
      }
    } else {
      ::chmod(dir.c_str(), 0500);
    }
    auto store = CodeStore::open(file, clock);
    const std::string text = store ? "opened" : store.error().chain_text();
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(scratch.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read-only place wasn't made";
  EXPECT_NE(text.find("read-only"), std::string::npos) << text;
  EXPECT_NE(text.find(scratch.path().string()), std::string::npos) << text;
}

// A clock that reads the test's manual clock, its wall time off by `skew`.
class SkewedClock final : public base::Clock {
 public:
  explicit SkewedClock(base::ManualClock& base) : base_(base) {}
  [[nodiscard]] base::TimePoint now() const override { return base_.now(); }
  [[nodiscard]] base::SystemTime system_now() const override {
    return base_.system_now() + std::chrono::duration_cast<base::SystemTime::duration>(skew);
  }
  base::Awaitable<void> sleep_until(base::TimePoint deadline) override { return base_.sleep_until(deadline); }
  base::Duration skew{};

 protected:
  std::cv_status wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            base::TimePoint deadline) override {
    return base::ClockCondition::wait_on(base_, cv, lock, deadline);
  }

 private:
  base::ManualClock& base_;
};

// A start with the wall clock 40 days ahead forgets no code, and writes
// nothing that a start on the right clock misses: there every host comes
// back to its number. Restored codes past their hold go only once the
// clock has run 10 minutes without a jump; one set right meanwhile keeps them.
TEST_F(CodeStoreTest, AStartWithTheClockFarAheadKeepsEveryCode) {
  CapturedLog log;
  std::vector<Registration> offline;
  {
    auto store = open();
    Hosts hosts(clock);
    ASSERT_TRUE(store->restore(hosts.dir));
    for (int i = 0; i < 100; ++i) offline.push_back(hosts.came_and_went(fmt::format("192.0.2.{}", i % 200 + 1)));
  }
  SkewedClock ahead(clock);
  ahead.skew = 40 * 24h;
  const auto start = [&](base::Clock& at, std::uint64_t seed) {
    auto store = CodeStore::open(file, at);
    EXPECT_TRUE(store) << store.error().chain_text();
    auto hosts = std::make_unique<Hosts>(at, Limits{}, seed);
    EXPECT_TRUE((*store)->restore(hosts->dir));
    return std::pair{std::move(*store), std::move(hosts)};
  };
  {
    auto [store, hosts] = start(ahead, 5);
    EXPECT_EQ(hosts->dir.code_count(), 100u);
    EXPECT_NE(log.text().find("restored 100 codes"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("100 past their hold"), std::string::npos) << log.text();
    for (int i = 0; i < 9; ++i) {
      clock.advance(1min);
      store->upkeep(hosts->dir);
    }
    hosts->dir.expire(clock.now());
    EXPECT_EQ(hosts->dir.code_count(), 100u) << "forgotten before the clock was seen to run";
  }
  clock.advance(1min);
  {
    // On the right clock: all back. The clock is set right 5 minutes in.
    auto [store, hosts] = start(ahead, 6);
    for (int i = 0; i < 15; ++i) {
      clock.advance(1min);
      if (i == 4) ahead.skew = {};
      store->upkeep(hosts->dir);
    }
    EXPECT_EQ(hosts->dir.code_count(), 100u);
    for (const auto& r : offline) EXPECT_EQ(hosts->came_and_went("192.0.2.250", r).code, r.code);
  }
  {
    // Left on the wrong clock past 10 minutes, they go, and it says so.
    ahead.skew = 40 * 24h;
    auto [store, hosts] = start(ahead, 7);
    for (int i = 0; i < 11; ++i) {
      clock.advance(1min);
      store->upkeep(hosts->dir);
    }
    EXPECT_EQ(hosts->dir.code_count(), 0u);
    EXPECT_NE(log.text().find("100 restored codes past their hold are let go"), std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace quillet::tools::relay
