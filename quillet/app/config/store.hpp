// config.toml's write path: every change of the process is one locked
// read-modify-write of the whole document, so the user's comments, layout and
// unknown keys survive; a deleted file is rebuilt from the last good text; an
// invalid file is never overwritten.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/app/config/fingerprint.hpp"
#include "quillet/app/config/ui_language.hpp"
#include "quillet/base/error.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::config {

using base::Result;
using Modify = std::function<Result<>(toml::Document&)>;

// The store's log target.
inline constexpr std::string_view kLogTarget = "quillet_lib::config";

// config.toml beside the running program file, or nothing when the
// program's own path can't be found.
[[nodiscard]] std::optional<std::filesystem::path> program_config_path();

// The state one process keeps about its config.toml. The process has one
// (`store()`); tests make their own around a file of their choosing.
class Store {
 public:
  explicit Store(std::optional<std::filesystem::path> path,
                 std::function<UiLanguage()> language = [] { return resolve_ui_language(); });

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }
  [[nodiscard]] UiLanguage language() const { return language_(); }

  // Reads the file, runs `modify` on its document and writes the result.
  // Without a path, or once stepped aside, does nothing and succeeds. A
  // missing file is rebuilt from the last good text first.
  [[nodiscard]] Result<> update(const Modify& modify);
  // From now on nothing in this process reads or writes the file.
  void step_aside();
  [[nodiscard]] bool stepped_aside() const { return stepped_aside_.load(); }

  // Start-up: removes temporary files that ended processes left, then adopts
  // an existing valid file as the last good text, or creates the file from
  // the template.
  [[nodiscard]] Result<> ensure_file();

  // For the guard: under the lock, adopts the file's text when it reads and
  // is valid; or, when it is missing, recreates it. Returns whether the file
  // was recreated (logged by the caller), or the recreation's error.
  [[nodiscard]] bool adopt_current_text();
  [[nodiscard]] Result<bool> recreate_if_missing();

  [[nodiscard]] std::optional<std::string> last_good_text() const;

  // From now on the whole new text goes to `writer` in place of the atomic
  // write: a host of the service has its writes made by the service.
  using Writer = std::function<Result<>(const std::filesystem::path&, std::string_view)>;
  void write_through(Writer writer);

 private:
  [[nodiscard]] Result<> update_locked(const Modify& modify);

  const std::optional<std::filesystem::path> path_;
  const std::function<UiLanguage()> language_;
  mutable std::mutex mutex_;              // the config lock
  std::optional<std::string> last_good_;  // guarded by mutex_
  Writer writer_;                         // guarded by mutex_; none: write_atomically
  std::atomic<bool> stepped_aside_{false};  // set under mutex_, read anywhere
};

// The process's store, at `program_config_path()`.
[[nodiscard]] Store& store();
[[nodiscard]] std::optional<std::filesystem::path> path();
[[nodiscard]] Result<> update(const Modify& modify);
void step_aside();

// Reads a whole file as UTF-8 text; nothing when it doesn't exist.
[[nodiscard]] Result<std::optional<std::string>> read_text(const std::filesystem::path& path);
// Replaces `path` with `text` so that no reader ever sees half a file: a
// temporary file of this write's own ("<name>.<pid>.<n>.tmp") beside it,
// flushed, then renamed over. When `path` is a symbolic link, the file it
// points to (resolved at each write) is replaced and the link stays.
[[nodiscard]] Result<> write_atomically(const std::filesystem::path& path, std::string_view text);
// `path` with its symbolic links followed; a missing target ends the chain.
[[nodiscard]] std::filesystem::path resolve_links(const std::filesystem::path& path);
// Removes the temporary files that writers of `path` left behind when their
// process ended mid-write; those of a running process stay.
void remove_stale_temporaries(const std::filesystem::path& path);

// "<path> isn't valid TOML, leaving it alone: <parse error>".
[[nodiscard]] base::Error invalid_toml_error(const std::filesystem::path& path, const base::Error& parse_error);

// Sets a top-level key. An existing key keeps its place and the comment
// above it; a new one goes after the other top-level keys with an empty line
// and `block` above it (when the file has no top-level key yet, below the
// file's opening comment paragraph).
[[nodiscard]] Result<> set_with_comment(toml::Document& doc, std::string_view key, toml::Value value,
                                        std::string_view block);

// The document that replaces a deleted config.toml: the template, with what
// the program maintains carried over from the earlier text.
[[nodiscard]] Result<toml::Document> rebuild_document(const std::optional<std::string>& earlier, UiLanguage language);

// Writes [server_trust] with `server` and the fingerprint in lower-case hex.
[[nodiscard]] Result<> set_server_trust(toml::Document& doc, std::string_view server, const Fingerprint& fp,
                                        UiLanguage language);

}  // namespace quillet::config
