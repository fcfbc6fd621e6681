// config.toml's document: what parses renders back byte for byte, and an
// edit of what parses gives a document that parses again, to the same text.
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "quillet/toml/document.hpp"

using namespace quillet;
namespace toml = quillet::toml;

namespace {

// A successful edit must leave text that reads back as itself.
void check_edited(const toml::Document& doc) {
  const std::string text = doc.render();
  auto again = toml::Document::parse(text);
  if (!again) fuzz::fail("an edited document does not parse");
  if (again->render() != text) fuzz::fail("an edited document renders differently once parsed");
}

// The full path of a key-value entry: its section's header, then its key.
std::vector<std::string> section_of(const toml::Document& doc, std::size_t entry) {
  for (std::size_t i = entry; i-- > 0;) {
    const auto& e = doc.entries()[i];
    if (e.kind != toml::Entry::Kind::key_value) return e.key.names();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  auto doc = toml::Document::parse(text);
  if (!doc) {
    (void)doc.error().chain_text();
    return 0;
  }
  if (doc->render() != text) fuzz::fail("a parsed document does not render byte for byte");

  // New keys at the top and in a table, and a new table.
  {
    auto d = *doc;
    if (d.set({}, "fuzz_key", toml::Value::of_string("a \"quoted\"\nvalue"))) {
      check_edited(d);
      if (d.append_to_array({}, "fuzz_key", toml::Value::of_bool(true))) fuzz::fail("appended to a string");
    }
    if (d.set({"fuzz", "nested"}, "n", toml::Value::of_integer(-7), "# note\n")) check_edited(d);
  }
  // Every key-value in place: a new value, an item added to an array, and
  // the key removed.
  for (std::size_t i = 0; i < doc->entries().size() && i < 16; ++i) {
    const auto& e = doc->entries()[i];
    if (e.kind != toml::Entry::Kind::key_value) continue;
    const auto names = e.key.names();
    auto table = section_of(*doc, i);
    table.insert(table.end(), names.begin(), names.end() - 1);
    const std::string key = names.back();
    {
      auto d = *doc;
      if (d.set(table, key, toml::Value::of_float(1.5))) check_edited(d);
    }
    {
      auto d = *doc;
      if (d.append_to_array(table, key, toml::Value::of_string("x"))) check_edited(d);
    }
    {
      auto d = *doc;
      auto path = table;
      path.push_back(key);
      d.remove(path);
      check_edited(d);
    }
  }
  return 0;
}
