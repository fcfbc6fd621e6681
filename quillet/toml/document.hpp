// A TOML document that keeps its text: every comment, blank line, spacing,
// quoting and order survives a parse and render unchanged, and an edit
// rewrites only the lines it concerns.
//
// The text is held as a list of entries in file order (key = value lines and
// table headers), each with the text that stands before it (comment lines,
// blank lines, indentation) and after it on its line. The meaning of the
// document (`root()`) is rebuilt from the entries after every change, which
// also checks each change against TOML's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"
#include "quillet/toml/node.hpp"
#include "quillet/toml/value.hpp"

namespace quillet::toml {

using base::Result;

// Where a parse failed; carried by the parse error as its payload.
struct ParseFailure {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  std::string reason;
};

struct Entry {
  enum class Kind : std::uint8_t { key_value, table, array_table };
  Kind kind = Kind::key_value;
  std::string prefix;   // comment lines, blank lines and indentation before it
  Key key;              // the key, or the header's name with the spaces inside its brackets
  std::string sep;      // key-value: the text from the key to the value, " = "
  Value value;          // key-value only
  std::string trailer;  // spaces and a comment after the value or header
  std::string eol;      // "\n", "\r\n", or empty on the file's last line
  std::size_t line = 0; // where it was read, for messages; 0 for a new entry
};

// The key-value pairs of a new table, in order.
using TableContent = std::vector<std::pair<std::string, Value>>;

class Document {
 public:
  Document();

  // Parses a whole document. The error's message names the line and column
  // and carries a `ParseFailure`.
  [[nodiscard]] static Result<Document> parse(std::string_view text);

  [[nodiscard]] std::string render() const;
  [[nodiscard]] const Node& root() const { return root_; }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  // The line break new lines get: the first one of the text, else "\n".
  [[nodiscard]] const std::string& newline() const { return newline_; }

  // Sets `key` of the table at `table` (empty: the top level).
  //  - An existing key-value keeps its place, its key text and the lines above
  //    it; its value is replaced and what followed it on its line is dropped.
  //  - A new key is appended after the table's last key-value, with `prefix`
  //    before it. Anything else by that name (a table, …) is removed first.
  // The table is created when missing. Fails when the table path crosses a
  // value, an inline table or an array.
  [[nodiscard]] Result<> set(const std::vector<std::string>& table, std::string_view key, Value value,
                             std::string_view prefix = {});
  // Removes whatever `path` names (a key, a table with its sub-tables, every
  // table of an array of tables), each with the lines above it.
  void remove(const std::vector<std::string>& path);

  // Adds a table header [name] at the end, with `prefix` before the header.
  // Fails when `name` exists.
  [[nodiscard]] Result<> append_table(std::string_view name, std::string_view prefix);
  // Adds [[name]] tables at the end, after removing any `name`; the first
  // table gets `first_prefix` before its header, the others an empty line.
  [[nodiscard]] Result<> replace_array_of_tables(std::string_view name,
                                                 const std::vector<TableContent>& tables,
                                                 std::string_view first_prefix);
  // Appends an item to the array at `key` of `table`, keeping the array's own
  // layout. Fails when that is not an array written as a value.
  [[nodiscard]] Result<> append_to_array(const std::vector<std::string>& table, std::string_view key,
                                         Value item);
  // The value as written at `key` of `table`; null when that is not a
  // key-value line.
  [[nodiscard]] const Value* value_at(const std::vector<std::string>& table, std::string_view key) const;
  // Changes the value at `key` of `table` in place (its key, the lines above
  // it and what follows it on its line stay). Fails when that is not a
  // key-value line, or when the edit breaks TOML's rules (nothing changes).
  [[nodiscard]] Result<> edit_value(const std::vector<std::string>& table, std::string_view key,
                                    const std::function<void(Value&)>& edit);

  // Copies the top-level table or array of tables `name` of `other`, with its
  // sub-tables and every comment, to the end of this document (replacing any
  // `name` here). A table made of dotted keys gets a header of its own.
  [[nodiscard]] Result<> copy_from(const Document& other, std::string_view name);
  // Copies the key-value lines of the top-level table `name` of `other` (a
  // table or an inline table) into this document's table `name`, each with its
  // comments; keys already here are replaced.
  [[nodiscard]] Result<> copy_pairs_from(const Document& other, std::string_view name);

  // Text placement around the top level, for inserting a key where no
  // top-level key exists yet: the index of the first header entry (or the end).
  [[nodiscard]] std::size_t first_header() const;
  // Direct access for the placement rules that split leading text.
  [[nodiscard]] std::string& prefix_of(std::size_t entry) { return entries_[entry].prefix; }
  [[nodiscard]] std::string& trailing() { return trailing_; }
  [[nodiscard]] const std::string& trailing() const { return trailing_; }

 private:
  friend class Parser;

  [[nodiscard]] Result<> rebuild();
  // The header path of the section each entry belongs to.
  [[nodiscard]] std::vector<std::string> section_of(std::size_t entry) const;
  [[nodiscard]] std::size_t section_end(std::size_t header_or_root) const;
  [[nodiscard]] std::vector<std::string> full_path(std::size_t entry) const;
  [[nodiscard]] Result<std::size_t> insertion_point(const std::vector<std::string>& table,
                                                    std::vector<std::string>& key_prefix);
  void insert(std::size_t at, Entry e);
  void append_at_end(std::vector<Entry> es);
  [[nodiscard]] std::string indentation_at(std::size_t at) const;

  std::string bom_;
  std::vector<Entry> entries_;
  std::string trailing_;  // comment and blank lines after the last entry
  std::string newline_ = "\n";
  Node root_;
};

// Builds the tree of a list of entries, checking TOML's rules on tables and
// keys. Exposed for the parser.
[[nodiscard]] Result<Node> resolve(const std::vector<Entry>& entries);

}  // namespace quillet::toml
