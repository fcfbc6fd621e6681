// The peer's offer made into names to create here: the input is the offer's
// top-level items, each followed by its recursive listing if it is a folder,
// as records of a kind byte, a size byte, a count of names and each name
// with its length byte (a top-level record has a count of 0 and one name
// after). Whatever the peer sends, every local name is 1 to 255 bytes,
// holds neither "/" nor NUL, is neither "." nor "..", and is unique in its
// folder byte for byte; every parent comes before what it holds.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "quillet/app/clipboard/paste_names.hpp"

using namespace quillet;

namespace {

class Offer final : public link::files::PeerFiles {
 public:
  std::vector<proto::FileEntry> items;
  std::map<proto::FilePath, std::vector<proto::FileEntry>> listings;

  std::vector<proto::FileEntry> entries() const override { return items; }
  link::files::FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path, bool) override {
    auto found = listings.find(path);
    if (found == listings.end()) return std::vector<proto::FileEntry>{};
    return found->second;
  }
  std::unique_ptr<link::files::PeerFile> open(const proto::FilePath&, std::uint64_t,
                                              std::optional<std::uint64_t>) override {
    return nullptr;
  }
  void ready() override {}
  std::uint64_t key() const override { return 1; }
  void close() override {}
};

struct Reader {
  std::string_view in;
  bool take(std::uint8_t& b) {
    if (in.empty()) return false;
    b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return true;
  }
  bool name(std::string& out) {
    std::uint8_t n = 0;
    if (!take(n) || in.size() < n) return false;
    // A length byte of 255 stands for a name past the longest one allowed.
    out = n == 255 ? std::string(256, 'x') : std::string(in.substr(0, n));
    in.remove_prefix(n == 255 ? 0 : n);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Offer offer;
  Reader r{fuzz::text(data, size)};
  std::uint8_t kind = 0, bytes = 0, count = 0;
  while (r.take(kind) && r.take(bytes) && r.take(count)) {
    proto::FileEntry entry{{}, static_cast<proto::FileKind>(kind % 4), bytes, std::nullopt, std::nullopt};
    const int names = count == 0 ? 1 : count % 70;
    bool complete = true;
    for (int i = 0; i < names && complete; ++i) {
      std::string n;
      complete = r.name(n);
      entry.path.push_back(std::move(n));
    }
    if (!complete) break;
    if (count == 0 || offer.items.empty()) {
      offer.items.push_back(std::move(entry));
    } else {
      offer.listings[offer.items.back().path].push_back(std::move(entry));
    }
  }

  clipboard::PasteList slot;
  auto list = clipboard::flatten_peer_entries(offer, slot);
  if (!list) return 0;
  std::set<std::vector<std::string>> seen;
  for (const auto& e : **list) {
    if (e.local_path.empty()) fuzz::fail("an entry without a local path");
    const std::string& name = e.local_path.back();
    if (name.empty() || name.size() > clipboard::kPasteNameMax) fuzz::fail("a local name of the wrong length");
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) fuzz::fail("a slash or NUL");
    if (name == "." || name == "..") fuzz::fail("a name that means a folder itself");
    if (e.kind != proto::FileKind::File && e.kind != proto::FileKind::Dir) fuzz::fail("a kind that isn't pasted");
    if (e.local_path.size() > 1 && !seen.contains(std::vector(e.local_path.begin(), e.local_path.end() - 1))) {
      fuzz::fail("an entry before its folder");
    }
    if (!seen.insert(e.local_path).second) fuzz::fail("two entries with one local path");
  }
  // Names taken again must agree with the list's top level.
  const auto top = clipboard::top_paste_names(offer.items);
  std::size_t i = 0;
  for (const auto& e : **list) {
    if (e.local_path.size() != 1) continue;
    while (i < top.size() && !top[i]) ++i;
    if (i == top.size() || *top[i] != e.local_path[0]) fuzz::fail("the top-level names differ from the list's");
    ++i;
  }
  return 0;
}
