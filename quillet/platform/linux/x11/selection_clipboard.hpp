// The X11 CLIPBOARD selection as the program's clipboard: its own X
// connection, served by one thread ("quillet-x-clip") that owns it.
//
// The thread reads other clients' content and serves ours through the same
// event loop. Each read is a small state machine fed by the thread's events
// (conversion asked → property read → INCR chunks), so a slow or hung owner
// holds up only the read waiting for it: 30 s for an owner's answer, 10 s
// for each INCR chunk, and nothing kept past 1 MiB whatever size an owner
// claims. Our own content answers TARGETS and TIMESTAMP and goes out by
// INCR when it is large. PRIMARY is left alone.
//
// The change counter follows XFixes' notices of CLIPBOARD's owner, our own
// writes included. A lost or missing X server is tried again at the next
// operation, with one warning per loss; without a display the counter never
// moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/clipboard/clipboard_facility.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::platform::x11 {

struct SelectionBounds {
  base::Duration answer = std::chrono::seconds(30);  // for the owner's first answer
  base::Duration chunk = std::chrono::seconds(10);   // for each INCR chunk, both ways
  std::size_t limit = clipboard::kClipboardTextLimit;
  // Replies longer than this go out by INCR.
  std::size_t incr_chunk = 256 * 1024;
};

class SelectionClipboard final : public clipboard::ClipboardFacility {
 public:
  // The process's, on $DISPLAY, made on first use.
  [[nodiscard]] static std::shared_ptr<SelectionClipboard> process();
  // One on the display `name` (":N"; empty for $DISPLAY).
  explicit SelectionClipboard(std::string name, SelectionBounds bounds = {});
  ~SelectionClipboard() override;
  SelectionClipboard(const SelectionClipboard&) = delete;
  SelectionClipboard& operator=(const SelectionClipboard&) = delete;

  std::uint32_t sequence() override;
  base::Result<std::string> read_text() override;
  base::Result<std::optional<std::vector<std::string>>> read_copied_paths() override;
  base::Result<bool> has_private_target() override;
  base::Result<void> write_text(std::string text) override;
  base::Result<void> offer_file_list(std::vector<std::string> paths, bool private_marker) override;
  void release_if_unchanged(std::uint32_t sequence) override;

  // The bytes of one target as the owner gives them; none when it refuses.
  struct Converted {
    std::string type;
    std::string bytes;
  };
  [[nodiscard]] base::Result<std::optional<Converted>> convert(std::string_view target);

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace quillet::platform::x11
