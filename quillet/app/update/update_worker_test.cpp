// The worker against a content server of the test's own, over libcurl: a
// release list read, a release downloaded, checked and put in place of the
// program file, and what goes wrong on the way.
#include "quillet/app/update/update_worker.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quillet/app/update/feed.hpp"
#include "sorvel/testing/content_server.hpp"

namespace quillet::update {
namespace {

namespace fs = std::filesystem;
namespace us = shell::update_state;
using Kind = shell::UpdateProblem::Kind;
using sorvel::testing::ContentServer;

// Reads in binary so the bytes compare exactly. A file that can't be opened gives an empty string,
// which then fails the caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two lowercase digits for each of the 32 bytes, so always 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char sum[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  std::string out;
  for (const unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

// A program file in a folder of its own, and a server offering 9.9.9.
struct Fixture {
  // Null when the server didn't start. A constructor can't end the test that builds it, so the
  // tests assert this before using the rest.
  std::unique_ptr<ContentServer> server;
  fs::path dir, program;
  std::string new_program;

  // Without `sha` the list announces the true digest of new_program; any other text is announced
  // as given, so a test can publish one that doesn't match.
  explicit Fixture(std::string_view sha = {}) {
    auto s = ContentServer::start();
    if (!s) {
      ADD_FAILURE() << s.error().chain_text();
      return;
    }
    server = std::move(*s);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/quillet-update-XXXXXX";
    dir = ::mkdtemp(name);
    program = dir / "quillet";
    std::ofstream(program) << "the old program";
    // Mode 0700, unlike the 0755 expected after an install, so a mode merely carried over from the
    // old file would be noticed.
    fs::permissions(program, fs::perms::owner_all);
    // 20000 numbers of eight digits make 160000 bytes. No two blocks are alike, so a lost,
    // repeated or misplaced one changes the content.
    for (int i = 0; i < 20000; ++i) new_program += fmt::format("{:08}", i);
    server->write("/files/quillet-9.9.9", new_program);
    server->write("/feed.json", fmt::format(
                                    R"({{"releases":[{{"version":"9.9.9","page":"{}/releases/9.9.9","file":{{"url":"{}","name":"quillet","size":{},"sha256":"{}"}}}}]}})",
                                    server->base(), server->url("/files/quillet-9.9.9"), new_program.size(),
                                    sha.empty() ? sha256_hex(new_program) : std::string(sha)));
  }
  // Write permission comes back first: one test takes it from the folder, and its entries couldn't
  // be deleted without it. The error_code overloads keep a failed clean-up from throwing out of
  // the destructor.
  ~Fixture() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  // Gets the release through fetch_feed, so the tests install what was really read from the list.
  // A failed read is recorded and an empty release returned, since a value-returning helper can't
  // use ASSERT.
  UpdateRelease offered() {
    auto list = fetch_feed(server->url("/feed.json"), [] { return false; });
    EXPECT_TRUE(list) << (list ? "" : list.error().chain_text());
    return list && !list->empty() ? list->front() : UpdateRelease{};
  }
  // An empty result means the release was installed.
  std::optional<shell::UpdateProblem> install(const UpdateRelease& r, Transfer::Limits limits = {}) {
    return install_release(r, program, base::system_clock(), [](std::uint64_t) {}, [] { return false; }, limits);
  }
  // Shows what an install leaves beside the program. Directory order is unspecified, which doesn't
  // matter while the tests expect a single name.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(UpdateWorkerTest, AReleaseReplacesTheProgramByteForByte) {
  Fixture f;
  ASSERT_TRUE(f.server);
  const UpdateRelease r = f.offered();
  EXPECT_EQ(r.page, f.server->base() + "/releases/9.9.9");
  EXPECT_EQ(f.install(r), std::nullopt);
  EXPECT_EQ(read_file(f.program), f.new_program);
  struct stat st {};
  ASSERT_EQ(::stat(f.program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(f.files(), std::vector<std::string>{"quillet"});
}

TEST(UpdateWorkerTest, NothingUnverifiedIsKept) {
  // As long as a real digest, so only its value is wrong.
  Fixture wrong(std::string(64, '0'));
  ASSERT_TRUE(wrong.server);
  EXPECT_EQ(wrong.install(wrong.offered()), shell::UpdateProblem{Kind::corrupted});
  EXPECT_EQ(read_file(wrong.program), "the old program");
  EXPECT_EQ(wrong.files(), std::vector<std::string>{"quillet"});

  Fixture f;
  ASSERT_TRUE(f.server);
  UpdateRelease unsigned_release = f.offered();
  // With no digest to check against, the install has to refuse rather than go ahead unchecked.
  unsigned_release.sha256.reset();
  EXPECT_EQ(f.install(unsigned_release), shell::UpdateProblem{Kind::corrupted});
  // Longer than announced: cut off.
  UpdateRelease shorter = f.offered();
  // Announces 159999 bytes while the server still sends 160000; the digest stays that of the full
  // file.
  shorter.size -= 1;
  EXPECT_EQ(f.install(shorter), shell::UpdateProblem{Kind::corrupted});
  EXPECT_EQ(read_file(f.program), "the old program");
  EXPECT_EQ(f.files(), std::vector<std::string>{"quillet"});
}

TEST(UpdateWorkerTest, AStalledOrRefusedTransferIsANetworkProblem) {
  Fixture f;
  ASSERT_TRUE(f.server);
  const UpdateRelease r = f.offered();
  ASSERT_TRUE(f.server->set_rule("/files/quillet-9.9.9", {{"stall_after", 1000}}));
  // The one-second limit lets the test end soon after the transfer goes quiet.
  auto stalled = f.install(r, Transfer::Limits{.stall_seconds = 1});
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->kind, Kind::network);
  EXPECT_EQ(read_file(f.program), "the old program");

  ASSERT_TRUE(f.server->set_rule("/feed.json", {{"redirect", "http://example.invalid/feed.json"}}));
  auto redirected = fetch_feed(f.server->url("/feed.json"), [] { return false; });
  ASSERT_FALSE(redirected);
  // The host doesn't exist, so following the redirect would fail as well; the text shows that it
  // was the scheme that was refused.
  EXPECT_NE(redirected.error().chain_text().find("isn't HTTPS"), std::string::npos) << redirected.error().chain_text();

  // One byte over the limit: 1048577 spaces against 1048576.
  ASSERT_TRUE(f.server->set_rule("/feed.json", {{"body", std::string(kMaxFeedBytes + 1, ' ')}}));
  auto large = fetch_feed(f.server->url("/feed.json"), [] { return false; });
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().chain_text(), "the release list can't be read: over 1048576 bytes");

  EXPECT_FALSE(fetch_feed("http://example.invalid/feed.json", [] { return false; }));
}

TEST(UpdateWorkerTest, AServerWithAnUntrustedCertificateIsRefused) {
  auto s = ContentServer::start({.https = true});
  ASSERT_TRUE(s) << s.error().chain_text();
  (*s)->write("/feed.json", R"({"releases":[]})");
  auto read = fetch_feed((*s)->url("/feed.json"), [] { return false; });
  ASSERT_FALSE(read);
  // Looking for "SSL" keeps an unrelated failure, such as a refused connection, from passing as a
  // rejected certificate.
  EXPECT_NE(read.error().chain_text().find("SSL"), std::string::npos) << read.error().chain_text();
}

TEST(UpdateWorkerTest, AFolderThatCantBeWrittenIsNoPermission) {
  Fixture f;
  ASSERT_TRUE(f.server);
  const UpdateRelease r = f.offered();
  // Mode 0555: everyone may list and enter the folder, but nobody may create or rename files in
  // it. Group and others need their bits because mkdtemp made the folder 0700, and the other user
  // below couldn't even reach the program.
  fs::permissions(f.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() != 0) {
    EXPECT_EQ(f.install(r), shell::UpdateProblem{Kind::noPermission});
    return;
  }
  // Root writes anywhere: the install runs as another user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, as setgid is no longer allowed once setuid has given up root. Exit
    // code 2 means the switch failed, 1 a wrong result, 0 the expected one. Leaving by _exit skips
    // the fixture's destructor, which would delete the folder the parent still reads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto problem = f.install(r);
    ::_exit(problem == shell::UpdateProblem{Kind::noPermission} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED also rules out a child killed by a signal. The printed status is the raw one: on
  // Linux exit code 1 shows as 256 and 2 as 512.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(f.program), "the old program");
}

// The worker's thread: an automatic check at start finds 9.9.9, and an
// Install puts it in place and restarts.
TEST(UpdateWorkerTest, TheWorkerFindsInstallsAndRestarts) {
  Fixture f;
  ASSERT_TRUE(f.server);
  shell::SharedStatus status = shell::SharedStatus::create();
  // The status is filled in before the worker is attached; 0.4.1 is the running version that 9.9.9
  // has to beat.
  status.modify([](shell::StatusValue& v) {
    v.update = shell::startup_update_status(config::Settings{}, true);
    v.update.current = "0.4.1";
  });
  // Options without a feed or a program attach no worker.
  EXPECT_FALSE(attach_update_worker(status, {}));
  // Atomic, as the worker's thread counts while this one reads.
  std::atomic<int> restarts{0};
  auto attached = attach_update_worker(status, UpdateWorkerOptions{.feed = f.server->url("/feed.json"),
                                                                   .program = f.program,
                                                                   .restart = [&] { ++restarts; }});
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->link.release_prefix, f.server->base() + "/");
  // Looks every 10 ms for at most 30 s. The last call to `done` decides, so a condition met just
  // at the deadline still counts.
  auto wait_for = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return std::holds_alternative<us::Available>(status.borrow().update.state); }));
  EXPECT_TRUE(status.borrow().update.enabled);
  (void)attached->link.requests.try_send(UpdateRequest::Install);
  ASSERT_TRUE(wait_for([&] { return restarts.load() == 1; }));
  // The restart here only counts, so the process lives on and the state the worker left can be
  // seen.
  EXPECT_TRUE(std::holds_alternative<us::Installing>(status.borrow().update.state));
  EXPECT_EQ(read_file(f.program), f.new_program);
}

}  // namespace
}  // namespace quillet::update
