/*
 * Unpacks an archive by running 7-Zip as a child process, and judges from a file's size, name and
 * bytes whether it is a complete archive. Extract starts the child and a reader thread, which
 * passes each block of output to ParseOutput for progress and the cause of a failure. When the
 * output ends, the reader waits for the child, sets the exit code and result, and clears running
 * last. Kill may clear running earlier, but waiting for the child stays with the reader. mutex_
 * guards child_, which both sides use.
 */
#include "sorvel/engine/extract/seven_zip_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"

namespace sorvel::engine {
namespace {

constexpr std::uint64_t kMinArchiveSize = 1'048'576;
// An end record has 22 fixed bytes and a comment of at most 65,535, so it starts within this
// distance of the file's end.
constexpr std::uint64_t kZipEndWindow = 22 + 65'535;
// Longer than the longest phrase below, so a phrase cut in two by a read is still found whole.
constexpr std::size_t kTailKept = 64;

// The program's words for an archive that is damaged, and for files it
// could not write.
constexpr std::string_view kArchiveDamage[] = {"CRC Failed", "Data Error", "Unexpected end of archive",
                                               "Headers Error", "Is not archive", "Can't open as archive",
                                               "Cannot open the file as archive", "Can not open the file as archive",
                                               "Wrong password", "Unsupported Method"};
constexpr std::string_view kWriteFailure[] = {"Cannot create", "Can not create", "Cannot open output file",
                                              "Can not open output file", "No space left", "Disk full",
                                              "There is not enough space", "Permission denied", "Access is denied"};

bool holds_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

SevenZipRunner::~SevenZipRunner() {
  Kill();
  // Destroying a std::thread that is still joinable would end the program.
  if (reader_.joinable()) reader_.join();
}

bool SevenZipRunner::Extract(const std::string& archive, std::string folder) {
  // If the last run is still going, this waits for it. After the join no other thread touches
  // tail_ or the results, so they can be reset.
  if (reader_.joinable()) reader_.join();  // the last run's reader has ended with its child
  running = 0;
  percent = 0;
  result = 0;
  progressSeen = 0;
  exitCode = 0;
  fault = UnpackFault::kUnknown;
  tail_.clear();
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // The standard input stays open and empty: 7-Zip asks nothing with -y.
  auto child = platform::spawn({sevenZipPath, "x", archive, "-o" + folder, "-y", "-bsp1"},
                               {.pipe_stdin = true, .pipe_output = true});
  if (!child) return false;
  // Closing this end makes a read by the child meet the end of input instead of waiting.
  child->stdin_fd.reset();
  {
    std::lock_guard lock(mutex_);
    child_ = child->pid;
  }
  running = 1;
  // The descriptor now belongs to the thread, whose UniqueFd closes it.
  reader_ = std::thread([this, fd = child->output_fd.release()] { OutputThread(fd); });
  return true;
}

void SevenZipRunner::OutputThread(int output_fd) {
  platform::UniqueFd fd(output_fd);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) break;
    buf[n] = '\0';
    // Takes the block up to its first zero byte; the read leaves one byte free for the terminator.
    ParseOutput(std::string_view(buf, std::strlen(buf)));
    if (running == 0) break;
  }
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    pid = child_;
  }
  int code = -1;
  if (pid > 0) {
    // The child has closed its output: it is ending (or was killed).
    const auto waited = platform::wait_exit(pid, std::chrono::hours(24));
    code = waited && *waited ? **waited : -1;
    // A reaped pid may be given to another process, so Kill must find no child from here on.
    std::lock_guard lock(mutex_);
    child_ = -1;
  }
  exitCode = code;
  // The exit code has the last word: if ParseOutput saw "Everything is Ok" and the child then ends
  // with 2, the result is still 2.
  if (pid > 0 && code == 0) {
    percent = 100;
    result = 1;
  } else {
    result = 2;
  }
  running = 0;
}

