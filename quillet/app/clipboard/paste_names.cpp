#include "quillet/app/clipboard/paste_names.hpp"

#include <algorithm>

#include "quillet/base/log.hpp"

namespace quillet::clipboard {
namespace {

const base::log::Target kLog{"quillet_app::clipboard"};

bool pasted_kind(proto::FileKind kind) { return kind == proto::FileKind::File || kind == proto::FileKind::Dir; }

// Linux holds any byte in a name but "/" and NUL, and any name but the two
// that mean the folders themselves.
std::string local_name(const proto::FileEntry& item) {
  std::string name = item.path.empty() ? std::string() : item.path.back();
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; }, '_');
  if (name.empty() || name == "." || name == "..") name = "_";
  return name;
}

// "name (n).ext", the extension from the last dot unless that dot starts
// the name.
std::string numbered(const std::string& name, std::uint64_t n) {
  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::vector<std::string> joined(const std::vector<std::string>& parent, std::string name) {
  std::vector<std::string> path = parent;
  path.push_back(std::move(name));
  return path;
}

}  // namespace

std::optional<std::vector<std::string>> add_paste_entry(PasteNames& names, const proto::FileEntry& top,
                                                        const std::vector<std::string>& parent,
                                                        const proto::FilePath& relative,
                                                        const proto::FileEntry& item, PasteEntries& out) {
  const std::string base = local_name(item);
  auto path = joined(parent, base);
  if (names.used.contains(path)) {
    // Only an exact repeat gets a number; where to go on from is kept so
    // that many repeats of one name stay cheap.
    auto& next = names.next_suffix[path];
    for (std::uint64_t n = std::max<std::uint64_t>(next, 2);; ++n) {
      path.back() = numbered(base, n);
      if (!names.used.contains(path)) {
        next = n + 1;
        break;
      }
    }
  }
  names.used.insert(path);
  if (path.back().size() > kPasteNameMax) return std::nullopt;
  proto::FilePath peer_path = top.path;
  peer_path.insert(peer_path.end(), relative.begin(), relative.end());
  out.push_back(PasteEntry{item.mtime, std::move(peer_path), path, item.kind, item.size, item.error});
  return path;
}

std::vector<std::optional<std::string>> top_paste_names(const std::vector<proto::FileEntry>& items) {
  PasteNames names;
  PasteEntries scratch;
  std::vector<std::optional<std::string>> result;
  for (const auto& item : items) {
    std::optional<std::string> name;
    if (pasted_kind(item.kind)) {
      if (auto path = add_paste_entry(names, item, {}, {}, item, scratch)) name = path->back();
    }
    result.push_back(std::move(name));
  }
  return result;
}

FileResult<PasteList::Built> flatten_peer_entries(PeerFiles& files, PasteList& slot) {
  std::lock_guard lock(slot.mutex_);
  if (slot.built_) return slot.built_;

  auto list = std::make_shared<PasteEntries>();
  PasteNames names;
  std::uint64_t skipped = 0;
  for (const auto& offered : files.entries()) {
    proto::FileEntry top = offered;
    std::vector<proto::FileEntry> listing;
    if (top.kind == proto::FileKind::Dir) {
      auto listed = files.list(top.path, true);
      if (listed) {
        listing = std::move(*listed);
      } else if (listed.error() == proto::FileError::Busy) {
        // A busy peer is asked again at the next look.
        return std::unexpected(listed.error());
      } else {
        // This folder alone fails; the offer's other items paste.
        top.error = listed.error();
      }
    }
    if (!pasted_kind(top.kind)) {
      ++skipped;
      continue;
    }
    auto top_local = add_paste_entry(names, top, {}, {}, top, *list);
    if (!top_local) {
      skipped += 1 + listing.size();
      continue;
    }
    // A parent comes before its contents; the contents of a folder left out
    // are left out too.
    std::map<proto::FilePath, std::vector<std::string>> folders{{{}, *top_local}};
    for (const auto& listed : listing) {
      if (listed.path.empty()) {
        ++skipped;
        continue;
      }
      const auto parent = folders.find(proto::FilePath(listed.path.begin(), listed.path.end() - 1));
      if (parent == folders.end()) {
        ++skipped;
        continue;
      }
      proto::FileEntry entry = listed;
      if (!pasted_kind(entry.kind)) {
        // A link (whose target means nothing here) or a kind unknown here:
        // a file that fails when opened, never left out without a word.
        entry.kind = proto::FileKind::File;
        entry.size = 0;
        entry.error = proto::FileError::Invalid;
      }
      auto local = add_paste_entry(names, top, parent->second, entry.path, entry, *list);
      if (!local) {
        ++skipped;
      } else if (entry.kind == proto::FileKind::Dir && !entry.error) {
        folders.insert_or_assign(entry.path, std::move(*local));
      }
    }
  }
  if (skipped > 0) {
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("skipped", skipped)}),
                "some of the peer's files can't be pasted here (paths too long, links offered at the top)");
  }
  slot.built_ = std::move(list);
  return slot.built_;
}

}  // namespace quillet::clipboard
