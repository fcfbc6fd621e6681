// Unpacking the game archive with the 7-Zip command-line program from the
// soft folder: a child process whose output, read on a thread of the
// runner's own, gives a percent and whose exit code gives the result. And
// the checks that tell whether an archive in tmp/ is already complete.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace sorvel::engine {

// What the unpacker's output said went wrong, for the user's message.
enum class UnpackFault : int {
  kUnknown = 0,
  kArchive = 1,  // the archive itself is damaged or not an archive
  kWrite = 2,    // the files could not be written
};

class SevenZipRunner {
 public:
  SevenZipRunner() = default;
  // Ends a running child and waits for the output thread.
  ~SevenZipRunner();
  SevenZipRunner(const SevenZipRunner&) = delete;
  SevenZipRunner& operator=(const SevenZipRunner&) = delete;

  std::string sevenZipPath;  // the program: soft folder + "7z"

  // Starts `<7z> x <archive> -o<folder> -y -bsp1`; true when the child and
  // its output thread run. The caller polls `result` (0 until the end).
  [[nodiscard]] bool Extract(const std::string& archive, std::string folder);
  // Ends the child at once.
  void Kill();
  // Reads one chunk of the program's output.
  void ParseOutput(std::string_view chunk);

  std::atomic<int> running{0};
  std::atomic<int> percent{0};       // 0..100, never backwards within a run
  std::atomic<int> result{0};        // 0 none yet, 1 success, 2 failure
  std::atomic<int> progressSeen{0};  // a percent was read since the last waiting text
  std::atomic<int> exitCode{0};      // -1 when it couldn't be read
  std::atomic<UnpackFault> fault{UnpackFault::kUnknown};  // the archive's damage wins over a write error

 private:
  void OutputThread(int output_fd);

  std::mutex mutex_;
  pid_t child_ = -1;     // guarded by mutex_
  std::thread reader_;   // joined by the next Extract or the destructor
  std::string tail_;     // the reader's: the end of the last chunk, for a message split across two
};

// The text of group `n` in the last match of `pattern` in `text`, or "".
[[nodiscard]] std::string RegexLastGroup(std::string_view text, const std::string& pattern, int n);
// An archive in tmp/ that needs no download: at least 1 MiB and well-formed
// at its start (and, for a zip, with its end record) for its extension.
[[nodiscard]] bool IsCompleteArchive(const std::string& path);
[[nodiscard]] bool HasZipEndRecord(const std::string& path, std::uint64_t size);
// Up to `count` bytes at `offset`; true when at least one byte was read.
[[nodiscard]] bool ReadFileChunk(const std::string& path, char* buffer, std::uint64_t offset, std::size_t count,
                                 std::size_t& read);

}  // namespace sorvel::engine
