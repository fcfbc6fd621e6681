/*
 * Turns the peer's offers into inodes that a read-only FUSE mount can serve. `put` makes an
 * offer's folder and top-level nodes from the offer alone; `lookup` and `list` go through
 * `listed_folder`, which fetches the deeper list once and lets `populate` hang it under those
 * nodes. `open` counts a handle against its offer, `read` works through that handle, and `release`
 * gives the count back. Whatever can end an offer's stay runs `prune`, which drops the offer and
 * its nodes together. Slow work runs on shared pointers copied out under `mutex_`, so state is
 * looked up again once the lock is retaken.
 */
#include "quillet/app/clipboard/paste_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "quillet/base/log.hpp"

namespace quillet::clipboard {
namespace {

const base::log::Target kLog{"quillet_app::clipboard"};

// The peer serves only its two latest offers.
constexpr std::size_t kLatestPuts = 2;

// Splits the time into whole seconds and the nanoseconds left over: 1,500 ms gives 1 s and
// 500,000,000 ns.
timespec to_timespec(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The session is the key's upper 32 bits: key 0x500000002 belongs to session 5.
std::uint32_t session_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// Lower-case hex without prefix or padding, so 0x500000002 is "500000002". `put` names the folder
// with it and `prune` erases the folder by it, so both must get the same text.
std::string key_name(std::uint64_t key) { return fmt::format("{:x}", key); }

std::string error_name(proto::FileError e) { return std::string(proto::file_error_name(e).value_or("unknown")); }

// What a program is told of an item of the peer's that can't be pasted.
int paste_errno(proto::FileError e) {
  // No case may return 0, since a node's error of 0 means it can be pasted.
  switch (e) {
    case proto::FileError::Denied: return EACCES;
    case proto::FileError::NotFound: return ENOENT;
    case proto::FileError::Invalid: return EOPNOTSUPP;  // a link, a pipe: nothing a paste makes
    default: return EIO;
  }
}

}  // namespace

// The root keeps Node's defaults: a folder, already listed, with no offer. `listed_folder` relies
// on that to return before it would follow the offer pointer.
PasteTree::PasteTree(base::Clock& clock) : clock_(clock), started_(std::chrono::system_clock::now()) {
  nodes_.emplace(fuse::kRootInode, Node{});
}

// The caller holds `mutex_`, since the node and its offer are read here.
fuse::Node PasteTree::node_of(std::uint64_t inode, const Node& node) const {
  fuse::Node out{inode, {}};
  struct stat& st = out.attr;
  st.st_ino = inode;
  st.st_mode = node.dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st.st_nlink = node.dir ? 2 : 1;
  st.st_uid = getuid();
  st.st_gid = getgid();
  st.st_size = node.dir ? 0 : static_cast<off_t>(node.size);
  // Counted in units of 512 bytes, rounded up: 1 byte takes 1 block, 513 bytes take 2, an empty
  // file none.
  st.st_blksize = 128 * 1024;
  st.st_blocks = node.dir ? 0 : static_cast<blkcnt_t>((node.size + 511) / 512);
  // What the peer didn't date shows when it was placed here.
  const auto placed = node.offer ? node.offer->placed : started_;
  st.st_mtim = node.mtime ? to_timespec(std::chrono::system_clock::time_point(std::chrono::milliseconds(*node.mtime)))
                          : to_timespec(placed);
  st.st_atim = st.st_mtim;
  st.st_ctim = st.st_mtim;
  return out;
}

// The caller holds `mutex_`, and the parent must exist, or `at` throws. Inode numbers only grow
// and aren't used again, so a number the kernel still remembers from a dropped offer finds nothing
// instead of another file. Each node is also noted in the offer's `inodes`, which is how `prune`
// finds what to erase.
std::uint64_t PasteTree::add_node(Offer& offer, std::uint64_t parent, const std::string& name, Node node) {
  const std::uint64_t inode = next_inode_++;
  node.parent = parent;
  node.offer = &offer;
  nodes_.emplace(inode, std::move(node));
  nodes_.at(parent).children.insert_or_assign(name, inode);
  offer.inodes.push_back(inode);
  return inode;
}

std::vector<std::string> PasteTree::put(std::shared_ptr<PeerFiles> files) {
  const std::uint64_t key = files->key();
  const auto items = files->entries();
  const auto names = top_paste_names(items);
  std::lock_guard lock(mutex_);
  auto& latest = latest_[session_of(key)];
  // A key put again moves to the end instead of counting twice: with 1, 2 kept, putting 1 gives 2,
  // 1, and a put of 3 then pushes out 2.
  std::erase(latest, key);
  latest.push_back(key);
  while (latest.size() > kLatestPuts) latest.pop_front();

  const std::string folder_name = key_name(key);
  std::vector<std::string> paths;
  for (const auto& name : names) {
    if (name) paths.push_back(folder_name + "/" + *name);
  }
  // A renewed offer keeps its nodes, inodes and first `PeerFiles`; the one passed in now is
  // dropped.
  if (auto found = offers_.find(key); found != offers_.end()) {
    found->second->withdrawn = false;
    return paths;
  }
  auto offer = std::make_shared<Offer>();
  offer->key = key;
  offer->files = std::move(files);
  offer->placed = std::chrono::system_clock::now();
  // The offer's folder counts as listed from the start, since its children are added just below.
  // Folders among those children start unlisted, so the first look into one of them fetches the
  // list.
  offer->folder = add_node(*offer, fuse::kRootInode, folder_name, Node{});
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!names[i]) continue;
    const auto& item = items[i];
    const bool dir = item.kind == proto::FileKind::Dir;
    add_node(*offer, offer->folder, *names[i],
             Node{.dir = dir, .size = item.size, .mtime = item.mtime, .peer_path = item.path, .listed = !dir});
  }
  // Put while the mount goes: nothing may wait on it.
  if (closed_) offer->files->close();
  // Must come before `prune`, which forgets the latest puts of a session that has no offer in
  // `offers_`.
  offers_.emplace(key, std::move(offer));
  prune();
  return paths;
}

