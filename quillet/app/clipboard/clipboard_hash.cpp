#include "quillet/app/clipboard/clipboard_hash.hpp"

#include "quillet/base/bytes.hpp"

namespace quillet::clipboard {
namespace {

void update_u64(SipHasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  base::store_le(b, v);
  h.update(ByteView(b, sizeof b));
}

}  // namespace

std::uint64_t hash_clipboard_text(std::string_view text) {
  SipHasher h;
  h.update(text);
  h.update(std::string_view("\xff", 1));
  return h.finish() | 1;
}

std::uint64_t hash_copied_paths(const std::vector<std::string>& paths) {
  SipHasher h;
  h.update(std::string_view("files\xff", 6));
  update_u64(h, paths.size());
  // Each path with its length, so that no two lists run together alike.
  for (const auto& p : paths) {
    update_u64(h, p.size());
    h.update(p);
  }
  return h.finish() | 1;
}

}  // namespace quillet::clipboard
