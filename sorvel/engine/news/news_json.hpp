// The news answer read with a small text scanner rather than a JSON parser:
// the operator's pages have always been read this way, so whatever they
// served keeps showing the same items. Only string values are found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel/engine/launcher_state.hpp"

namespace sorvel::engine {

inline constexpr std::size_t kMaxNewsItems = 6;

// The string value of `key` at or after byte `from`: the next string after
// the colon that follows "key" (wherever that pattern stands), unescaped.
// `next` is the byte after its closing quote.
[[nodiscard]] bool JsonGetString(std::string_view text, std::size_t from, std::string_view key, std::string& value,
                                 std::size_t& next);
// JSON string escapes as UTF-8; escapes it doesn't know are kept as written.
[[nodiscard]] std::string UnescapeJsonString(std::string_view raw);
// "2024-3-5" and "2024-03-05" as "3-05"; "2024年3月5日" as what follows "年";
// anything else as it is.
[[nodiscard]] std::u16string FormatNewsDate(std::string_view date);
// The text from the '[' after "news" (else "items") through the first ']'
// after it; the whole body when one of them is missing.
[[nodiscard]] std::string_view NewsArrayText(std::string_view body);
// At most kMaxNewsItems items with a title, in order. An item without a link
// gets `defaultLink`.
[[nodiscard]] std::vector<NewsItem> ScanNewsItems(std::string_view body, const std::string& defaultLink);

}  // namespace sorvel::engine
