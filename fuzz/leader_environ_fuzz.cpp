// Any bytes as a session leader's /proc/PID/environ: the X authority found is
// the value of the first XAUTHORITY entry, whole, and a text over 64 KiB is
// not read at all.
#include <string>

#include "fuzz/fuzz.hpp"
#include "quillet/app/service/host_launch.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view environ = fuzz::text(data, size);
  const std::optional<std::string> found = service::xauthority_in(environ);

  std::optional<std::string> expected;
  if (environ.size() <= service::kMaxLeaderEnviron) {
    for (std::string_view rest = environ; !rest.empty();) {
      const std::size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      if (entry.starts_with("XAUTHORITY=") && entry.size() > 11) {
        expected = std::string(entry.substr(11));
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (found != expected) fuzz::fail("the X authority isn't the first entry's value");
  if (found && found->find('\0') != std::string::npos) fuzz::fail("a value runs past its entry");
  return 0;
}
