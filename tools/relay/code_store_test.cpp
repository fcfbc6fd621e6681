#include "tools/relay/code_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "quillet/app/config/test_support.hpp"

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

}  // namespace
}  // namespace quillet::tools::relay
