/*
 * Answers the console page's requests to list and read the files the host offers. A listing is
 * awaited from the offer's files object and turned into one JSON reply. A read waits for its
 * reader's turn, collects up to one chunk through `read_range` and queues one binary frame holding
 * the bytes or the error. Both tasks own their arguments, because they may be suspended long after
 * the caller has moved on.
 */
#include "quillet/link/controller/remote_files.hpp"

#include <algorithm>

#include "quillet/link/console/binary_frames.hpp"
#include "quillet/link/console/values.hpp"
#include "quillet/link/files/fetch.hpp"

namespace quillet::link::controller {
namespace {

// A value past the table is passed on as its number, so values without a name here still reach the
// page. With three names, 2 gives the last name and 3 gives the number 3.
template <class E, std::size_t N>
nlohmann::json name_or_number(E value, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint32_t>(value);
  if (n < names.size()) return std::string(names[n]);
  return n;
}

nlohmann::json entry_json(const proto::FileEntry& e) {
  nlohmann::json j{{"path", e.path},
                   {"kind", name_or_number(e.kind, console::kFileKindNames)},
                   {"size", e.size},
                   {"mtime", e.mtime ? nlohmann::json(*e.mtime) : nlohmann::json(nullptr)}};
  // The key is left out when there is no target, whereas a missing `mtime` is written as null.
  if (e.target) j["target"] = *e.target;
  return j;
}

// A file of the host's offer, read over the session's file lanes.
class FetchedFile final : public RemoteFile {
 public:
  explicit FetchedFile(files::Fetch fetch) : fetch_(std::move(fetch)) {}
  std::uint64_t size() const override { return fetch_.size(); }
  void seek(std::uint64_t position) override { fetch_.seek(position); }
  base::Awaitable<files::FileResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    return fetch_.read(buffer);
  }

 private:
  files::Fetch fetch_;
};

}  // namespace

base::Awaitable<files::FileResult<Bytes>> read_range(RemoteFile& file, std::uint64_t offset, std::uint32_t len) {
  // An offset past the end becomes the size, so such a read gives no bytes instead of an error.
  file.seek(std::min(offset, file.size()));
  Bytes buffer(std::min(len, kRemoteReadChunk));
  std::size_t filled = 0;
  // A single read may return less than asked, so it goes on until the buffer is full or a read
  // gives 0. Asking 10 bytes at offset 95 of a 100-byte file fills 5, meets the end and is cut to
  // 5.
  while (filled < buffer.size()) {
    auto reading = file.read(std::span(buffer).subspan(filled));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  buffer.resize(filled);
  co_return buffer;
}

std::shared_ptr<RemoteFileReader> open_remote_file(base::Executor ex, const files::PeerOffer& offer, proto::FilePath path,
                                                   std::uint64_t size, std::optional<std::uint64_t> mtime) {
  files::Fetch fetch(offer.files, offer.clip, std::move(path), size, mtime);
  return std::make_shared<RemoteFileReader>(std::move(ex), std::make_unique<FetchedFile>(std::move(fetch)));
}

nlohmann::json remote_listing_json(const files::FileResult<files::Entries>& listing) {
  nlohmann::json entries = nlohmann::json::array();
  // A failed listing still carries an empty `entries` array beside its error, so the page finds
  // the same shape either way.
  if (listing) {
    for (const auto& e : *listing) entries.push_back(entry_json(e));
  }
  return {{"entries", std::move(entries)},
          {"error", listing ? nlohmann::json(nullptr) : name_or_number(listing.error(), console::kFileErrorNames)}};
}

base::Awaitable<void> remote_list_task(files::PeerOffer offer, proto::FilePath path, bool recursive,
                                       std::optional<std::uint32_t> id, console::ConsoleSink sink) {
  // `offer` is the coroutine's own copy, so it stays valid while the listing is awaited.
  auto listing = offer.files->list_remote(offer.clip, std::move(path), recursive);
  auto listed = co_await std::move(listing);
  (void)sink.reply(id, remote_listing_json(listed));
}

base::Awaitable<void> remote_read_task(std::variant<std::shared_ptr<RemoteFileReader>, proto::Problem> reader,
                                       std::uint32_t req, std::uint64_t offset, std::uint32_t len,
                                       console::ConsoleSink sink) {
  auto* r = std::get_if<std::shared_ptr<RemoteFileReader>>(&reader);
  // Whatever problem took the reader's place, the page is told `Expired`; it still gets an answer
  // to its request.
  if (!r) {
    (void)sink.try_queue(console::OutgoingFrame::of_binary(console::file_data_frame(req, proto::FileError::Expired)));
    co_return;
  }
  auto waiting = (*r)->take_turn();
  // The permit is held to the end of the coroutine, past the queueing below. Released earlier, the
  // next read could move the shared position or get its frame in first.
  const auto turn = co_await std::move(waiting);
  auto reading = read_range((*r)->file(), offset, len);
  auto read = co_await std::move(reading);
  Bytes frame = read ? console::file_data_frame(req, ByteView(*read)) : console::file_data_frame(req, read.error());
  (void)sink.try_queue(console::OutgoingFrame::of_binary(std::move(frame)));
}

}  // namespace quillet::link::controller
