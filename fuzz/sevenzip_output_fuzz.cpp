// The 7-Zip program's output carries names from a downloaded archive, and an
// archive's tail comes from the server: any bytes, cut into chunks where the
// input says, through the output reader, and any bytes as a file's tail
// through the zip end-record search. The percent never moves backwards.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz.hpp"
#include "sorvel/engine/extract/seven_zip_runner.hpp"

namespace fuzz = quillet::fuzz;

namespace {

// One file for every input, held in memory.
int tail_file() {
  static const int fd = ::memfd_create("zip-tail", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  sorvel::engine::SevenZipRunner runner;
  int last = runner.percent.load();
  // Each chunk: one byte for its length, then that many bytes.
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t length = static_cast<unsigned char>(input[at]) + 1;
    const std::string_view chunk = input.substr(at + 1, length);
    at += 1 + length;
    runner.ParseOutput(chunk);
    const int percent = runner.percent.load();
    if (percent < last || percent > 100) fuzz::fail("the percent moved backwards or past 100");
    last = percent;
  }

  const int fd = tail_file();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const bool found = sorvel::engine::HasZipEndRecord("/proc/self/fd/" + std::to_string(fd), size);
  if (found && input.find(std::string_view("PK\x05\x06", 4)) == std::string_view::npos) {
    fuzz::fail("an end record found where none is");
  }
  return 0;
}
