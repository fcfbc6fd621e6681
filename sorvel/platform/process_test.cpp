#include "sorvel/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/testing/child_output.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A copy of `program` at `path` with mode 0644, as the server's files come.
std::string copy_without_exec(const std::string& program, const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(program, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms(0644));
  return path.string();
}

// The session id of a process (field 6 of its stat line).
pid_t session_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

TEST(Process, PipesWorkingFolderAndOnlyTheStandardDescriptors) {
  base::testing::TempDir dir;
  auto cat = spawn({"cat"}, {.pipe_stdin = true, .pipe_output = true});
  ASSERT_TRUE(cat) << cat.error().chain_text();
  ASSERT_EQ(::write(cat->stdin_fd.get(), "hello", 5), 5);
  cat->stdin_fd.reset();
  EXPECT_EQ(testing::read_all(cat->output_fd.get()), "hello");
  EXPECT_EQ(wait_exit(cat->pid, 5s).value(), 0);

  auto pwd = spawn({"/bin/pwd"}, {.working_dir = dir.path().string(), .pipe_output = true});
  ASSERT_TRUE(pwd);
  EXPECT_EQ(testing::read_all(pwd->output_fd.get()), dir.path().string() + "\n");
  EXPECT_EQ(wait_exit(pwd->pid, 5s).value(), 0);

  // A descriptor of ours that isn't close-on-exec still stays ours.
  const int leaky = ::open("/dev/null", O_RDONLY);
  auto fds = spawn({SORVEL_PLATFORM_PROBE, "fds"}, {.pipe_output = true});
  ::close(leaky);
  ASSERT_TRUE(fds);
  EXPECT_EQ(testing::read_all(fds->output_fd.get()), "0\n1\n2\n");
  EXPECT_EQ(wait_exit(fds->pid, 5s).value(), 0);

  EXPECT_FALSE(spawn({dir / "missing.exe"}));
  EXPECT_FALSE(spawn({}));
}

TEST(Process, FindsAProgramByNameAndExactPathAndEndsIt) {
  base::testing::TempDir dir;
  // A name no other test's program has: the search without a path sees the
  // whole machine.
  const std::string name = fmt::format("Game{}.exe", ::getpid());
  const auto a = copy_without_exec("/bin/sleep", dir.path() / "A" / name);
  const auto b = copy_without_exec("/bin/sleep", dir.path() / "B" / name);
  auto game_a = spawn({a, "30"});
  auto game_b = spawn({b, "30"});
  ASSERT_TRUE(game_a && game_b);

  // Through a path that isn't canonical, with the name in other letter case.
  const std::string a_again = (dir.path() / "B" / ".." / "A" / name).string();
  EXPECT_EQ(find_processes(fmt::format("game{}.EXE", ::getpid()), a_again), std::vector<pid_t>{game_a->pid});
  auto both = find_processes(fmt::format("GAME{}.exe", ::getpid()));
  std::sort(both.begin(), both.end());
  auto expected = std::vector<pid_t>{game_a->pid, game_b->pid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);
  // Linux names are case-sensitive: another case is another file.
  EXPECT_TRUE(find_processes(name, (dir.path() / "a" / name).string()).empty());

  ASSERT_TRUE(kill_now(game_a->pid));
  EXPECT_EQ(wait_exit(game_a->pid, 5s).value(), 128 + SIGKILL);
  EXPECT_TRUE(find_processes(name, a).empty());
  // Still running: the wait gives up at its bound.
  EXPECT_EQ(wait_exit(game_b->pid, 10ms).value(), std::nullopt);
  ASSERT_TRUE(kill_now(game_b->pid));
  EXPECT_EQ(wait_exit(game_b->pid, 5s).value(), 128 + SIGKILL);
}

TEST(Process, ADetachedChildHasItsOwnSessionAndLeavesNoZombie) {
  base::testing::TempDir dir;
  const auto program = copy_without_exec("/bin/sleep", dir.path() / "tool.exe");
  auto pid = spawn_detached({program, "30"}, dir.path().string());
  ASSERT_TRUE(pid) << pid.error().chain_text();
  EXPECT_EQ(session_of(*pid), *pid);
  EXPECT_NE(session_of(*pid), session_of(::getpid()));
  EXPECT_TRUE(fs::status(program).permissions() == fs::perms(0744));

  ASSERT_TRUE(kill_now(*pid));
  // Reaped by the layer: /proc/<pid> goes (a zombie would keep it).
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(*pid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

// A watched child's owner learns how it ended: normally, with an error, or
// by a signal; one let go while it runs is still reaped by the layer.
TEST(Process, AWatchedChildTellsHowItEnded) {
  const struct {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -ABRT $$", 128 + SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_watched({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child) << child.error().chain_text();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::optional<int> code;
    while (!(code = exit_code(*child)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(has_ended(*child));
    EXPECT_EQ(exit_code(*child), c.code);  // kept once reaped
  }

  pid_t pid = -1;
  {
    auto running = spawn_watched({"/bin/sleep", "30"});
    ASSERT_TRUE(running) << running.error().chain_text();
    pid = running->pid;
    EXPECT_EQ(exit_code(*running), std::nullopt);
    EXPECT_FALSE(has_ended(*running));
    ASSERT_TRUE(kill_now(pid));
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace sorvel::platform