// The offer placed before loses this hold on the tree and may go at once.
void PasteTree::set_placed(std::optional<std::uint64_t> key) {
  std::lock_guard lock(mutex_);
  placed_ = key;
  prune();
}

// An offer that is placed or has a file open outlives this call; the flag stays set, so it goes
// when the last such hold ends, unless `put` renews it first.
void PasteTree::withdraw(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  if (auto found = offers_.find(key); found != offers_.end()) found->second->withdrawn = true;
  prune();
}

bool PasteTree::holds(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return offers_.contains(key);
}

std::size_t PasteTree::sessions_kept() const {
  std::lock_guard lock(mutex_);
  return latest_.size();
}

void PasteTree::close() {
  std::vector<std::shared_ptr<Handle>> open;
  std::vector<std::shared_ptr<PeerFiles>> offers;
  {
    // Setting `closed_` under the lock leaves no gap for `open`: a handle is either registered
    // already and interrupted below, or its `open` sees the flag when it takes the lock again.
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [id, handle] : handles_) open.push_back(handle);
    for (const auto& [key, offer] : offers_) offers.push_back(offer->files);
  }
  for (const auto& files : offers) files->close();
  for (const auto& handle : open) handle->file->interrupt();
}

// The caller holds `mutex_`. With puts A, B and C of one session, only B and C are recent, so A
// goes unless it is placed or has a file open.
void PasteTree::prune() {
  std::set<std::uint32_t> sessions;  // those with an offer left
  for (auto it = offers_.begin(); it != offers_.end();) {
    const Offer& offer = *it->second;
    const auto latest = latest_.find(session_of(offer.key));
    const bool recent = !offer.withdrawn && latest != latest_.end() &&
                        std::find(latest->second.begin(), latest->second.end(), offer.key) != latest->second.end();
    if (placed_ == offer.key || offer.open_files > 0 || recent) {
      sessions.insert(session_of(offer.key));
      ++it;
      continue;
    }
    // Nodes point to their offer without owning it, so they go before it does. The offer's own
    // folder is among these inodes; only its name under the root is left to erase.
    for (const std::uint64_t inode : offer.inodes) nodes_.erase(inode);
    nodes_.at(fuse::kRootInode).children.erase(key_name(offer.key));
    it = offers_.erase(it);
  }
  // The host serves sessions for its whole life: a session's list goes with
  // its last offer, and its next put starts another.
  std::erase_if(latest_, [&](const auto& entry) { return !sessions.contains(entry.first); });
}

