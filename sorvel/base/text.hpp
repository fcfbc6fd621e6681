// Conversions between the launcher's byte strings (configuration, URLs, log
// text) and its UTF-16 strings (paths, window texts).
//
// The "ANSI code page" of the launcher's texts is, inside this program, the
// locale's code set: UTF-8. CP936 is there for names from outside that are
// not UTF-8, the code page of the content servers' Windows clients.
#pragma once

#include <string>
#include <string_view>

namespace sorvel::base {

enum class CodePage {
  kAcp = 0,       // the program's own narrow text: UTF-8
  kGbk = 936,     // CP936, through iconv
  kUtf8 = 65001,
};

// Text in the given code page, up to its first NUL, as UTF-16. Bytes that
// don't form a character become U+FFFD.
[[nodiscard]] std::u16string ToWide(std::string_view bytes, CodePage code_page);
// UTF-16 text up to its first NUL in the given code page; a character the
// code page lacks becomes '?', an unpaired surrogate U+FFFD (or '?').
[[nodiscard]] std::string ToNarrow(std::u16string_view text, CodePage code_page = CodePage::kAcp);
// UTF-16 text up to its first NUL as UTF-8.
[[nodiscard]] std::string ToUtf8(std::u16string_view text);

// Whether two byte strings are equal but for the case of ASCII letters, as
// the launcher compares file, key and section names.
[[nodiscard]] bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace sorvel::base
