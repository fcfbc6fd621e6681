// Any bytes as the console socket's upgrade request, through the bounded
// parse and the admission check against a fixed token and page source:
// nothing is admitted unless path and Origin match exactly.
#include "fuzz/fuzz.hpp"
#include "quillet/app/console/console_handshake.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kToken = "0123456789abcdef0123456789abcdef";
  static const std::vector<std::string> kSources{"http://127.0.0.1:8123"};
  const auto req = app::console::parse_upgrade_request(fuzz::text(data, size));
  if (!req) return 0;
  (void)app::console::is_whole_upgrade(*req);
  const auto a = app::console::check_console_request(*req, kToken, kSources);
  if (!a.admitted) return 0;
  std::string_view path(req->target().data(), req->target().size());
  path = path.substr(0, path.find('?'));
  if (path != "/" + kToken) fuzz::fail("admitted another path");
  if (a.origin != kSources[0]) fuzz::fail("admitted another origin");
  return 0;
}