// The caller holds `mutex_` and calls this once per offer, since a second run would add every
// deeper node again under a new inode.
void PasteTree::populate(Offer& offer, const PasteEntries& list) {
  offer.populated = true;
  std::map<std::vector<std::string>, std::uint64_t> folders;
  // Maps local paths to inodes, starting with the nodes `put` made. An entry {"notes", "sub",
  // "a.txt"} then finds its parent under {"notes", "sub"}, which works because the list has
  // parents before their contents.
  for (const auto& [name, inode] : nodes_.at(offer.folder).children) folders.emplace(std::vector{name}, inode);
  for (const auto& entry : list) {
    const int error = entry.error ? paste_errno(*entry.error) : 0;
    if (entry.local_path.size() < 2) {
      // A top-level folder the peer couldn't list.
      const auto top = folders.find(entry.local_path);
      // Top-level nodes exist already, so only the error is carried over.
      if (top != folders.end()) nodes_.at(top->second).error = error;
      continue;
    }
    const auto parent = folders.find(std::vector(entry.local_path.begin(), entry.local_path.end() - 1));
    if (parent == folders.end()) continue;
    const bool dir = entry.kind == proto::FileKind::Dir;
    const std::uint64_t inode = add_node(offer, parent->second, entry.local_path.back(),
                                         Node{.dir = dir, .size = entry.size, .mtime = entry.mtime,
                                              .peer_path = entry.peer_path, .error = error});
    if (dir && error == 0) folders.insert_or_assign(entry.local_path, inode);
  }
  // Folders that failed are marked too; their error is checked before `listed`, so they keep
  // failing without another call to the peer.
  for (const std::uint64_t inode : offer.inodes) nodes_.at(inode).listed = true;
}

fuse::Errno<std::uint64_t> PasteTree::listed_folder(std::uint64_t inode) {
  std::shared_ptr<Offer> offer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(EIO);
    auto found = nodes_.find(inode);
    if (found == nodes_.end()) return std::unexpected(ENOENT);
    if (!found->second.dir) return std::unexpected(ENOTDIR);
    if (found->second.error != 0) return std::unexpected(found->second.error);
    if (found->second.listed) return inode;
    // The node's plain pointer doesn't keep the offer alive once the lock is gone; this shared one
    // does.
    offer = offers_.at(found->second.offer->key);
  }
  // Several first looks at once make one build: the list's own lock holds
  // the others until it is done.
  auto built = flatten_peer_entries(*offer->files, offer->list);
  // A failed build leaves the slot empty, so the next look asks the peer again.
  if (!built) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("e", error_name(built.error()))}),
                 "can't list the peer's files");
    return std::unexpected(EIO);
  }
  std::lock_guard lock(mutex_);
  auto still = offers_.find(offer->key);
  // While the peer was listing, the offer may have been pruned, and its key even put again as a
  // new offer with other inodes.
  if (still == offers_.end() || still->second != offer) return std::unexpected(ENOENT);
  // Callers that waited for the same build all arrive here; the first one populates.
  if (!offer->populated) populate(*offer, **built);
  auto node = nodes_.find(inode);
  if (node == nodes_.end()) return std::unexpected(ENOENT);
  // Checked again because `populate` may just have set it: the first look into a folder the peer
  // denied gets EACCES here.
  if (node->second.error != 0) return std::unexpected(node->second.error);
  return inode;
}

fuse::Errno<fuse::Node> PasteTree::lookup(std::uint64_t parent, std::string_view name) {
  auto folder = listed_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(*folder);
  if (found == nodes_.end()) return std::unexpected(ENOENT);
  auto child = found->second.children.find(std::string(name));
  if (child == found->second.children.end()) return std::unexpected(ENOENT);
  return node_of(child->second, nodes_.at(child->second));
}

// Doesn't go through `listed_folder`, so asking for a folder's attributes never waits for the
// peer.
fuse::Errno<fuse::Node> PasteTree::attributes(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(inode);
  if (found == nodes_.end()) return std::unexpected(ENOENT);
  return node_of(inode, found->second);
}

fuse::Errno<std::vector<fuse::DirEntry>> PasteTree::list(std::uint64_t inode) {
  auto folder = listed_folder(inode);
  if (!folder) return std::unexpected(folder.error());
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(*folder);
  if (found == nodes_.end()) return std::unexpected(ENOENT);
  std::vector<fuse::DirEntry> entries;
  // Each child has a node, since `prune` removes an offer's nodes all together. Entries come in
  // the map's order, by name.
  for (const auto& [name, child] : found->second.children) {
    entries.push_back(fuse::DirEntry{name, node_of(child, nodes_.at(child))});
  }
  return entries;
}

