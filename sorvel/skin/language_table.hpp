// The skin's language files: "ID=text" lines, both sides trimmed, split at
// the line's only '='; a line whose ID holds ';' is a comment.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sorvel::skin {

class LanguageTable {
 public:
  // Replaces every entry with those of `text` (UTF-8).
  void Load(std::string_view text);
  // The text for `id`, or "" when it has none.
  [[nodiscard]] std::string Get(std::string_view id) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace sorvel::skin
