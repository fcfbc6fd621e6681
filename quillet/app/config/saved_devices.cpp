/*
 * Moves the console's device list between memory and the [[device]] tables of config.toml. Loading
 * parses the tables, opens each code for this account, drops what it can't open and normalises the
 * rest with device_list. Saving takes two steps: prepare_saved normalises and protects the
 * console's list and appends the stored entries this account can't open, then save_devices writes
 * the result as it stands. Calling save_devices with a bare console list would write plain codes
 * and lose the other accounts' entries. Parsing is lenient: a bad code drops the device, a bad
 * optional field just that field.
 */
#include "quillet/app/config/saved_devices.hpp"

#include <algorithm>
#include <set>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/text.hpp"
#include "quillet/app/config/toml_datetime.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/secret.hpp"

namespace quillet::config {
namespace {

const base::log::Target kLog{kLogTarget};

using toml::Value;

ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Trims before cutting, so leading blanks don't use up the 200 characters.
std::string trimmed_cut(std::string_view s) { return std::string(first_chars(trim_unicode(s), kMaxDeviceText)); }

// The comparison is case-sensitive: " game " gives "game", while "Game" gives nothing.
std::optional<std::string> mouse_form(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t == "desktop" || t == "game") return std::string(t);
  return std::nullopt;
}

bool is_datetime_node(const toml::Node& n) {
  return n.type == toml::Type::offset_datetime || n.type == toml::Type::local_datetime ||
         n.type == toml::Type::local_date || n.type == toml::Type::local_time;
}

// Both bounds are inclusive. A missing node and one that isn't an integer give nothing, just like
// a value out of range.
std::optional<std::int64_t> integer_in(const toml::Node* n, std::int64_t lo, std::int64_t hi) {
  if (n == nullptr || !n->as_integer() || *n->as_integer() < lo || *n->as_integer() > hi) return std::nullopt;
  return *n->as_integer();
}

// Touches A to Z only, so the result doesn't depend on the locale and other bytes pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Codec> codec_of_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (Codec c : {Codec::H264, Codec::H265, Codec::AV1}) {
    // codec_name may give nothing, and an empty optional never equals a string, so a codec without
    // a name can't match.
    if (proto::codec_name(c) == lower) return c;
  }
  return std::nullopt;
}

