// The meaning of a TOML document: a tree of tables, arrays and scalars, built
// from its entries. Reading goes through this tree; edits go through the
// document (document.hpp), which rebuilds the tree after each change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/toml/value.hpp"

namespace quillet::toml {

struct Member;

class Node {
 public:
  // How a table or array came to be; decides what later lines may add to it.
  enum class Origin : std::uint8_t {
    value,             // a scalar or an array written as a value
    inline_table,      // written as { … }: closed to every later addition
    header,            // [a.b] or one table of [[a.b]]
    implicit,          // named on the way to a deeper header only
    dotted,            // made by a dotted key
    array_of_tables,   // the array of [[a.b]]
  };

  Type type = Type::table;
  Origin origin = Origin::header;
  std::string string;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  Datetime datetime;
  std::vector<Node> array;
  std::vector<Member> table;
  int section = -1;  // dotted tables: the section whose keys made it

  [[nodiscard]] bool is_table() const { return type == Type::table; }
  // A table of its own, not an inline one.
  [[nodiscard]] bool is_standard_table() const {
    return type == Type::table && origin != Origin::inline_table;
  }
  [[nodiscard]] bool is_inline_table() const {
    return type == Type::table && origin == Origin::inline_table;
  }
  [[nodiscard]] bool is_array_of_tables() const {
    return type == Type::array && origin == Origin::array_of_tables;
  }

  [[nodiscard]] const Node* find(std::string_view key) const;
  [[nodiscard]] Node* find(std::string_view key);

  [[nodiscard]] const std::string* as_string() const {
    return type == Type::string ? &string : nullptr;
  }
  [[nodiscard]] std::optional<std::int64_t> as_integer() const {
    if (type == Type::integer) return integer;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<bool> as_bool() const {
    if (type == Type::boolean) return boolean;
    return std::nullopt;
  }
};

struct Member {
  std::string key;
  Node value;
};

}  // namespace quillet::toml
