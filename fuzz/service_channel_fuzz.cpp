// Any bytes as the service's channel to a host carries them, split into
// frames in pieces the input chooses: the frames come out whole and in order
// as the lengths cut them, a length over 4 MiB ends the channel however the
// bytes are cut, and every frame read as a request or an answer either fails
// or is the one form the writer gives that value.
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "quillet/app/service/agent_service_link.hpp"

using namespace quillet;

namespace {

std::size_t u32_at(std::string_view s, std::size_t at) {
  std::size_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the next bytes are read sizes.
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::vector<std::size_t> cuts(data + 1, data + 1 + count);
  const std::string_view bytes = fuzz::text(data + 1 + count, size - 1 - count);

  // The frames the lengths cut, up to the first length over the limit.
  std::vector<std::string> whole;
  bool over = false;
  std::size_t at = 0;
  while (bytes.size() >= at + 4) {
    const std::size_t n = u32_at(bytes, at);
    if (n > service::kMaxServiceFrame) {
      over = true;
      break;
    }
    if (bytes.size() < at + 4 + n) break;
    whole.emplace_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }

  service::FrameSplitter split;
  std::vector<std::string> got;
  bool failed = false;
  std::size_t turn = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t want = cuts.empty() ? 0 : cuts[turn++ % cuts.size()];
    const std::size_t n = want == 0 ? rest.size() : std::min(want, rest.size());
    if (!split.feed(rest.substr(0, n))) {
      failed = true;
      break;
    }
    while (auto f = split.next()) got.push_back(std::move(*f));
    rest.remove_prefix(n);
  }
  if (failed != over) fuzz::fail(over ? "a length over the limit didn't end the channel" : "the channel ended without cause");
  if (got.size() > whole.size() || !std::equal(got.begin(), got.end(), whole.begin())) {
    fuzz::fail("a frame came out other than the lengths cut it");
  }
  if (!over && (got.size() != whole.size() || split.partial() != (at < bytes.size()))) {
    fuzz::fail("frames were kept back or bytes lost");
  }

  for (const std::string& f : got) {
    if (auto r = service::read_request(f); r && service::request_payload(*r) != f) {
      fuzz::fail("a request read back other than it is written");
    }
    if (auto a = service::read_answer(f); a && f != service::answer_payload({})) fuzz::fail("a damaged answer read as done");
  }
  return 0;
}
