/*
 * Compares two paths by what they resolve to, and finds the running program's own file through its
 * /proc link. Both treat a name that ends in the kernel's deletion mark as a file that is gone.
 */
#include "quillet/platform/linux/process/same_path.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace quillet::platform {
namespace {

// The kernel's way of showing that a link's target is gone.
constexpr std::string_view kDeleted = " (deleted)";

std::optional<std::string> resolved(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string text(real.get());
  // This goes by the text alone, so an existing file whose real name ends in " (deleted)" doesn't
  // match even itself.
  if (text.ends_with(kDeleted)) return std::nullopt;
  return text;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ra = resolved(a);
  if (!ra) return false;
  const auto rb = resolved(b);
  return rb && *ra == *rb;
}

base::Result<std::filesystem::path> current_exe() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fail(base::Error::last_os("readlink /proc/self/exe"));
  // readlink returns a length and writes no terminator, so the buffer is cut to that length.
  buf.resize(static_cast<std::size_t>(n));
  if (buf.ends_with(kDeleted)) return base::fail("the program file {} was deleted", buf.substr(0, buf.size() - kDeleted.size()));
  return std::filesystem::path(buf);
}

}  // namespace quillet::platform