void SevenZipRunner::ParseOutput(std::string_view chunk) {
  const std::string seen = tail_ + std::string(chunk);
  // Damage replaces a write failure noted earlier, but a write failure is noted just while the
  // cause is unknown.
  if (holds_any(seen, kArchiveDamage)) {
    fault = UnpackFault::kArchive;
  } else if (fault.load() == UnpackFault::kUnknown && holds_any(seen, kWriteFailure)) {
    fault = UnpackFault::kWrite;
  }
  tail_ = seen.substr(seen.size() > kTailKept ? seen.size() - kTailKept : 0);
  if (chunk.find("Everything is Ok") != std::string_view::npos ||
      chunk.find("everything is ok") != std::string_view::npos) {
    progressSeen = 1;
    percent = 100;
    result = 1;
    return;
  }
  if (chunk.find(" Open") != std::string_view::npos || chunk.find("Scanning") != std::string_view::npos) {
    // The next percentage then starts again from 0 instead of being held up by the highest one so
    // far.
    progressSeen = 0;
    return;
  }
  const std::string last = RegexLastGroup(chunk, R"((\d+)%)", 1);
  if (last.empty()) return;
  // Nine digits fit an unsigned long, so stoul can't throw on a long run of digits.
  const int v = static_cast<int>(std::min<unsigned long>(std::stoul(last.substr(0, 9)), 1'000'000));
  if (v < 1) return;
  if (progressSeen == 0) {
    progressSeen = 1;
    percent = 0;
  }
  // Keeps the highest value: at 40, a late "37%" changes nothing.
  percent = std::max(percent.load(), std::min(v, 100));
}

void SevenZipRunner::Kill() {
  running = 0;
  std::lock_guard lock(mutex_);
  if (child_ > 0) (void)platform::kill_now(child_);
}

std::string RegexLastGroup(std::string_view text, const std::string& pattern, int n) {
  const std::regex re(pattern, std::regex::ECMAScript);
  std::string last;
  for (auto it = std::cregex_iterator(text.data(), text.data() + text.size(), re); it != std::cregex_iterator(); ++it) {
    last = (*it)[n].str();
  }
  return last;
}

bool ReadFileChunk(const std::string& path, char* buffer, std::uint64_t offset, std::size_t count,
                   std::size_t& read) {
  read = 0;
  if (buffer == nullptr || count == 0) return false;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // May return fewer bytes than asked for, so callers go by `read`. At or past the end of the file
  // it returns 0, which counts as failure.
  const ssize_t n = ::pread(fd.get(), buffer, count, static_cast<off_t>(offset));
  if (n <= 0) return false;
  read = static_cast<std::size_t>(n);
  return true;
}

bool HasZipEndRecord(const std::string& path, std::uint64_t size) {
  if (size < 22) return false;
  const std::uint64_t window = std::min(size, kZipEndWindow);
  std::vector<char> bytes(window);
  std::size_t got = 0;
  if (!ReadFileChunk(path, bytes.data(), size - window, bytes.size(), got) || got == 0) return false;
  if (got < 22) return false;
  for (std::size_t i = got - 4 + 1; i-- > 18;) {
    if (bytes[i] == 'P' && bytes[i + 1] == 'K' && bytes[i + 2] == 5 && bytes[i + 3] == 6) return true;
  }
  return false;
}

bool IsCompleteArchive(const std::string& path) {
  const auto size = platform::file_size(path);
  if (!size || *size < kMinArchiveSize) return false;
  char head[8];
  std::size_t got = 0;
  if (!ReadFileChunk(path, head, 0, sizeof head, got) || got <= 3) return false;
  // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto bytes_are = [&](std::initializer_list<unsigned char> sig) {
    std::size_t i = 0;
    for (const unsigned char b : sig) {
      if (static_cast<unsigned char>(head[i++]) != b) return false;
    }
    return true;
  };
  if (name.ends_with(".zip")) {
    const bool local = head[0] == 'P' && head[1] == 'K' &&
                       ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8));
    return local && HasZipEndRecord(path, *size);
  }
  // got > 5 ensures that the six signature bytes were really read, as head is not initialised.
  if (name.ends_with(".7z")) return got > 5 && bytes_are({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
  if (name.ends_with(".rar")) return got > 6 && bytes_are({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07});
  return false;
}

}  // namespace sorvel::engine
