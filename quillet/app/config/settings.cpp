/*
 * Turns the text of config.toml into one Settings value and sends single changes back to the file.
 * Reading starts from a value full of defaults and overwrites a member only where the text holds
 * something usable, so a bad value costs only itself, while a text that doesn't parse costs them
 * all. The savers take the other direction through Store::update, which reads the file afresh for
 * each change, so they never write out a whole Settings.
 */
#include "quillet/app/config/settings.hpp"

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/text.hpp"
#include "quillet/base/log.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::config {
namespace fs = std::filesystem;

namespace {

const base::log::Target kLog{kLogTarget};

// Missing and not a boolean both give nullopt, which callers turn into the default with value_or.
// For example, autostart = "no" is a string, so autostart stays true.
std::optional<bool> boolean(const toml::Node& root, std::string_view key) {
  const toml::Node* n = root.find(key);
  return n != nullptr ? n->as_bool() : std::nullopt;
}

// The pointer leads into the document and is good only as long as that lives. Null stands for a
// missing key and for a value of another type.
const std::string* string(const toml::Node& root, std::string_view key) {
  const toml::Node* n = root.find(key);
  return n != nullptr ? n->as_string() : nullptr;
}

}  // namespace

Settings settings_from_text(std::string_view text, const fs::path& path) {
  Settings s;
  auto doc = toml::Document::parse(text);
  if (!doc) {
    QLOG_ERROR(kLog, "{}: {:#}; using the defaults", path.string(), doc.error());
    return s;
  }
  const toml::Node& root = doc->root();
  if (const std::string* v = string(root, "server")) {
    // A blank server keeps the built-in one.
    if (const auto t = trim_unicode(*v); !t.empty()) s.server = std::string(t);
  }
  // Taken as it stands: an empty string replaces the built-in fingerprint, which a missing key
  // doesn't.
  if (const std::string* v = string(root, "server_fp")) s.server_fp = *v;
  if (const toml::Node* code = root.find("code"); code != nullptr && code->is_table()) {
    const toml::Node* c = code->find("code");
    const toml::Node* secret = code->find("secret");
    // Both halves are needed, or neither is used. The test is for an integer being there, so a
    // code of 0 passes.
    if (c != nullptr && c->as_integer() && secret != nullptr && secret->as_string() != nullptr) {
      s.code = SavedCodeEntry{*c->as_integer(), *secret->as_string()};
    }
  }
  s.autostart = boolean(root, "autostart").value_or(s.autostart);
  s.privacy_mode = boolean(root, "privacy_mode").value_or(s.privacy_mode);
  s.lock_on_end = boolean(root, "lock_on_end").value_or(s.lock_on_end);
  s.prevent_sleep = boolean(root, "prevent_sleep").value_or(s.prevent_sleep);
  s.pause_awdl = boolean(root, "pause_awdl").value_or(s.pause_awdl);
  if (const std::string* v = string(root, "update_channel")) {
    const auto t = trim_unicode(*v);
    // Compared after trimming, but with case: "Stable" gets the warning and the default. A value
    // that isn't a string never gets here and is passed over silently.
    if (t == "prerelease") {
      s.update_channel = UpdateChannel::Prerelease;
    } else if (t != "stable") {
      QLOG_WARN(kLog, "config.toml: unknown update_channel {}, using the stable channel", debug_string(*v));
    }
  }
  s.check_updates = boolean(root, "check_updates").value_or(s.check_updates);
  // A blank value becomes empty here and doesn't fall back to the built-in list.
  if (const std::string* v = string(root, "update_feed")) s.update_feed = std::string(trim_unicode(*v));
  if (const std::string* v = string(root, "language")) {
    const auto t = trim_unicode(*v);
    if (t == "zh") {
      s.language = UiLanguage::Zh;
    } else if (t == "en") {
      s.language = UiLanguage::En;
    } else {
      QLOG_WARN(kLog, "config.toml: unknown language {}, following the system language", debug_string(*v));
    }
  }
  // Looked up as a node so that a value of the wrong type, such as the integer 123456, also gets
  // the warning.
  if (const toml::Node* v = root.find("fixed_pairing_code")) {
    // A pairing code is a secret: the warning never shows the value.
    auto digits = v->as_string() != nullptr ? proto::strip_code_separators(*v->as_string()) : std::nullopt;
    // Six characters must remain once the separators are gone.
    if (digits && digits->size() == 6) {
      s.fixed_pairing_code = std::move(*digits);
    } else {
      QLOG_WARN(kLog, "config.toml: invalid fixed_pairing_code, using the built-in one");
    }
  }
  return s;
}

Settings load_settings(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = read_text(*path);
  // An error here is a file that exists but can't be used; a missing one is the empty optional
  // below and isn't logged.
  if (!text) {
    QLOG_ERROR(kLog, "can't read {}: {}; using the defaults", path->string(), text.error());
    return {};
  }
  if (!*text) return {};
  return settings_from_text(**text, *path);
}

const Settings& settings() {
  // Built once, by whichever thread asks first; the others wait for it.
  static const Settings s = load_settings(store().path());
  return s;
}

base::Result<> save_language(Store& store, UiLanguage language) {
  // This is the language of the comment block above the key. The value written comes from the
  // argument, and the two can differ.
  const auto lang = store.language();
  return store.update([&](toml::Document& doc) {
    return set_with_comment(doc, "language", toml::Value::of_string(language == UiLanguage::Zh ? "zh" : "en"),
                            blocks::language(lang));
  });
}

base::Result<> save_update_settings(Store& store, UpdateChannel channel, bool check_updates) {
  const auto lang = store.language();
  return store.update([&](toml::Document& doc) -> base::Result<> {
    // Both keys change in one update: if either can't be set, the callback fails before anything
    // is written, so the file never gets just one of them.
    QUILLET_TRY(set_with_comment(
        doc, "update_channel",
        toml::Value::of_string(channel == UpdateChannel::Prerelease ? "prerelease" : "stable"),
        blocks::update_channel(lang)));
    return set_with_comment(doc, "check_updates", toml::Value::of_bool(check_updates), blocks::check_updates(lang));
  });
}

base::Result<> save_autostart(Store& store, bool on) {
  const auto lang = store.language();
  return store.update([&](toml::Document& doc) {
    return set_with_comment(doc, "autostart", toml::Value::of_bool(on), blocks::autostart(lang));
  });
}

base::Result<> save_language(UiLanguage language) { return save_language(store(), language); }
base::Result<> save_update_settings(UpdateChannel channel, bool check_updates) {
  return save_update_settings(store(), channel, check_updates);
}
base::Result<> save_autostart(bool on) { return save_autostart(store(), on); }

}  // namespace quillet::config
