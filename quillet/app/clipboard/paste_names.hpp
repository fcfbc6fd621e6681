// The peer's offer as one flat list of things to create here: its folders
// expanded with the peer's recursive listings, every name made one that a
// Linux folder can hold and unique in its folder. What can't be pasted (a
// folder that couldn't be listed, a link, a file that isn't a regular one)
// stays in the list with its error, so that a look at it fails and says
// so; a name too long for here is left out and counted. The peer's paths
// stay beside the local ones, since the contents are read under the peer's
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quillet/link/files/peer_files.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::clipboard {

using link::files::FileResult;
using link::files::PeerFile;
using link::files::PeerFiles;

// The longest name a Linux folder holds, in bytes.
inline constexpr std::size_t kPasteNameMax = 255;

struct PasteEntry {
  std::optional<std::uint64_t> mtime;  // milliseconds since 1970-01-01 UTC
  proto::FilePath peer_path;           // the top-level item's, then the path below it
  std::vector<std::string> local_path;
  proto::FileKind kind = proto::FileKind::File;  // a file or a folder, nothing else
  std::uint64_t size = 0;
  std::optional<proto::FileError> error;  // why it can't be pasted, if it can't
  friend bool operator==(const PasteEntry&, const PasteEntry&) = default;
};
using PasteEntries = std::vector<PasteEntry>;

// The local paths taken so far, with what a repeated name tries next.
struct PasteNames {
  std::set<std::vector<std::string>> used;
  std::map<std::vector<std::string>, std::uint64_t> next_suffix;
};

// Makes `item` one entry under the parent's local path and returns its local
// path; none when its name can't be held here (longer than kPasteNameMax,
// with or without the suffix that makes it unique), and then nothing is
// added. `relative` is the item's path below the top-level item `top`.
std::optional<std::vector<std::string>> add_paste_entry(PasteNames& names, const proto::FileEntry& top,
                                                        const std::vector<std::string>& parent,
                                                        const proto::FilePath& relative,
                                                        const proto::FileEntry& item, PasteEntries& out);

// The local names of the offer's top-level items, in order, from the items
// alone; none for an item that isn't pasted. The same names as the whole
// list gives them.
[[nodiscard]] std::vector<std::optional<std::string>> top_paste_names(const std::vector<proto::FileEntry>& items);

// Where an offer's list is kept once built; a peer that was busy is asked
// again at the next look.
class PasteList {
 public:
  using Built = std::shared_ptr<const PasteEntries>;

 private:
  friend FileResult<Built> flatten_peer_entries(PeerFiles& files, PasteList& slot);
  std::mutex mutex_;
  Built built_;  // guarded by mutex_
};

// The offer's whole list, built at the first call under the slot's lock
// (callers meanwhile wait for it); blocks while the peer lists its folders.
[[nodiscard]] FileResult<PasteList::Built> flatten_peer_entries(PeerFiles& files, PasteList& slot);

}  // namespace quillet::clipboard
