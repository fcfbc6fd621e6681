/*
 * Exercises the unpacker in three ways. Text chunks go straight into ParseOutput with no child
 * running, so the percent, result and fault they produce depend on the text alone. Shell scripts
 * and then the real program run through Extract, which returns while the child still works, so
 * these tests poll the atomic `result` until it leaves 0 and only then check the other fields.
 * Files built to an exact size and content are then passed to the archive checks.
 */
#include "sorvel/engine/extract/seven_zip_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::TempDir;

TEST(SevenZipOutput, PercentsOnlyGoForwardAndWaitingTextsHideThem) {
  SevenZipRunner r;
  r.ParseOutput("Scanning the drive for archives:");
  EXPECT_EQ(r.progressSeen.load(), 0);
  r.ParseOutput("  3% 1 - a.dat\b\b\b 17% 4 - b.dat");  // the last of several
  EXPECT_EQ(r.progressSeen.load(), 1);
  EXPECT_EQ(r.percent.load(), 17);
  r.ParseOutput(" 9% 5 - c.dat");  // never backwards
  EXPECT_EQ(r.percent.load(), 17);
  r.ParseOutput(" 0%");  // a last percent of 0 changes nothing
  EXPECT_EQ(r.progressSeen.load(), 1);
  r.ParseOutput("Extracting archive: x.zip\n Open");
  EXPECT_EQ(r.progressSeen.load(), 0);
  EXPECT_EQ(r.percent.load(), 17);  // kept
  r.ParseOutput(" 20%");  // seen again: counts from 0
  EXPECT_EQ(r.percent.load(), 20);
  // No child ran here, so the result of 1 and the percent of 100 come from this text alone.
  r.ParseOutput("Everything is Ok");
  EXPECT_EQ(r.percent.load(), 100);
  EXPECT_EQ(r.result.load(), 1);
  // The matches are 1, 22 and 333, and the last one counts. Without a match the text is empty.
  EXPECT_EQ(RegexLastGroup("a1b22c333", R"((\d+))", 1), "333");
  EXPECT_EQ(RegexLastGroup("none", R"((\d+)%)", 1), "");
}

// The failure's cause from the program's own words, also when a message
// comes in two reads; a damaged archive wins over the write errors it causes.
TEST(SevenZipOutput, TellsADamagedArchiveFromFilesThatCouldNotBeWritten) {
  // The chunks of a case go to one runner in order. In the second case neither chunk holds the
  // whole message, so it is found only if the end of the first is kept.
  const struct {
    std::vector<std::string_view> chunks;
    UnpackFault fault;
  } cases[] = {
      {{"  0%    ERROR: CRC Failed : f.bin"}, UnpackFault::kArchive},
      {{"ERRORS:\nUnexpected end", " of archive\n"}, UnpackFault::kArchive},
      {{"ERRORS:\nIs not archive\n"}, UnpackFault::kArchive},
      {{"ERROR:\nCannot create output directory : errno=17 : File exists : blockf/"}, UnpackFault::kWrite},
      {{"ERROR: Cannot open output file : errno=28 : No space left on device : a.dat", "ERROR: Data Error : b.dat"},
       UnpackFault::kArchive},
      {{"Data Error : b.dat", "Cannot open output file"}, UnpackFault::kArchive},
      {{" 42% 3 - a.dat", "Sub items Errors: 1"}, UnpackFault::kUnknown},
  };
  // Each case has a new runner, so neither a fault nor a kept chunk end passes from one case to
  // the next.
  for (const auto& c : cases) {
    SevenZipRunner r;
    for (const auto chunk : c.chunks) r.ParseOutput(chunk);
    EXPECT_EQ(r.fault.load(), c.fault) << c.chunks[0];
  }
}

// A stand-in for the 7-Zip program: it records its arguments, prints
// progress and ends with the code it is given.
std::string fake_program(const TempDir& dir, int exit_code) {
  // The quoted "$@" makes printf write one argument per line, which lets a test compare the exact
  // argument list. The output stops at 42% and never says that everything is Ok, so a result can't
  // come from the text.
  return dir.write("soft/7z", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args") +
                                  "\"\necho 'Scanning'\necho ' 42% 3 - Game/a.dat'\nexit " +
                                  std::to_string(exit_code) + "\n");
}

// The bound makes a child that hangs fail the test instead of blocking it. `result` is read once
// more after the loop, so one that arrives right at the deadline still counts.
bool wait_result(const SevenZipRunner& r) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (r.result.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  return r.result.load() != 0;
}

TEST(SevenZipRunner, TheExitCodeDecidesAndTheFolderLosesItsTrailingSeparators) {
  TempDir dir;
  SevenZipRunner r;
  r.sevenZipPath = fake_program(dir, 0);
  ASSERT_TRUE(r.Extract(dir / "tmp/game.zip", dir / "Game//"));
  ASSERT_TRUE(wait_result(r));
  EXPECT_EQ(r.result.load(), 1);
  EXPECT_EQ(r.exitCode.load(), 0);
  // The script's last percent was 42, so the 100 comes from the successful exit.
  EXPECT_EQ(r.percent.load(), 100);
  EXPECT_EQ(read_text(dir / "args"), "x\n" + (dir / "tmp/game.zip") + "\n-o" + (dir / "Game") + "\n-y\n-bsp1\n");

  // The same runner is used again: unless Extract puts `result` back to 0, wait_result would
  // return at once with the first run's 1.
  r.sevenZipPath = fake_program(dir, 2);
  ASSERT_TRUE(r.Extract("a.zip", "out"));
  ASSERT_TRUE(wait_result(r));
  EXPECT_EQ(r.result.load(), 2);
  EXPECT_EQ(r.exitCode.load(), 2);

  // A program that can't be started fails in Extract itself, and `result` reads 0, not the 2 of
  // the run before.
  r.sevenZipPath = dir / "missing/7z";
  EXPECT_FALSE(r.Extract("a.zip", "out"));
  EXPECT_EQ(r.result.load(), 0);
}

