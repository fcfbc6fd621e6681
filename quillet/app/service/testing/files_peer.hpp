// For the clipboard pipe's tests: the peer whose files the host reads for
// the tray, played by the test on the host's Files record. Not thread-safe:
// pump it on the thread that runs the record's io_context.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "quillet/link/files/files.hpp"

namespace quillet::service::testing {

using proto::FileMsg;

inline std::uint8_t byte_at(std::uint64_t position) { return static_cast<std::uint8_t>(position * 7 + position / 251); }

class SentSink final : public link::files::FileMsgSink {
 public:
  bool try_send(FileMsg msg) override {
    sent.push_back(std::move(msg));
    return true;
  }
  void detach() override {}
  std::vector<FileMsg> sent;
};

// The host's Files record for the peer, its messages caught by `sink`.
inline std::shared_ptr<link::files::Files> host_files(base::Executor ex, std::shared_ptr<SentSink> sink,
                                                      base::Clock& clock, std::uint64_t instance) {
  link::files::FilesParts parts;
  parts.runtime = ex;
  parts.blocking = ex;
  parts.sink = std::move(sink);
  parts.clock = &clock;
  parts.instance = instance;
  return link::files::Files::create(std::move(parts));
}

// The peer: serves every fetch from byte_at within its credit, at most `cap`
// bytes of each, and lists any folder as `listing` (one file).
struct FilesPeer {
  struct Running {
    link::files::ClaimedFetch claimed;
    std::uint64_t position = 0;
    std::uint64_t until = 0;
    std::uint64_t size = 0;
  };
  std::map<std::uint32_t, Running> running;
  std::size_t seen = 0;
  std::uint64_t cap = ~std::uint64_t{0};
  std::uint64_t sent_bytes = 0;
  link::files::Entries listing{
      {.path = {"a.jpg"}, .kind = proto::FileKind::File, .size = 12, .mtime = {}, .target = {}}};

  void pump(link::files::Files& files, const std::vector<FileMsg>& sent) {
    for (; seen < sent.size(); ++seen) {
      const FileMsg& msg = sent[seen];
      if (const auto* f = std::get_if<FileMsg::Fetch>(&msg.value)) {
        auto claimed = files.claim_fetch(f->fetch);
        ASSERT_TRUE(claimed);
        running.insert_or_assign(f->fetch, Running{std::move(*claimed), f->offset, f->until, f->size});
      } else if (const auto* c = std::get_if<FileMsg::Credit>(&msg.value)) {
        if (auto it = running.find(c->fetch); it != running.end()) it->second.until = std::max(it->second.until, c->until);
      } else if (const auto* c = std::get_if<FileMsg::Cancel>(&msg.value)) {
        running.erase(c->fetch);
      } else if (const auto* l = std::get_if<FileMsg::List>(&msg.value)) {
        files.handle_msg(FileMsg{FileMsg::Listing{l->req, listing, std::nullopt, std::nullopt}});
      }
    }
    for (auto& [id, r] : running) {
      const std::uint64_t end = std::min({r.until, r.size, cap});
      while (r.position < end) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - r.position, 262'144));
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = byte_at(r.position + i);
        if (r.claimed.queue.try_send(link::files::RangeMsg{std::move(data)}) != base::TrySend::sent) break;
        r.position += n;
        sent_bytes += n;
      }
    }
  }
};

}  // namespace quillet::service::testing
