/*
 * Reads and writes the tables that hold the host's pairing state, its control code and the console
 * identities. The savers check or protect their input first, then hand the store's `update` a
 * function that edits the parsed document. In there `top_table` finds or creates the table, and
 * the path it returns goes to the document's setters; an error at any step ends the function
 * early. The identity array is edited in place by small helpers, so that its layout and comments
 * survive.
 */
#include "quillet/app/config/host_tables.hpp"

#include <algorithm>

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/config/text.hpp"
#include "quillet/app/config/toml_datetime.hpp"

namespace quillet::config {
namespace {

using toml::Value;

// Views the same memory without copying, so the result is valid only as long as the text behind
// `s`.
ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_datetime(const toml::Node& n) {
  return n.type == toml::Type::offset_datetime || n.type == toml::Type::local_datetime ||
         n.type == toml::Type::local_date || n.type == toml::Type::local_time;
}

// A table of the top level: created with `block` above its header when
// missing; anything else by that name is refused.
base::Result<std::vector<std::string>> top_table(toml::Document& doc, std::string_view name,
                                                 std::string_view block) {
  const toml::Node* existing = doc.root().find(name);
  if (existing == nullptr) {
    // The newline in front leaves an empty line between the new table and what stands above it.
    QUILLET_TRY(doc.append_table(name, doc.newline() + with_newlines(block, doc.newline())));
  } else if (!existing->is_standard_table()) {
    return base::fail("`{}` in config.toml must be a table", name);
  }
  return std::vector<std::string>{std::string(name)};
}

bool holds_string(const Value& array, std::string_view text) {
  for (const auto& item : array.items) {
    if (item.value.type == toml::Type::string && item.value.text == text) return true;
  }
  return false;
}

// True for an empty array as well, which then needs no clean-up before an identity is appended.
bool all_strings(const Value& array) {
  return std::ranges::all_of(array.items, [](const auto& item) { return item.value.type == toml::Type::string; });
}

// Removes one item with the comments before it. A new first item keeps what
// stood on the line of "[" (a comment about the array); a new last item takes
// the spacing that stood before "]".
void drop_item(Value& array, std::size_t i) {
  // Moved out before the erase, because its prefix and suffix may still pass to a neighbour.
  auto dropped = std::move(array.items[i]);
  array.items.erase(array.items.begin() + static_cast<std::ptrdiff_t>(i));
  if (array.items.empty()) {
    // A trailing comma needs an item before it: "[,]" is not valid TOML.
    array.trailing_comma = false;
    return;
  }
  if (i == array.items.size()) array.items.back().suffix = std::move(dropped.suffix);
  if (i != 0) return;
  std::string& first = array.items.front().prefix;
  const auto dropped_nl = dropped.prefix.find('\n');
  const auto first_nl = first.find('\n');
  if (dropped_nl == std::string::npos || first_nl == std::string::npos) {
    // With everything on one line there is nothing to splice. Dropping 1 from [1, "a"] gives "a"
    // the empty prefix of 1, so the result is ["a"] and not [ "a"].
    first = std::move(dropped.prefix);
  } else {
    // The text up to the first newline comes from the dropped item and the rest from its
    // successor. With prefixes " # first\n  " and "\n  " the result is " # first\n  "; whatever
    // the successor had before its own newline is cut.
    first = dropped.prefix.substr(0, dropped_nl) + first.substr(first_nl);
  }
}

// Only the identities stay, in their order: anything else in the array is
// no identity and takes no place among the newest.
void keep_strings(Value& array) {
  // Runs backwards, so that a removal doesn't shift the items still to be checked. The test comes
  // before the decrement, which lets the unsigned index stop at 0.
  for (std::size_t i = array.items.size(); i-- > 0;) {
    if (array.items[i].value.type != toml::Type::string) drop_item(array, i);
  }
}

// Drops the oldest identities.
void keep_newest(Value& array, std::size_t max) {
  while (array.items.size() > max) drop_item(array, 0);
}

}  // namespace

base::Result<std::vector<std::string>> host_table(toml::Document& doc, UiLanguage language) {
  return top_table(doc, "host", blocks::host(language));
}

base::Result<std::vector<std::string>> code_table(toml::Document& doc) { return top_table(doc, "code", ""); }

base::Result<> set_code_table(toml::Document& doc, const std::optional<SavedCodeEntry>& code) {
  // Comes before the test of `code`, so removing the code also creates an empty [code] when there
  // is none, and fails when `code` is no table.
  const auto table = QUILLET_TRY(code_table(doc));
  if (!code) {
    doc.remove({"code", "code"});
    doc.remove({"code", "secret"});
    return {};
  }
  QUILLET_TRY(doc.set(table, "code", Value::of_integer(code->code)));
  return doc.set(table, "secret", Value::of_string(code->secret));
}

// Reads leniently: an entry without a usable key is skipped, while a bad name or time only falls
// back to "" or 0 and the controller stays.
std::vector<PairedController> parse_paired(const toml::Node& array) {
  std::vector<PairedController> out;
  if (array.type != toml::Type::array) return out;
  for (const toml::Node& t : array.array) {
    if (!t.is_table()) continue;
    const toml::Node* key = t.find("key");
    if (key == nullptr || key->as_string() == nullptr) continue;
    auto hex = normalise_hex_key(*key->as_string());
    if (!hex) continue;
    PairedController c{std::move(*hex), {}, 0};
    if (const toml::Node* name = t.find("name"); name != nullptr && name->as_string() != nullptr) {
      c.name = std::string(first_chars(*name->as_string(), kMaxPairedName));
    }
    if (const toml::Node* since = t.find("since"); since != nullptr && is_datetime(*since)) {
      // A time of day without a date is no instant and gives 0, the same as a missing `since`.
      c.since = toml_datetime_to_millis(since->datetime).value_or(0);
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<> save_host_gate(Store& store, std::string_view pairing_code, std::span<const PairedController> paired,
                              bool pairing_locked, secrets::DataProtection& dp) {
  // Done before the update starts, so a failure to protect the code leaves the file as it was.
  const std::string pairing = QUILLET_TRY(secrets::protect_to_text(as_bytes(pairing_code),
                                                                     secrets::SecretPurpose::pairing_code, dp));
  const UiLanguage language = store.language();
  std::vector<toml::TableContent> tables;
  // The caller's order decides who stays, as the surplus is cut from the end. `first` must not be
  // asked for more than the span holds, hence the minimum.
  for (const auto& c : paired.first(std::min(paired.size(), kMaxPaired))) {
    toml::TableContent t{{"key", Value::of_string(c.key)}, {"name", Value::of_string(c.name)}};
    // A time without a TOML form, such as 0, writes no `since`, and `parse_paired` then reads 0
    // again.
    if (auto since = millis_to_toml_datetime(c.since)) t.emplace_back("since", Value::of_datetime(*since));
    tables.push_back(std::move(t));
  }
  return store.update([&](toml::Document& doc) -> base::Result<> {
    const auto host = QUILLET_TRY(host_table(doc, language));
    QUILLET_TRY(doc.set(host, "pairing", Value::of_string(pairing)));
    QUILLET_TRY(doc.set(host, "pairing_locked", Value::of_bool(pairing_locked)));
    if (tables.empty()) {
      doc.remove({"paired"});
      return {};
    }
    return doc.replace_array_of_tables("paired", tables,
                                       doc.newline() + with_newlines(blocks::paired(language), doc.newline()));
  });
}

base::Result<> save_host_gate(std::string_view pairing_code, std::span<const PairedController> paired,
                              bool pairing_locked) {
  return save_host_gate(store(), pairing_code, paired, pairing_locked);
}

base::Result<> save_console_identity(Store& store, std::string_view text) {
  const std::string_view key = trim_unicode(text);
  // The checks apply to the trimmed text, and the length counts bytes: "  first\n" is saved as
  // "first", but "a\nb" is refused.
  if (key.empty() || key.size() > kMaxConsoleKeyBytes || key.find_first_of("\r\n") != std::string_view::npos) {
    return base::fail("invalid controller key");
  }
  const UiLanguage language = store.language();
  return store.update([&](toml::Document& doc) -> base::Result<> {
    const auto table = QUILLET_TRY(top_table(doc, "controller", blocks::controller(language)));
    const Value* keys = doc.value_at(table, "keys");
    if (keys == nullptr || keys->type != toml::Type::array) {
      // A missing `keys`, or one that is no array, is replaced as a whole: keys = "k" becomes keys
      // = ["new"].
      return doc.set(table, "keys", Value::of_array({Value::of_string(key)}));
    }
    // The array keeps its own layout; an unchanged one stays byte for byte.
    const bool present = holds_string(*keys, key);
    // Both answers are taken before the edits below, as `keys` points into the document that they
    // change.
    const bool only_strings = all_strings(*keys);
    if (present && only_strings && keys->items.size() <= kMaxConsoleKeys) return {};
    // The order of these steps matters. Other items go first, so they use up no places; the new
    // identity goes to the end, so that trimming from the front drops the oldest. Saving "d" to
    // [1, "a"] gives ["a"], then ["a", "d"].
    if (!only_strings) QUILLET_TRY(doc.edit_value(table, "keys", keep_strings));
    if (!present) QUILLET_TRY(doc.append_to_array(table, "keys", Value::of_string(key)));
    return doc.edit_value(table, "keys", [](Value& v) { keep_newest(v, kMaxConsoleKeys); });
  });
}

base::Result<> save_console_identity(std::string_view text) { return save_console_identity(store(), text); }

}  // namespace quillet::config