fuse::Errno<std::uint64_t> PasteTree::open(std::uint64_t inode) {
  std::shared_ptr<Offer> offer;
  Node node;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(inode);
    if (found == nodes_.end() || !found->second.offer) return std::unexpected(ENOENT);
    if (found->second.dir) return std::unexpected(EISDIR);
    if (found->second.error != 0) return std::unexpected(found->second.error);
    // Copied, since the node may be erased once the lock is released.
    node = found->second;
    offer = offers_.at(node.offer->key);
    // Counted now, so that the offer can't go while the file is opened.
    ++offer->open_files;
  }
  auto handle = std::make_shared<Handle>();
  handle->offer = offer;
  handle->inode = inode;
  handle->name = node.peer_path.empty() ? std::string() : node.peer_path.back();
  handle->file = offer->files->open(node.peer_path, node.size, node.mtime);
  std::lock_guard lock(mutex_);
  // Closed meanwhile: this handle missed close()'s interrupts.
  if (closed_) {
    // The handle was never registered, so `release` can't give this count back.
    --offer->open_files;
    prune();
    return std::unexpected(EIO);
  }
  const std::uint64_t id = next_handle_++;
  handles_.emplace(id, std::move(handle));
  return id;
}

fuse::Errno<std::size_t> PasteTree::read(std::uint64_t id, std::uint64_t offset, std::span<std::uint8_t> buffer,
                                         const std::atomic<bool>& interrupted) {
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(EIO);
    auto found = handles_.find(id);
    if (found == handles_.end()) return std::unexpected(EBADF);
    handle = found->second;
  }
  // The file has a single position, so reads of one handle take turns. The tree's mutex is taken
  // inside this one further down; taking them the other way round elsewhere could deadlock.
  std::lock_guard serial(handle->mutex);
  PeerFile& file = *handle->file;
  if (offset >= file.size()) return 0;
  if (failed_lately(*handle, offset)) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("name", handle->name)}),
                 "a pasted file's read that just failed slowly was asked again, and failed at once");
    return std::unexpected(EIO);
  }
  // Reads that follow one another need no seek.
  if (file.position() != offset) file.seek(offset);
  const base::TimePoint started = clock_.now();
  std::size_t filled = 0;
  // Goes on until the buffer is full, because a short count means the end of the file to the
  // reader.
  while (filled < buffer.size()) {
    if (interrupted) return std::unexpected(EINTR);
    if (closed_) return std::unexpected(EIO);
    auto n = file.read(buffer.subspan(filled));
    if (!n) {
      if (interrupted) return std::unexpected(EINTR);
      // What was read before the failure is dropped: a short count would
      // read as the end of the file, and the copy would end cut short.
      QLOG_DEBUG_F(kLog,
                   (base::log::Fields{base::log::field("name", handle->name),
                                      base::log::field("e", error_name(n.error()))}),
                   "reading a pasted file failed");
      // The time runs from the start of the whole call. A slow failure at offset 0 with a buffer
      // of 131,072 bytes marks 0 to 131,071: a read at 65,536 then fails at once, one at 131,072
      // asks the peer.
      if (clock_.now() - started >= kSlowReadFailure) remember_failure(*handle, offset, offset + buffer.size());
      return std::unexpected(EIO);
    }
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// The ranges belong to the offer and are matched by inode, so a repeat through another handle of
// the same file is caught too. Those that have run out are dropped first.
bool PasteTree::failed_lately(const Handle& handle, std::uint64_t offset) {
  const base::TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  auto& failed = handle.offer->failed_reads;
  std::erase_if(failed, [now](const FailedRead& f) { return f.until <= now; });
  return std::ranges::any_of(failed, [&](const FailedRead& f) {
    return f.inode == handle.inode && offset >= f.from && offset < f.to;
  });
}

void PasteTree::remember_failure(const Handle& handle, std::uint64_t from, std::uint64_t to) {
  // Counted from the failure, not from the start of the read, so the wait itself uses up none of
  // it.
  const base::TimePoint until = clock_.now() + kFailedReadMemory;
  std::lock_guard lock(mutex_);
  auto& failed = handle.offer->failed_reads;
  failed.push_back(FailedRead{handle.inode, from, to, until});
  while (failed.size() > kFailedReads) failed.pop_front();
}

void PasteTree::interrupt(std::uint64_t id) {
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(id);
    if (found == handles_.end()) return;
    handle = found->second;
  }
  // Doesn't take the handle's mutex: the read this is meant to end is holding it.
  handle->file->interrupt();
}

void PasteTree::release(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // file and perhaps the offer are torn down with the tree's mutex already free.
  std::shared_ptr<Handle> handle;
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found == handles_.end()) return;
  handle = std::move(found->second);
  handles_.erase(found);
  // Lowered before `prune`, so that an offer kept only by this file goes now.
  --handle->offer->open_files;
  prune();
}

}  // namespace quillet::clipboard