TEST(SevenZipRunner, KillEndsTheChild) {
  TempDir dir;
  SevenZipRunner r;
  // With exec, sleep takes over the shell's process, so the child's pid is sleep's own. As a
  // separate process it could outlive a killed shell and hold the output open. Its 30 s are longer
  // than wait_result's 20 s.
  r.sevenZipPath = dir.write("soft/7z", "#!/bin/sh\necho ' 5%'\nexec sleep 30\n");
  ASSERT_TRUE(r.Extract("a.zip", "out"));
  r.Kill();
  ASSERT_TRUE(wait_result(r));
  EXPECT_EQ(r.result.load(), 2);
  EXPECT_EQ(r.running.load(), 0);
}

// The real program: archives made here unpack, and one cut in the middle
// fails with its exit code.
TEST(SevenZipRunner, RealArchivesUnpackAndATruncatedOneFails) {
  TempDir dir;
  std::string filler(1 << 20, '\0');
  std::uint32_t x = 1;
  // A fixed start value and unsigned wrap-around give the same bytes on every run; each byte is
  // the top eight bits of the 32-bit state.
  for (char& c : filler) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  dir.write("src/Data/filler.dat", filler);
  dir.write("src/System/l2.ini", "[Game]\n");
  struct Case {
    const char* archive;
    const char* type;
    bool truncate;
    int result;
  };
  for (const Case c : {Case{"game.zip", "zip", false, 1}, Case{"game.7z", "7z", false, 1},
                       Case{"cut.7z", "7z", true, 2}}) {
    SCOPED_TRACE(c.archive);
    const std::string archive = dir / c.archive;
    // Running from src stores the paths as Data/... and System/..., which is why the unpacked file
    // is looked for directly below the output folder.
    const std::string cmd =
        fmt::format("cd '{}' && 7zz a -t{} -mx0 '{}' Data System >/dev/null 2>&1", dir / "src", c.type, archive);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Halving the file cuts off its end, where a 7z archive normally keeps its header.
    if (c.truncate) fs::resize_file(archive, fs::file_size(archive) / 2);
    const std::string out = dir / (std::string("out-") + c.archive);
    SevenZipRunner r;
    r.sevenZipPath = "/usr/bin/7zz";
    ASSERT_TRUE(r.Extract(archive, out + "/"));
    int last = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Samples the percent while the child runs, to see that it never falls. If time runs out,
    // `result` is still 0 and matches neither expected value below.
    while (r.result.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      const int p = r.percent.load();
      EXPECT_GE(p, last);
      last = p;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r.result.load(), c.result);
    if (c.result == 1) {
      EXPECT_EQ(r.exitCode.load(), 0);
      EXPECT_EQ(r.percent.load(), 100);
      EXPECT_EQ(read_text(out + "/Data/filler.dat"), filler);
    } else {
      // Above 0 also rules out -1, the value for an exit code that couldn't be read.
      EXPECT_GT(r.exitCode.load(), 0);
    }
  }
}

// Makes a file of exactly `size` bytes: head, zeros, tail. For 2 MiB and a 22-byte tail it is
// resized to 2097130 and the tail brings it to 2097152. `size` must cover head and tail together,
// or the resize cuts into the head or the subtraction wraps.
void sized_file(const fs::path& p, std::uint64_t size, std::string_view head, std::string_view tail = {}) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary);
    out << head;
  }
  fs::resize_file(p, size - tail.size());
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << tail;
}

TEST(ArchiveChecks, CompleteByExtensionSignatureAndEndRecord) {
  TempDir dir;
  const std::string zip_head("PK\x03\x04", 4);
  // 4 signature bytes and 18 zeros make 22, the length of an end record without a comment.
  const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string head, tail;
    bool complete;
  };
  // Most refused cases miss by one thing: small.zip is one byte under 1 MiB, bad.7z differs in the
  // last signature byte, and game.bin has a zip's content under another extension. The explicit
  // lengths keep the zero byte that ends the rar signature.
  const std::vector<Case> cases = {
      {"GAME.ZIP", 2 << 20, zip_head, end_record, true},
      {"noend.zip", 2 << 20, zip_head, "", false},
      {"small.zip", (1 << 20) - 1, zip_head, end_record, false},
      {"empty-zip.zip", 1 << 20, std::string("PK\x05\x06", 4), end_record, true},
      {"game.7z", 5 << 20, std::string("7z\xBC\xAF\x27\x1C", 6), "", true},
      {"bad.7z", 5 << 20, std::string("7z\xBC\xAF\x27\x1D", 6), "", false},
      {"game.rar", 2 << 20, std::string("Rar!\x1A\x07\x00", 7), "", true},
      {"game.bin", 1 << 20, zip_head, end_record, false},
  };
  for (const auto& c : cases) {
    const auto p = dir.path() / c.name;
    sized_file(p, c.size, c.head, c.tail);
    EXPECT_EQ(IsCompleteArchive(p.string()), c.complete) << c.name;
  }
  EXPECT_FALSE(IsCompleteArchive(dir / "missing.zip"));
  // The file does end with a record, but a size of 21 is one byte too short to hold one.
  EXPECT_FALSE(HasZipEndRecord(dir / "GAME.ZIP", 21));
}

}  // namespace
}  // namespace sorvel::engine