// A [[device]] `quality` whose five keys are all valid.
std::optional<QualitySettings> parse_quality(const toml::Node* n) {
  if (n == nullptr || !n->is_table()) return std::nullopt;
  // These ranges also make the narrowing casts below lossless: at most 120 fits 8 bits, 0xFFFFFFFF
  // fits 32 and 0xFFFF fits 16.
  const auto fps = integer_in(n->find("fps"), 1, 120);
  const auto bitrate = integer_in(n->find("bitrate_kbps"), 0, 0xFFFF'FFFF);
  const auto max_short = integer_in(n->find("max_short"), 0, 0xFFFF);
  const toml::Node* adaptive = n->find("adaptive");
  const toml::Node* codec = n->find("codec");
  if (!fps || !bitrate || !max_short || adaptive == nullptr || !adaptive->as_bool() || codec == nullptr ||
      codec->as_string() == nullptr) {
    return std::nullopt;
  }
  const auto c = codec_of_name(*codec->as_string());
  if (!c) return std::nullopt;
  // The last member has no key in the table, so it starts as false whatever was in use when the
  // device was saved.
  return QualitySettings{static_cast<std::uint8_t>(*fps), static_cast<std::uint32_t>(*bitrate),
                         static_cast<std::uint16_t>(*max_short), *adaptive->as_bool(), *c, false};
}

std::optional<std::array<std::uint8_t, 16>> parse_resume(std::string_view text) {
  auto bytes = secrets::base64_decode(trim_unicode(text));
  // The length must be exact, since the copy below fills an array of 16 bytes: a text that decodes
  // to 15 or 17 is dropped, not padded or cut.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The [[device]] table of one entry, its keys in a fixed order.
toml::TableContent device_table(const Device& d, std::string_view code) {
  toml::TableContent t;
  t.emplace_back("code", Value::of_string(code));
  // The name is written even when empty, unlike the alias and the OS, which are left out.
  t.emplace_back("name", Value::of_string(trimmed_cut(d.name)));
  if (d.alias) {
    if (auto alias = trimmed_cut(*d.alias); !alias.empty()) t.emplace_back("alias", Value::of_string(alias));
  }
  if (auto os = trimmed_cut(d.os); !os.empty()) t.emplace_back("os", Value::of_string(os));
  // Zero means never or not known; leaving the key out reads back as zero.
  if (d.last_used > 0) {
    if (auto at = millis_to_toml_datetime(d.last_used)) t.emplace_back("last_used", Value::of_datetime(*at));
  }
  // A codec of a newer peer has no name to write; the quality could not be
  // read back, so it is left out.
  if (d.quality) {
    if (auto codec = proto::codec_name(d.quality->codec)) {
      t.emplace_back("quality", Value::of_inline_table({
                                    {"fps", Value::of_integer(d.quality->fps)},
                                    {"bitrate_kbps", Value::of_integer(d.quality->bitrate_kbps)},
                                    {"max_short", Value::of_integer(d.quality->max_short)},
                                    {"adaptive", Value::of_bool(d.quality->adaptive)},
                                    {"codec", Value::of_string(*codec)},
                                }));
    }
  }
  if (d.mouse) {
    if (auto mouse = mouse_form(*d.mouse)) t.emplace_back("mouse", Value::of_string(*mouse));
  }
  // Only true is written, because parse_device takes a missing key as false.
  if (d.swap_ctrl_command) t.emplace_back("swap_ctrl_command", Value::of_bool(true));
  if (d.resume) t.emplace_back("resume", Value::of_string(secrets::base64_encode(*d.resume)));
  if (d.host_key) {
    if (auto key = normalise_hex_key(*d.host_key)) t.emplace_back("host_key", Value::of_string(*key));
  }
  return t;
}

}  // namespace

// Checks the size first, so code[0] exists when it is read. "123456" passes; "012345", "12345" and
// "12345a" don't.
bool is_valid_control_code(std::string_view code) {
  return code.size() == 6 && code[0] != '0' &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Device> parse_device(const toml::Node& table) {
  if (!table.is_table()) return std::nullopt;
  const toml::Node* code = table.find("code");
  if (code == nullptr || code->as_string() == nullptr) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*code->as_string());
  // The limit counts bytes after trimming and applies to the stored form, which is much longer
  // than six digits once the code is protected.
  if (trimmed.empty() || trimmed.size() > kMaxStoredCodeBytes) return std::nullopt;

  Device d;
  d.code = std::string(trimmed);
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const toml::Node* n = table.find(key);
    if (n == nullptr || n->as_string() == nullptr) return std::nullopt;
    return trimmed_cut(*n->as_string());
  };
  d.name = text("name").value_or("");
  d.alias = text("alias");
  // A blank alias becomes no alias, so an alias that is present always has text.
  if (d.alias && d.alias->empty()) d.alias.reset();
  d.os = text("os").value_or("");
  if (const toml::Node* at = table.find("last_used")) {
    // Accepts a TOML date or time as well as a plain integer, which is taken as milliseconds; what
    // can't be converted becomes 0.
    if (is_datetime_node(*at)) {
      d.last_used = toml_datetime_to_millis(at->datetime).value_or(0);
    } else {
      d.last_used = at->as_integer().value_or(0);
    }
  }
  d.quality = parse_quality(table.find("quality"));
  if (const toml::Node* m = table.find("mouse"); m != nullptr && m->as_string() != nullptr) {
    d.mouse = mouse_form(*m->as_string());
  }
  if (const toml::Node* s = table.find("swap_ctrl_command")) d.swap_ctrl_command = s->as_bool().value_or(false);
  if (const toml::Node* r = table.find("resume"); r != nullptr && r->as_string() != nullptr) {
    d.resume = parse_resume(*r->as_string());
  }
  if (const toml::Node* k = table.find("host_key"); k != nullptr && k->as_string() != nullptr) {
    d.host_key = normalise_hex_key(*k->as_string());
  }
  return d;
}

std::vector<Device> parse_device_tables(const toml::Document& doc) {
  std::vector<Device> out;
  const toml::Node* array = doc.root().find("device");
  if (array == nullptr || !array->is_array_of_tables()) return out;
  // The cap counts tables looked at, not devices accepted: if 10 of the first 200 are bad, 190
  // come back and the 201st is still not read.
  const std::size_t n = std::min(array->array.size(), kMaxStoredDevices);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto d = parse_device(array->array[i])) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<Device> decrypt_device_code(Device device, secrets::DataProtection& dp) {
  // A plain code is returned before any decoding, so it counts as readable by every account.
  if (is_valid_control_code(device.code)) return device;
  auto blob = secrets::base64_decode(trim_unicode(device.code));
  if (!blob) return std::nullopt;
  // With false the call goes in the unprotecting direction. The label has to be the one
  // prepare_saved protects with, or the code can't be opened.
  auto plain = secrets::dpapi_protect(*blob, secrets::purpose_label(secrets::SecretPurpose::saved_device_code), false, dp);
  if (!plain) return std::nullopt;
  const std::string_view code(reinterpret_cast<const char*>(plain->data()), plain->size());
  // Opening the blob isn't enough: the content must be a control code too, since callers take a
  // returned device as ready to use.
  if (!is_valid_control_code(code)) return std::nullopt;
  device.code = std::string(code);
  return device;
}

void sort_devices_by_last_used(std::vector<Device>& list) {
  // The comparison has to be strict, as sorting requires; with >= equal times would break its
  // ordering rules.
  std::stable_sort(list.begin(), list.end(),
                   [](const Device& a, const Device& b) { return a.last_used > b.last_used; });
}

