/*
 * Reaches copied files and the clipboard by exchanging messages with the tray over a ClipChannel.
 * Copied paths are registered under an id chosen here, and the resulting TrayFileAccess lists and
 * opens by that id, while each TrayFile reads by a file number of its own. Both destructors tell
 * the tray to let go, so the tray's entries follow the lifetime of these objects. In the other
 * direction, a peer's offer is recorded in the shared TrayClipState and then announced to the
 * tray.
 */
#include "quillet/app/clipboard/tray_access.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/utf8.hpp"

namespace quillet::clipboard {
namespace {

using link::files::FileResult;
using link::files::OpenedFile;
using proto::FileError;

const base::log::Target kLog{"quillet_app::clipboard"};

// Null until a check is installed, which counts as not being in agent mode.
std::atomic<bool (*)()> agent_mode_check{nullptr};

// The answer of the variant expected; null for no answer or another one.
template <class T>
const T* answer_as(const base::Result<ClipItem>& got) {
  // The pointer reaches into got, so got must outlive every use of it.
  return got ? std::get_if<T>(&got->msg.value) : nullptr;
}

}  // namespace

void set_agent_mode_check(bool (*check)()) { agent_mode_check.store(check); }

std::shared_ptr<ClipChannel> agent_tray_channel() {
  // Loaded once, so the pointer tested for null is the one called even if another thread replaces
  // it in between.
  bool (*check)() = agent_mode_check.load();
  if (check == nullptr || !check()) return nullptr;
  return tray_clipboard_channel();
}

// A destructor has no way to report a failed send, so the result is dropped.
TrayFileAccess::~TrayFileAccess() { (void)channel_->send(Msg{Msg::LocalDrop{id_}}); }

FileResult<std::vector<proto::FileEntry>> TrayFileAccess::list(const proto::FilePath& path) {
  auto got = channel_->request(Msg{Msg::LocalList{0, id_, path}});
  const auto* listed = answer_as<Msg::Listed>(got);
  // No answer and an answer of the wrong kind both become Io; only an error the tray itself names
  // reaches the caller unchanged.
  if (listed == nullptr) return std::unexpected(FileError::Io);
  if (listed->error) return std::unexpected(*listed->error);
  return listed->entries;
}

FileResult<OpenedFile> TrayFileAccess::open(const proto::FilePath& path, std::uint64_t offset) {
  // The file's number comes before the request's, as the tray expects.
  const std::uint64_t file = channel_->next_id();
  auto got = channel_->request(Msg{Msg::LocalOpen{0, id_, file, path, offset}});
  if (!got) {
    // An answer that comes late would keep the file open on the tray.
    (void)channel_->send(Msg{Msg::LocalClose{file}});
    return std::unexpected(FileError::Io);
  }
  const auto* opened = std::get_if<Msg::Opened>(&got->msg.value);
  if (opened == nullptr) return std::unexpected(FileError::Io);
  // An answer without an entry is a refusal; it carries the tray's reason, or Io when none is
  // given.
  if (!opened->entry) return std::unexpected(opened->error.value_or(FileError::Io));
  return OpenedFile{std::make_unique<TrayFile>(channel_, file), *opened->entry};
}

TrayFile::~TrayFile() { (void)channel_->send(Msg{Msg::LocalClose{file_}}); }

// Callers see only Denied or Io; the fuller reason goes to the debug log.
FileResult<std::size_t> TrayFile::read(std::span<std::uint8_t> buffer) {
  auto got = read_through_tray(buffer);
  if (got) return *got;
  QLOG_DEBUG(kLog, "a copied file's read failed: {:#}", got.error());
  return std::unexpected(got.error().root_cause().os_code == EACCES ? FileError::Denied : FileError::Io);
}

base::Result<std::size_t> TrayFile::read_through_tray(std::span<std::uint8_t> buffer) {
  // Returning 0 here costs no request, and after the end it keeps every later call at 0.
  if (buffer.empty() || at_end_) return 0;
  // Capped at one chunk, so a large buffer is filled over several calls.
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kClipReadChunk));
  auto got = channel_->request(Msg{Msg::LocalRead{0, file_, len}});
  if (!got) return base::fail("the tray is gone");
  const auto* data = std::get_if<Msg::Data>(&got->msg.value);
  if (data != nullptr && data->error == FileError::Denied) {
    return base::fail(base::Error::os(EACCES, "read through the tray"));
  }
  // More bytes than asked would have to be dropped, and the tray's position
  // has already moved past them: the copy would go on after a gap.
  if (data == nullptr || data->error || got->payload.size() > len) {
    return base::fail("reading through the tray failed");
  }
  const std::size_t n = got->payload.size();
  std::memcpy(buffer.data(), got->payload.data(), n);
  // The end can come along with the last bytes: a final answer of 10 bytes with eof returns 10,
  // and the next call returns 0 without asking.
  at_end_ = data->eof;
  return n;
}

