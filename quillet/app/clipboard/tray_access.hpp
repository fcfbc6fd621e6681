// The user's files through the user's tray, for a host started by the
// service: the host asks the tray which files are copied, registers them
// with it and serves them to the peer by asking the tray to list, open and
// read them; the peer's offers are placed on the user's clipboard by the
// tray, which reads them back through us when they are pasted.
//
// Without a tray (a sign-in screen, or before the tray started) and in a
// host started by hand, the host does all of this itself.
//
// Every request here blocks its caller up to the channel's wait: call them
// on a blocking worker only. The drops and notices only queue a message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/app/clipboard/tray_clip_state.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/files/offer_source.hpp"

namespace quillet::clipboard {

// How long the clipboard's reader waits for the tray to say which files are
// copied: an owner of the clipboard that hangs is the tray's to wait for.
inline constexpr base::Duration kReadCopiedWait = std::chrono::seconds(35);

// Tells whether the host runs for the service: set once at the process's
// start, before any session.
void set_agent_mode_check(bool (*check)());
// The connected tray's channel when the host runs for the service; none in
// a host started by hand, or while no tray is connected.
[[nodiscard]] std::shared_ptr<ClipChannel> agent_tray_channel();

// The user's copied files, registered with the tray under `id`: the peer
// lists and reads them through it.
class TrayFileAccess final : public link::files::OfferSource {
 public:
  TrayFileAccess(std::vector<proto::FileEntry> items, std::shared_ptr<ClipChannel> channel, std::uint64_t id)
      : items_(std::move(items)), channel_(std::move(channel)), id_(id) {}
  // The tray forgets the set ("localDrop").
  ~TrayFileAccess() override;
  TrayFileAccess(const TrayFileAccess&) = delete;
  TrayFileAccess& operator=(const TrayFileAccess&) = delete;

  [[nodiscard]] std::vector<proto::FileEntry> entries() override { return items_; }
  // No answer from the tray is io; its own error is passed on.
  [[nodiscard]] link::files::FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) override;
  [[nodiscard]] link::files::FileResult<link::files::OpenedFile> open(const proto::FilePath& path,
                                                                      std::uint64_t offset) override;

  [[nodiscard]] std::uint64_t id() const { return id_; }

 private:
  const std::vector<proto::FileEntry> items_;
  const std::shared_ptr<ClipChannel> channel_;
  const std::uint64_t id_;
};

// One copied file opened by the tray under `file`, read chunk by chunk.
class TrayFile final : public link::files::FileReader {
 public:
  TrayFile(std::shared_ptr<ClipChannel> channel, std::uint64_t file) : channel_(std::move(channel)), file_(file) {}
  // The tray closes the file ("localClose").
  ~TrayFile() override;
  TrayFile(const TrayFile&) = delete;
  TrayFile& operator=(const TrayFile&) = delete;

  // As read_through_tray, its errors told as the serving side tells them:
  // denied, else io.
  [[nodiscard]] link::files::FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // The bytes placed at the start of `buffer`, 0 at the end, at most
  // kClipReadChunk a time. Fails with "the tray is gone" when no answer
  // came, with EACCES when the tray was denied the read, else with "reading
  // through the tray failed".
  [[nodiscard]] base::Result<std::size_t> read_through_tray(std::span<std::uint8_t> buffer);

 private:
  const std::shared_ptr<ClipChannel> channel_;
  const std::uint64_t file_;
  bool at_end_ = false;  // the last answer reached the end
};

// The copied `paths` registered with the tray; none when it didn't answer
// or none of them qualifies (the empty set is dropped again).
[[nodiscard]] std::shared_ptr<TrayFileAccess> register_copied_with_tray(const std::vector<std::string>& paths,
                                                                        std::shared_ptr<ClipChannel> channel);
// Offers the copied `paths` registered on the record's blocking executor;
// nothing when the tray gave no set.
[[nodiscard]] base::Awaitable<void> offer_copied_through_tray(std::shared_ptr<link::files::Files> files,
                                                              std::vector<std::string> paths,
                                                              std::shared_ptr<ClipChannel> channel);

// The copied paths as the tray reads them, for the clipboard's reader: none
// when no files are copied, or when the tray didn't answer within
// kReadCopiedWait (with a warning); the tray's error fails.
[[nodiscard]] base::Result<std::optional<std::vector<std::string>>> read_copied_through_tray(ClipChannel& channel);

// Asks the tray to place the peer's offer on the user's clipboard and keeps
// it in `state`, so that the tray can read it back through us. When the
// message can't be queued the peer hears ready at once: its paste isn't
// held up for a tray that is gone.
void place_through_tray(ClipChannel& channel, TrayClipState& state, const link::files::PeerOffer& offer);

}  // namespace quillet::clipboard