std::vector<Device> device_list(std::vector<Device> list) {
  std::erase_if(list, [](const Device& d) { return !is_valid_control_code(d.code); });
  // Sorting comes before removing duplicates so that the most recent entry of a code survives: of
  // two entries for 123456 used at 100 and 900, the one at 900 stays. The cut to 50 comes after
  // both, so duplicates take no places and the oldest devices go.
  sort_devices_by_last_used(list);
  std::set<std::string> seen;
  std::erase_if(list, [&](const Device& d) { return !seen.insert(d.code).second; });
  if (list.size() > kMaxConsoleDevices) list.resize(kMaxConsoleDevices);
  for (Device& d : list) {
    d.name = trimmed_cut(d.name);
    d.os = trimmed_cut(d.os);
    if (d.alias) {
      d.alias = trimmed_cut(*d.alias);
      if (d.alias->empty()) d.alias.reset();
    }
    // An entry with a malformed key or mouse form stays in the list and loses just that field.
    if (d.host_key) d.host_key = normalise_hex_key(*d.host_key);
    if (d.mouse) d.mouse = mouse_form(*d.mouse);
  }
  return list;
}

std::vector<Device> load_saved_devices(Store& store, secrets::DataProtection& dp) {
  if (!store.path()) return {};
  auto text = read_text(*store.path());
  if (!text || !*text) return {};
  auto doc = toml::Document::parse(**text);
  if (!doc) {
    QLOG_WARN(kLog, "config.toml isn't valid TOML, can't read the saved devices");
    return {};
  }
  std::vector<Device> mine;
  for (Device& d : parse_device_tables(*doc)) {
    // Entries of other accounts are skipped without a message; in a shared file they are expected.
    if (auto opened = decrypt_device_code(std::move(d), dp)) mine.push_back(std::move(*opened));
  }
  return device_list(std::move(mine));
}

std::vector<Device> load_saved_devices() { return load_saved_devices(store()); }

base::Result<> save_devices(Store& store, std::span<const Device> list) {
  std::vector<toml::TableContent> tables;
  // The min keeps first() within the span, whose count must not exceed its size. Entries skipped
  // below still count towards the 200.
  for (const Device& d : list.first(std::min(list.size(), kMaxStoredDevices))) {
    const std::string_view code = trim_unicode(d.code);
    if (code.empty() || code.size() > kMaxStoredCodeBytes || code.find_first_of("\r\n") != std::string_view::npos) {
      continue;
    }
    tables.push_back(device_table(d, code));
  }
  const UiLanguage language = store.language();
  return store.update([&](toml::Document& doc) -> base::Result<> {
    // No usable entry means the whole array is removed, so saving an empty list clears the devices
    // of the file.
    if (tables.empty()) {
      doc.remove({"device"});
      return {};
    }
    // The comment block is converted to the newline style the document already uses.
    return doc.replace_array_of_tables("device", tables,
                                       doc.newline() + with_newlines(blocks::device(language), doc.newline()));
  });
}

base::Result<> save_devices(std::span<const Device> list) { return save_devices(store(), list); }

namespace devices {

base::Result<std::vector<Device>> prepare_saved(std::vector<Device> console_list, Store& store,
                                                secrets::DataProtection& dp) {
  // Runs before the codes are protected, because it keeps only six-digit codes and would throw out
  // every protected one.
  std::vector<Device> list = device_list(std::move(console_list));
  for (Device& d : list) {
    // A failure to protect one code ends the call with that error, so no partly protected list
    // reaches the caller.
    std::string stored = QUILLET_TRY(
        secrets::protect_to_text(text_bytes(d.code), secrets::SecretPurpose::saved_device_code, dp));
    // The digits are overwritten while the string still holds them; after the assignment that
    // buffer could no longer be reached.
    base::wipe(d.code.data(), d.code.size());
    d.code = std::move(stored);
  }
  // This account's earlier entries are replaced by the new list; what it
  // can't open belongs to another account or computer and stays.
  if (store.path()) {
    auto text = read_text(*store.path());
    if (text && *text) {
      if (auto doc = toml::Document::parse(**text)) {
        for (Device& stored : parse_device_tables(*doc)) {
          // The device is passed by copy, so the original keeps its stored code and can be
          // appended unchanged. A plain valid code counts as opened and is not carried over.
          if (!decrypt_device_code(stored, dp)) list.push_back(std::move(stored));
        }
      }
    }
  }
  // This account's devices come first, so the cut falls on the end of the carried-over ones: 50
  // own and 160 others make 210, and the last 10 others are dropped.
  if (list.size() > kMaxStoredDevices) list.resize(kMaxStoredDevices);
  return list;
}

base::Result<std::vector<Device>> prepare_saved(std::vector<Device> console_list) {
  return prepare_saved(std::move(console_list), store());
}

}  // namespace devices
}  // namespace quillet::config
