// Whatever another X client puts on the clipboard: file lists in both forms,
// Latin-1 text and INCR chunks. Every path read must be absolute and free of
// NUL, and an assembled transfer never grows past its limit.
#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/platform/linux/x11/clipboard_lists.hpp"

using namespace quillet;
using namespace quillet::platform::x11;

namespace {

void check_paths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.starts_with('/')) fuzz::fail("a relative path");
    if (p.find('\0') != std::string::npos) fuzz::fail("a path with a NUL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uris = read_uri_list(text, "host");
  check_paths(uris);
  if (read_uri_list(write_uri_list(uris), "host") != uris) fuzz::fail("a URI list doesn't read back");
  if (auto gnome = read_gnome_copied_files(text, "host")) {
    check_paths(*gnome);
    if (read_gnome_copied_files(write_gnome_copied_files(*gnome), "host") != gnome) {
      fuzz::fail("a copied-files list doesn't read back");
    }
  }
  if (!base::is_valid_utf8(latin1_to_utf8(fuzz::bytes(data, size)))) fuzz::fail("STRING gave invalid UTF-8");

  // The first byte is the limit, the rest chunks of up to 7 bytes.
  if (size == 0) return 0;
  IncrAssembler incr(data[0]);
  for (std::size_t i = 1; i < size; i += 7) {
    const auto step = incr.add(fuzz::bytes(data + i, std::min<std::size_t>(7, size - i)));
    if (incr.bytes().size() > data[0]) fuzz::fail("an INCR transfer grew past its limit");
    if (step != IncrAssembler::Step::more) break;
  }
  return 0;
}
