// The local clipboard as the platform layer offers it: a change counter that
// never waits, and blocking reads and writes of text and copied files. Each
// blocking call has a bound of its own (the owner of the clipboard may be
// slow or hung), so callers run them on the files pool, never on a session's
// task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::clipboard {

// The longest text that crosses between the two sides, in UTF-8 bytes.
inline constexpr std::size_t kClipboardTextLimit = 1'048'576;

// The private target that marks the peer's files placed by this program.
inline constexpr char kPrivateTarget[] = "Quillet Remote Files";

// Typed payload of an error that only says the clipboard holds nothing of
// the asked kind: no owner, or the owner refused the form.
struct ContentNotAvailable {};

class ClipboardFacility {
 public:
  virtual ~ClipboardFacility() = default;

  // Raised on every change of the clipboard's owner, our own writes
  // included. Never waits.
  [[nodiscard]] virtual std::uint32_t sequence() = 0;

  // The clipboard's text in UTF-8; empty when what it holds isn't usable
  // text (not UTF-8, or longer than kClipboardTextLimit). Nothing to read is
  // an error carrying ContentNotAvailable.
  [[nodiscard]] virtual base::Result<std::string> read_text() = 0;
  // The absolute local paths of copied files, in clipboard order; none when
  // no files are copied.
  [[nodiscard]] virtual base::Result<std::optional<std::vector<std::string>>> read_copied_paths() = 0;
  // Whether the clipboard holds kPrivateTarget.
  [[nodiscard]] virtual base::Result<bool> has_private_target() = 0;

  // Takes the clipboard with the text.
  [[nodiscard]] virtual base::Result<void> write_text(std::string text) = 0;
  // Takes the clipboard with a list of files, marked as ours when asked.
  [[nodiscard]] virtual base::Result<void> offer_file_list(std::vector<std::string> paths, bool private_marker) = 0;
  // Gives up the clipboard when nobody changed it since `sequence`.
  virtual void release_if_unchanged(std::uint32_t sequence) = 0;
};

}  // namespace quillet::clipboard
