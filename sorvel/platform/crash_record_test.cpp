// The crash record, written by child processes that crash on purpose. These
// run in the optimised tree: the sanitizers take the faults for themselves.
#include "sorvel/platform/crash_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

struct Record {
  unsigned long code = 0, addr = 0, base = 0, rva = 0;
};

// Starts the probe with `folder` as its working directory, so that crash.log lands there. An empty
// result means that the child didn't start or gave no exit code within 20 s, and so matches no
// expected code.
std::optional<int> crash(const std::string& mode, const std::string& folder) {
  auto child = spawn({SORVEL_CRASH_PROBE, mode}, {.working_dir = folder});
  if (!child) return std::nullopt;
  return wait_exit(child->pid, 20s).value_or(std::nullopt);
}

Record record_in(const std::string& folder) {
  const auto text = read_file(folder + "/crash.log", 4096);
  EXPECT_TRUE(text);
  std::smatch m;
  const std::string line = text.value_or("");
  const std::regex format(
      R"(^Unhandled exception code=0x([0-9a-f]+) addr=0x([0-9a-f]+) base=0x([0-9a-f]+) rva=0x([0-9a-f]+)\n$)");
  // regex_match must cover the whole text, so a second line or a missing newline fails.
  EXPECT_TRUE(std::regex_match(line, m, format)) << line;
  // After a mismatch there are no groups to read; zeros are returned and the test goes on, already
  // marked as failed.
  if (m.empty()) return {};
  return Record{std::stoul(m[1], nullptr, 16), std::stoul(m[2], nullptr, 16), std::stoul(m[3], nullptr, 16),
                std::stoul(m[4], nullptr, 16)};
}

TEST(CrashRecord, AFaultInOurCodeNamesItsModule) {
  base::testing::TempDir dir;
  // A child ended by a signal is reported as 128 plus the signal's number, as shells do.
  EXPECT_EQ(crash("null", dir.path().string()), 128 + SIGSEGV);
  const Record r = record_in(dir.path().string());
  EXPECT_EQ(r.code, static_cast<unsigned long>(SIGSEGV));
  EXPECT_NE(r.base, 0u);
  EXPECT_EQ(r.addr - r.base, r.rva);
}

TEST(CrashRecord, AnAddressInNoModuleHasNoBase) {
  base::testing::TempDir dir;
  EXPECT_EQ(crash("call", dir.path().string()), 128 + SIGSEGV);
  const Record r = record_in(dir.path().string());
  // The jump itself went to 0x10, so that is the instruction address. With no module there, rva is
  // 0 too and doesn't repeat the address.
  EXPECT_EQ(r.addr, 0x10u);
  EXPECT_EQ(r.base, 0u);
  EXPECT_EQ(r.rva, 0u);
}

TEST(CrashRecord, AnAbortIsRecordedAndAnUnwritableFolderStillEndsTheProcess) {
  base::testing::TempDir dir;
  EXPECT_EQ(crash("abort", dir.path().string()), 128 + SIGABRT);
  // Only the code is compared, since the address depends on where abort raised the signal.
  EXPECT_EQ(record_in(dir.path().string()).code, static_cast<unsigned long>(SIGABRT));
  // Nothing can be created in /proc, not even by root.
  EXPECT_EQ(crash("null", "/proc"), 128 + SIGSEGV);
}

}  // namespace
}  // namespace sorvel::platform