std::shared_ptr<TrayFileAccess> register_copied_with_tray(const std::vector<std::string>& paths,
                                                          std::shared_ptr<ClipChannel> channel) {
  // A path that isn't UTF-8 can't be written on the pipe (the connection
  // would end for it); the tray leaves such paths out of what it reads too.
  std::vector<std::string> sent;
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(sent),
               [](const std::string& p) { return base::is_valid_utf8(p); });
  // Chosen before the request, so the same id can later name the registration in list, open and
  // drop messages.
  const std::uint64_t id = channel->next_id();
  auto got = channel->request(Msg{Msg::Local{0, id, std::move(sent)}});
  const auto* items = answer_as<Msg::Items>(got);
  if (items == nullptr) return nullptr;
  // No TrayFileAccess is made for an empty registration, so no destructor would drop it; it is
  // dropped here.
  if (items->items.empty()) {
    (void)channel->send(Msg{Msg::LocalDrop{id}});
    return nullptr;
  }
  return std::make_shared<TrayFileAccess>(items->items, std::move(channel), id);
}

base::Awaitable<void> offer_copied_through_tray(std::shared_ptr<link::files::Files> files,
                                                std::vector<std::string> paths, std::shared_ptr<ClipChannel> channel) {
  // The request waits for the tray's answer, so it runs as a blocking job; the job owns the paths
  // and the channel it uses.
  auto registering = [paths = std::move(paths), channel = std::move(channel)] {
    return register_copied_with_tray(paths, channel);
  };
  auto registered = base::run_blocking(files->blocking(), std::move(registering));
  std::shared_ptr<TrayFileAccess> access = co_await std::move(registered);
  if (!access) co_return;
  auto offering = files->offer(std::move(access));
  co_await std::move(offering);
}

// An error comes back only when the tray reports one. No answer, an unexpected answer and an empty
// list all give an empty optional.
base::Result<std::optional<std::vector<std::string>>> read_copied_through_tray(ClipChannel& channel) {
  using Paths = std::optional<std::vector<std::string>>;
  auto got = channel.request(Msg{Msg::ReadCopied{0}}, kReadCopiedWait);
  if (!got) {
    QLOG_WARN(kLog, "the tray didn't tell which files are on the clipboard");
    return Paths{};
  }
  auto* copied = std::get_if<Msg::Copied>(&got->msg.value);
  if (copied == nullptr) return Paths{};
  if (copied->error) return base::fail("{}", *copied->error);
  if (copied->paths.empty()) return Paths{};
  return Paths{std::move(copied->paths)};
}

void place_through_tray(ClipChannel& channel, TrayClipState& state, const link::files::PeerOffer& offer) {
  const std::uint64_t key = offer_key(offer.files->instance(), offer.clip);
  auto items = link::files::to_wire_entries(offer);
  // Recorded before the tray hears of the key, so a request it makes for that key finds the offer
  // already there.
  state.place(PlacedOffer{key, offer.files, offer.items, offer.clip});
  // When the message can't be sent, Ready for this clip is queued to the offer's own files from
  // here; the recorded offer stays in the state.
  if (!channel.send(Msg{Msg::Place{key, std::move(items)}})) {
    offer.files->queue_msg(proto::FileMsg{proto::FileMsg::Ready{offer.clip}});
  }
}

}  // namespace quillet::clipboard
