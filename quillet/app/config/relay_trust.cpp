/*
 * Turns the server_fp setting into the pin used for the relay connection, and backs trust on first
 * use with two places: a pin store in memory and the [server_trust] table. ConfigPinStore forwards
 * its two virtual calls to the load and save functions here. Lookups prefer the file and refresh
 * the memory from it; saves go to memory first, so a failed write still leaves an answer.
 */
#include "quillet/app/config/relay_trust.hpp"

#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/text.hpp"
#include "quillet/base/log.hpp"

namespace quillet::config {
namespace {

const base::log::Target kLog{kLogTarget};

// [server_trust] of the file when it names `server`.
std::optional<Fingerprint> file_trust(const Store& store, std::string_view server) {
  if (!store.path()) return std::nullopt;
  auto text = read_text(*store.path());
  // Two layers: the outer one fails when reading fails, the inner one is empty when there is no
  // text to parse.
  if (!text || !*text) return std::nullopt;
  auto doc = toml::Document::parse(**text);
  if (!doc) return std::nullopt;
  const toml::Node* trust = doc->root().find("server_trust");
  if (trust == nullptr || !trust->is_table()) return std::nullopt;
  const toml::Node* s = trust->find("server");
  const toml::Node* fp = trust->find("fp");
  // Only the stored name is trimmed; the caller's name is compared as it comes.
  if (s == nullptr || s->as_string() == nullptr || trim_unicode(*s->as_string()) != server) return std::nullopt;
  if (fp == nullptr || fp->as_string() == nullptr) return std::nullopt;
  auto parsed = parse_server_fingerprint(*fp->as_string());
  // A text can parse without an error and still hold no fingerprint, as an empty one does; that is
  // no trust entry either.
  if (!parsed || !*parsed) return std::nullopt;
  return **parsed;
}

}  // namespace

std::optional<Fingerprint> ConfigPinStore::trusted(std::string_view server) {
  return load_server_trust(*this, server);
}

void ConfigPinStore::remember(std::string_view server, const Fingerprint& fp) {
  save_server_trust(*this, server, fp);
}

std::optional<Fingerprint> load_server_trust(ConfigPinStore& store, std::string_view server) {
  if (auto fp = file_trust(store.store(), server)) {
    // Copying the pin into memory lets a later lookup answer even if the file has become
    // unreadable by then.
    store.memory().remember(server, *fp);
    return fp;
  }
  return store.memory().trusted(server);
}

void save_server_trust(ConfigPinStore& store, std::string_view server, const Fingerprint& fp) {
  store.memory().remember(server, fp);
  Store& s = store.store();
  const UiLanguage language = s.language();
  auto written = s.update([&](toml::Document& doc) { return set_server_trust(doc, server, fp, language); });
  if (!written) {
    QLOG_INFO(kLog, "can't save the server certificate fingerprint ({:#}), keeping it in memory", written.error());
  }
}

ServerPin pin_from_setting(std::string_view server_fp, Store& store) {
  auto parsed = parse_server_fingerprint(server_fp);
  if (!parsed) {
    QLOG_ERROR(kLog, "config.toml: invalid server_fp ({:#}), refusing to connect", parsed.error());
    return link::relay::FixedPin{Fingerprint{}};
  }
  if (*parsed) return link::relay::FixedPin{**parsed};
  // The pin store keeps a reference to the given Store, which therefore has to outlive the
  // returned pin.
  return link::relay::TrustOnFirstUse{std::make_shared<ConfigPinStore>(store)};
}

RelayConfig server_pin(const Settings& settings, std::string host_name, std::string os, Store& store) {
  return RelayConfig{settings.server, std::move(host_name), std::move(os), pin_from_setting(settings.server_fp, store)};
}

RelayConfig server_pin(std::string host_name, std::string os) {
  return server_pin(settings(), std::move(host_name), std::move(os), store());
}

}  // namespace quillet::config
