// The game file checker over a game folder whose files are all correct,
// beside the bare work it can't avoid, in the same run and both with a warm
// page cache: zlib's crc32 over the same files read in 256 KiB pieces.
// The tree: 2,000 files from 1 KiB to 8 MiB, 1 GiB in all (the aim: the
// checker at most 1.15 times the bare CRC time).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/check/file_check.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvel;

constexpr int kFiles = 2000;
constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::uint64_t kLarge = 8ull << 20;
constexpr std::size_t kPiece = 256 * 1024;

// The folder, its files and their file list, made once per run.
struct GameTree {
  fs::path root = fs::temp_directory_path() / fmt::format("sorvel-check-bench-{}", ::getpid());
  std::vector<std::string> names;
  std::string list = ";VERSION=1.0.0";

  GameTree() {
    fs::remove_all(root);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> sizes;
    std::uint64_t sum = 0;
    // Small and middling files first, then 8 MiB ones until 1 GiB is reached.
    for (int i = 0; i < kFiles; ++i) sizes.push_back(2048 + gen() % (96 * 1024));
    for (const auto s : sizes) sum += s;
    for (std::size_t i = 0; sum < kTotal && i < sizes.size(); ++i) {
      sum += kLarge - sizes[i];
      sizes[i] = kLarge;
    }
    std::string block(kLarge, '\0');
    for (char& c : block) c = static_cast<char>(gen());
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("Data\\part{:02}\\file{:04}.dat", i % 40, i);
      const fs::path path = root / fmt::format("Data/part{:02}/file{:04}.dat", i % 40, i);
      fs::create_directories(path.parent_path());
      const std::string_view bytes(block.data() + (i * 4099) % 1024, sizes[static_cast<std::size_t>(i)] - 1024);
      std::ofstream(path, std::ios::binary) << bytes;
      names.push_back(path.string());
      list += fmt::format("|{}+{}", name, engine::FileListValue(bytes));
    }
  }
  ~GameTree() { fs::remove_all(root); }
};

GameTree& tree() {
  static GameTree t;
  return t;
}

void BM_FileCheckRun(benchmark::State& state) {
  auto& t = tree();
  base::LauncherLog log("", quillet::base::system_clock());
  for (auto _ : state) {
    engine::FileCheck check(log);
    check.baseUrl = "http://127.0.0.1:9/";
    check.gameFolder = t.root.string() + "/";
    check.Run(t.list);
    if (check.skipped() != 0) state.SkipWithError("a file was not found correct");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_BareCrc(benchmark::State& state) {
  auto& t = tree();
  std::vector<unsigned char> buf(kPiece);
  for (auto _ : state) {
    std::uint64_t all = 0;
    for (const auto& name : t.names) {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      uLong crc = crc32(0L, Z_NULL, 0);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
      }
      ::close(fd);
      all += crc;
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_BareCrc)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FileCheckRun)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
