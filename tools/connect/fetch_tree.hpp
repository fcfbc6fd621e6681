// quillet-connect --fetch: copies each offer of the host's files into a
// local folder, as a paste would: folders listed with their subfolders,
// then each file read through the blocking view of the peer's files in
// 1 MiB reads, on threads of its own. Everything is made relative to the
// folder, under the peer's own names, never following a link and never
// replacing what is there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/link/files/files.hpp"
#include "quillet/link/files/peer_files.hpp"

namespace quillet::tools::connect {

// What to make: folders first (parents before children), then files.
struct FetchPlan {
  std::vector<proto::FilePath> folders;
  std::vector<proto::FileEntry> files;  // paths from the offer's top
  // What is never made, each told as a failure: what the listing says
  // can't be served (a folder the peer couldn't list, a pipe), and links.
  std::vector<std::pair<std::string, proto::FileError>> failed;
};

// Adds an offer's top-level item to the plan; a folder's entries come
// from its recursive listing (`listed`, paths relative to it).
void plan_item(FetchPlan& plan, const proto::FileEntry& item, const link::files::Entries& listed);

// Why an item failed: the peer's error, or, for what couldn't be made here,
// the system's (`local`, an errno) beside the error it maps to.
struct FetchError {
  proto::FileError error = proto::FileError::Io;
  int local = 0;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

struct FetchTotals {
  std::uint64_t files = 0;   // made whole
  std::uint64_t bytes = 0;
  std::uint64_t failed = 0;  // items reported as failed
};

// Makes the plan's folders and files under `root` (an open folder),
// reading each file from `peer`, four at once. Every item that can't be
// made, a file whose reads fail and the plan's own failures included, is
// reported to `failed` (its name and why) before this returns, and the
// rest goes on: `peer` must
// leave its reads' failures to us (FailuresToldBy::reader), so that a
// caller can say the copy is done after each of them. A file is named only
// once it is whole: one that fails leaves nothing under its name. Blocks.
FetchTotals copy_plan(int root, const FetchPlan& plan, link::files::PeerFiles& peer,
                      const std::function<void(const std::string& name, FetchError)>& failed);

}  // namespace quillet::tools::connect
