/*
 * Reads and rewrites config.toml so that hand-written text survives the program's changes. A
 * change runs read, parse, modify, render and write under the store's mutex, and a failure before
 * the write leaves the file as it was. The last good text stays in memory: if the file has
 * vanished, the next change starts from the template plus what can be carried over from that text.
 * The mutex orders only users of the same store; against other processes there is just the rename
 * that puts a whole file in place. The free functions do the file work and the TOML edits and hold
 * no store state.
 */
#include "quillet/app/config/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/text.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/utf8.hpp"

namespace quillet::config {
namespace fs = std::filesystem;
using base::Error;

namespace {

const base::log::Target kLog{kLogTarget};

// config.toml is a small hand-edited file; anything this large is not one.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// Owns one descriptor. Copying is forbidden because two owners would close the same number twice,
// and by then it may belong to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error a late write may surface here.
  [[nodiscard]] int close() {
    const int rc = ::close(fd_);
    // Set even when close fails: Linux has released the descriptor by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so what was taken is cut off and the loop goes on with
    // the rest. An interrupted call took nothing and is repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Splits the text before the first table at its first empty line: the head
// keeps the opening paragraph with its line break, the rest follows.
std::pair<std::string, std::string> split_at_first_empty_line(const std::string& p) {
  // "# a\n\n# b\n" splits into "# a\n" and "\n# b\n": the empty line goes to the second part.
  // Without an empty line the whole text is the head.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\n') continue;
    const bool lf = i + 1 < p.size() && p[i + 1] == '\n';
    const bool crlf = i + 2 < p.size() && p[i + 1] == '\r' && p[i + 2] == '\n';
    if (lf || crlf) return {p.substr(0, i + 1), p.substr(i + 1)};
  }
  return {p, {}};
}

std::string strip_leading_line_breaks(std::string s) {
  std::size_t i = 0;
  while (true) {
    // At the end of the string compare sees an empty piece, which matches neither form, so a text
    // of nothing but line breaks ends the loop and gives an empty result.
    if (s.compare(i, 1, "\n") == 0) {
      i += 1;
    } else if (s.compare(i, 2, "\r\n") == 0) {
      i += 2;
    } else {
      break;
    }
  }
  return s.substr(i);
}

bool has_top_level_value(const toml::Node& root) {
  for (const auto& m : root.table) {
    // Inline tables and ordinary arrays count as values, since they are written as key = value.
    if (!m.value.is_standard_table() && !m.value.is_array_of_tables()) return true;
  }
  return false;
}

// Whether `key` is written as a plain `key = value` line of the top level.
bool is_top_level_key_value(const toml::Document& doc, std::string_view key) {
  const std::size_t end = doc.first_header();
  for (std::size_t i = 0; i < end; ++i) {
    const auto& e = doc.entries()[i];
    // Entries before the first header belong to the top level. A dotted key such as a.b has two
    // parts and doesn't count as a.
    if (e.key.parts.size() == 1 && e.key.parts[0].name == key) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> program_config_path() {
  std::error_code ec;
  // The link leads to the running executable, so the file is looked for next to the program
  // whatever the working directory is. Without a path the store reports success and writes
  // nothing.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "config.toml";
}

Store::Store(std::optional<fs::path> path, std::function<UiLanguage()> language)
    : path_(std::move(path)), language_(std::move(language)) {}

Result<> Store::update(const Modify& modify) {
  // No path and a store that has stepped aside both count as success, so callers can't tell from
  // the result that nothing was written.
  if (!path_) return {};
  std::lock_guard lock(mutex_);
  if (stepped_aside_) return {};
  return update_locked(modify);
}

// The caller must hold mutex_.
Result<> Store::update_locked(const Modify& modify) {
  // Read again for every change, so edits made by hand or by another process since the last write
  // are kept.
  auto text = QUILLET_TRY(read_text(*path_));
  toml::Document doc;
  if (!text) {
    doc = QUILLET_TRY(rebuild_document(last_good_, language_()));
  } else {
    auto parsed = toml::Document::parse(*text);
    if (!parsed) return std::unexpected(invalid_toml_error(*path_, parsed.error()));
    doc = std::move(*parsed);
  }
  // A callback that fails ends the change here, with the file and last_good_ untouched.
  QUILLET_TRY(modify(doc));
  std::string out = doc.render();
  QUILLET_TRY(writer_ ? writer_(*path_, out) : write_atomically(*path_, out));
  // Replaced only after the write succeeded, so a failed change can't become the text a later
  // rebuild starts from.
  last_good_ = std::move(out);
  return {};
}

void Store::step_aside() {
  // Waits for a change in progress; those that come later do nothing.
  std::lock_guard lock(mutex_);
  stepped_aside_ = true;
}

Result<> Store::ensure_file() {
  if (!path_) return {};
  remove_stale_temporaries(*path_);
  // Temporary files are made beside the file a link points to, so that folder is swept as well as
  // the link's own.
  if (const fs::path target = resolve_links(*path_); target != *path_) remove_stale_temporaries(target);
  auto text = QUILLET_TRY(read_text(*path_));
  if (text) {
    // An invalid file is left for the user to repair; writes refuse it.
    if (toml::Document::parse(*text)) {
      // The lock covers just the assignment, because update below takes it itself.
      std::lock_guard lock(mutex_);
      last_good_ = std::move(*text);
    }
    return {};
  }
  // An empty change is enough: update_locked finds no file, builds the document from the template
  // and writes it.
  QUILLET_TRY(update([](toml::Document&) -> Result<> { return {}; }));
  QLOG_INFO(kLog, "created {}", path_->string());
  return {};
}

// Takes the file's present text as the one to rebuild from, provided it can be read and parsed;
// otherwise the earlier text stays. The store must have a path.
bool Store::adopt_current_text() {
  std::lock_guard lock(mutex_);
  auto text = read_text(*path_);
  if (!text || !*text || !toml::Document::parse(**text)) return false;
  last_good_ = std::move(**text);
  return true;
}

Result<bool> Store::recreate_if_missing() {
  std::lock_guard lock(mutex_);
  if (stepped_aside_) return false;
  // A missing file is rebuilt from last_good_, an existing one is written back with its own
  // content. True means that this write went through. The locked form is called because the mutex
  // is already held.
  QUILLET_TRY(update_locked([](toml::Document&) -> Result<> { return {}; }));
  return true;
}

void Store::write_through(Writer writer) {
  std::lock_guard lock(mutex_);
  // An empty Writer brings write_atomically back.
  writer_ = std::move(writer);
}

std::optional<std::string> Store::last_good_text() const {
  std::lock_guard lock(mutex_);
  return last_good_;
}

Store& store() {
  static Store s(program_config_path());
  return s;
}

std::optional<fs::path> path() { return store().path(); }
Result<> update(const Modify& modify) { return store().update(modify); }
void step_aside() { store().step_aside(); }

// Has three outcomes: an error, an empty optional when there is no such file, and the text. An
// empty file gives an empty text, which isn't the same as a missing one.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(Error::os(errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
  // Opening a directory for reading succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));
  // Refuses a large file before reading it. The check in the loop is still needed, as the file may
  // grow meanwhile and special files report a size of 0.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return base::fail("the file is larger than {} MiB", kMaxFileSize / (1024 * 1024));
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileSize) {
      return base::fail("the file is larger than {} MiB", kMaxFileSize / (1024 * 1024));
    }
  }
  if (!base::is_valid_utf8(text)) return base::fail("the file isn't valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

fs::path resolve_links(const fs::path& path) {
  // As many links as the kernel follows in one path.
  constexpr int kMaxLinks = 40;
  fs::path p = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    // Something that doesn't exist is no link either, so a dangling link resolves to its missing
    // target and a write creates the file there.
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    // A relative target counts from the link's folder: /a/config.toml linked to ../d/c.toml
    // becomes /a/../d/c.toml.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

void remove_stale_temporaries(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // In config.toml.4120.7.tmp the prefix is "config.toml." and the middle is "4120.7".
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // <pid>.<n> between the two, digits only.
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    // For config.toml.tmp the prefix and the suffix share a dot, so the length above wraps around
    // and substr cuts it to what is there. The middle is then "tmp", which has no dot and is
    // skipped.
    const auto dot = middle.find('.');
    const auto digits = [](std::string_view s) {
      // Ten digits at most keep stol in range where long has 64 bits.
      return !s.empty() && s.size() <= 10 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos || !digits(middle.substr(0, dot)) || !digits(middle.substr(dot + 1))) continue;
    const long pid = std::stol(std::string(middle.substr(0, dot)));
    // kill takes 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    // Signal 0 only asks whether the process exists. Just ESRCH says it doesn't; a refusal for
    // lack of permission means it is alive, and the file stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
    if (std::error_code rm; fs::remove(entry.path(), rm)) QLOG_DEBUG(kLog, "removed {}", entry.path().string());
  }
}

Result<> write_atomically(const fs::path& link_or_file, std::string_view text) {
  // A config.toml that links elsewhere (into a dotfiles folder, say) stays a
  // link: the new text replaces the file it points to now.
  const fs::path path = resolve_links(link_or_file);
  std::error_code ec;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::os(ec.value()));

  // Each write gets a temporary file of its own: the desktop application and
  // the host process write the same config.toml, and a shared name would let
  // one of them rename the other's half-written file into place.
  static std::atomic<unsigned> sequence{0};
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    // In the same folder as the target, because rename can't cross file systems.
    tmp = dir / fmt::format("{}.{}.{}.tmp", path.filename().string(), ::getpid(), sequence++);
    // O_EXCL makes an existing name fail with EEXIST instead of opening it; the next round tries
    // the next number, up to 100 times.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) return std::unexpected(Error::os(errno));
  }
  if (raw < 0) return std::unexpected(Error::os(EEXIST));
  Fd fd(raw);
  // The error number comes in as an argument because unlink may change errno.
  auto discard = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::os(err));
  };
  // The replacement keeps the permissions the user gave the file.
  struct stat st {};
  // The mask drops the file type bits. For a new file stat fails, and 0644 less the umask stands.
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return discard(errno);
  if (auto r = write_all(fd.get(), text); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The data must be on disk before the rename, or a crash could leave the new name on a file
  // without its content.
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (fd.close() != 0) return discard(errno);
  // Readers see either the old file or the complete new one; until this succeeds the old one
  // hasn't been touched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(errno);
  // Make the rename itself durable; the file is in place either way.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

Error invalid_toml_error(const fs::path& path, const Error& parse_error) {
  auto msg = fmt::format("{} isn't valid TOML, leaving it alone: {}", path.string(), parse_error.message());
  // Passes the typed parse failure on under the new message, so callers can still get at its
  // details.
  if (const auto* f = parse_error.find<toml::ParseFailure>()) return Error::typed(*f, std::move(msg));
  return Error(std::move(msg));
}

Result<> set_with_comment(toml::Document& doc, std::string_view key, toml::Value value, std::string_view block) {
  // An existing key gets only a new value; its comments stay, and the block isn't added again.
  if (is_top_level_key_value(doc, key)) return doc.set({}, key, std::move(value));
  // The key is there in another form, as a table for example, and has to go before it can be a
  // plain value.
  if (doc.root().find(key) != nullptr) doc.remove({std::string(key)});

  const std::string& nl = doc.newline();
  const std::string b = with_newlines(block, nl);
  std::string prefix;
  if (has_top_level_value(doc.root())) {
    prefix = nl + b;
  } else if (const std::size_t first = doc.first_header(); first < doc.entries().size()) {
    // Keep the file's opening paragraph at the top, above the new key.
    auto [head, rest] = split_at_first_empty_line(doc.prefix_of(first));
    // For "# a\n\n# b\n" above [host], the new key takes "# a\n", an empty line and its own block.
    prefix = head + nl + b;
    // The header keeps "# b\n" behind exactly one empty line, however many there were.
    doc.prefix_of(first) = nl + strip_leading_line_breaks(std::move(rest));
  } else {
    // Only comments: they stay above the new key.
    std::string& trailing = doc.trailing();
    // An unfinished last comment line would otherwise swallow the line break meant as the empty
    // line.
    if (!trailing.empty() && !trailing.ends_with('\n')) trailing += nl;
    prefix = trailing + nl + b;
    // The text has moved into the key's prefix and would appear twice if it stayed here.
    trailing.clear();
  }
  return doc.set({}, key, std::move(value), prefix);
}

Result<> set_server_trust(toml::Document& doc, std::string_view server, const Fingerprint& fp,
                          UiLanguage language) {
  const toml::Node* existing = doc.root().find("server_trust");
  // Only a table that is new to the file gets the explaining block. An entry in another form, such
  // as an inline table, is replaced by a plain header without it.
  if (existing == nullptr) {
    QUILLET_TRY(doc.append_table("server_trust", doc.newline() + with_newlines(blocks::server_trust(language),
                                                                                doc.newline())));
  } else if (!existing->is_standard_table()) {
    doc.remove({"server_trust"});
    QUILLET_TRY(doc.append_table("server_trust", doc.newline()));
  }
  QUILLET_TRY(doc.set({"server_trust"}, "server", toml::Value::of_string(server)));
  return doc.set({"server_trust"}, "fp", toml::Value::of_string(fingerprint_hex(fp)));
}

// The template is the base, and only values from the earlier text that pass a check are laid over
// it. Keys not named below, server and privacy_mode among them, start again from the template.
// Without an earlier text, or with one that doesn't parse, the result is the template alone.
Result<toml::Document> rebuild_document(const std::optional<std::string>& earlier, UiLanguage language) {
  const std::string text = blocks::template_text(language, kBuiltinRelay, kBuiltinFingerprint);
  auto doc = QUILLET_TRY(toml::Document::parse(text), "the configuration template");
  if (!earlier) return doc;
  auto old_doc = toml::Document::parse(*earlier);
  if (!old_doc) return doc;
  const toml::Node& old = old_doc->root();

  // The block comes as a function, so its text is made only for a key that is really carried over.
  auto carry_bool = [&](std::string_view key, std::string (*block)(UiLanguage)) -> Result<> {
    const toml::Node* n = old.find(key);
    if (n == nullptr || !n->as_bool()) return {};
    return set_with_comment(doc, key, toml::Value::of_bool(*n->as_bool()), block(language));
  };
  auto carry_choice = [&](std::string_view key, std::initializer_list<std::string_view> allowed,
                          std::string (*block)(UiLanguage)) -> Result<> {
    const toml::Node* n = old.find(key);
    if (n == nullptr || n->as_string() == nullptr) return {};
    const std::string_view v = trim_unicode(*n->as_string());
    for (std::string_view a : allowed) {
      // Writes the listed spelling, so " en " becomes "en"; a value not on the list is dropped and
      // the template's state stays.
      if (v == a) return set_with_comment(doc, key, toml::Value::of_string(a), block(language));
    }
    return {};
  };

  QUILLET_TRY(carry_bool("autostart", &blocks::autostart));
  QUILLET_TRY(carry_choice("language", {"zh", "en"}, &blocks::language));
  QUILLET_TRY(carry_bool("lock_on_end", &blocks::lock_on_end));
  QUILLET_TRY(carry_bool("prevent_sleep", &blocks::prevent_sleep));
  QUILLET_TRY(carry_bool("pause_awdl", &blocks::pause_awdl));
  QUILLET_TRY(carry_choice("update_channel", {"stable", "prerelease"}, &blocks::update_channel));
  QUILLET_TRY(carry_bool("check_updates", &blocks::check_updates));

  if (const toml::Node* code = old.find("code"); code != nullptr && code->is_table()) {
    QUILLET_TRY(doc.copy_pairs_from(*old_doc, "code"));
  }
  if (const toml::Node* trust = old.find("server_trust"); trust != nullptr && trust->is_table()) {
    const toml::Node* server = trust->find("server");
    const toml::Node* fp = trust->find("fp");
    if (server != nullptr && server->as_string() != nullptr && fp != nullptr && fp->as_string() != nullptr) {
      // The outer result says whether the text could be parsed, the inner one whether it held a
      // fingerprint. Unless both hold, the whole trust entry is left out rather than half of it
      // kept.
      if (auto parsed = parse_server_fingerprint(*fp->as_string()); parsed && *parsed) {
        QUILLET_TRY(set_server_trust(doc, *server->as_string(), **parsed, language));
      }
    }
  }
  for (std::string_view name : {"host", "controller"}) {
    // Stricter than for code above: an inline table under these names isn't carried over.
    if (const toml::Node* t = old.find(name); t != nullptr && t->is_standard_table()) {
      QUILLET_TRY(doc.copy_from(*old_doc, name));
    }
  }
  for (std::string_view name : {"paired", "device"}) {
    // Only the [[name]] form is copied; a single table or an inline array under these names is
    // left behind.
    if (const toml::Node* a = old.find(name); a != nullptr && a->is_array_of_tables()) {
      QUILLET_TRY(doc.copy_from(*old_doc, name));
    }
  }
  return doc;
}

}  // namespace quillet::config
