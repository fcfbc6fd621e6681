// Config.ini's reader: sections of key=value lines, read by the rules the
// content servers' files have always been written for. Every section and
// key is compared byte for byte; an empty value is never stored, and the
// first of two equal keys wins.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sorvel::engine {

class IniDocument {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;

  // Reads UTF-8 text (an invalid sequence becomes U+FFFD) into the document.
  bool Load(std::string text);
  // Adds the text's sections; a section the document already holds keeps
  // what it had. Always true.
  bool Parse(std::string_view text);
  // The value, or "" when the section, the key or a value is missing.
  [[nodiscard]] std::string Get(std::string_view section, std::string_view key) const;
  [[nodiscard]] std::u16string GetWide(std::string_view section, std::string_view key) const;

  [[nodiscard]] const std::map<std::string, Section, std::less<>>& sections() const { return sections_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

// A value's leading optional sign and decimal digits after blanks; 0 for
// anything else and for a number outside 32 bits.
[[nodiscard]] int ReadIniInt(std::string_view value);

}  // namespace sorvel::engine
