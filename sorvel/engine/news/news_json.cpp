/*
 * Picks news items out of the answer by searching for quoted keys, without following the JSON
 * structure. ScanNewsItems narrows the body to the array text, then moves one shared position
 * forward through it while a FieldSearch per key finds and unescapes the values. Since object
 * borders are not seen, a field missing from one item can be taken from a later one. Nothing
 * reports malformed input: a value that can't be read is simply not found, and the scan ends at
 * the first title it can't find.
 */
#include "sorvel/engine/news/news_json.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"

namespace sorvel::engine {
namespace {

// Where a key's pattern stood and what reading its value gave.
struct Found {
  std::size_t pattern = std::string_view::npos;  // npos: no pattern at or after the search's start
  // False with a pattern set means that the key was there but no complete string followed it.
  bool ok = false;
  std::string value;
  std::size_t next = 0;
};

Found FindString(std::string_view text, std::size_t from, std::string_view key) {
  Found found;
  if (from > text.size()) return found;
  const std::string pattern = fmt::format("\"{}\"", key);
  found.pattern = text.find(pattern, from);
  if (found.pattern == std::string_view::npos) return found;
  // The colon need not touch the key, and the pattern may itself be a value: in "x":"k","k":"v" a
  // search for k matches the first "k", goes on to the next colon and still gives v.
  const std::size_t colon = text.find(':', found.pattern + pattern.size());
  if (colon == std::string_view::npos) return found;
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos || open + 1 >= text.size()) return found;
  std::size_t at = open + 1;
  while (at < text.size()) {
    // An escaped character is stepped over as a pair, so the quote in v\"2 doesn't end the value.
    // A lone backslash at the very end leaves the string unclosed, and the search fails.
    if (text[at] == '\\' && at + 1 < text.size()) {
      at += 2;
    } else if (text[at] == '"') {
      found.ok = true;
      // In {"k":"v1"} the opening quote is byte 5 and the closing one byte 8: the value is the 2
      // bytes from 6, and next is 9.
      found.value = UnescapeJsonString(text.substr(open + 1, at - open - 1));
      found.next = at + 1;
      return found;
    } else {
      ++at;
    }
  }
  return found;
}

// One key's searches over one text, each from at or after the last one's
// start. A search that found its pattern at p answers every later search
// that starts at or before p the same way, and one that found no pattern
// answers every later search: so each field costs one pass over the text,
// however many items lack it.
class FieldSearch {
 public:
  FieldSearch(std::string_view text, std::string_view key) : text_(text), key_(key) {}
  bool Get(std::size_t from, std::string& value, std::size_t& next) {
    // For example, a search from 10 that found its pattern at 50 also answers one from 30, while
    // one from 51 has to search again.
    if (!last_ || from < from_ || (last_->pattern != std::string_view::npos && from > last_->pattern)) {
      last_ = FindString(text_, from, key_);
      from_ = from;
    }
    // On failure value and next stay untouched. ScanNewsItems relies on this: it passes its
    // position as both from and next, so a missing field doesn't move it.
    if (!last_->ok) return false;
    value = last_->value;
    next = last_->next;
    return true;
  }

 private:
  std::string_view text_;
  std::string_view key_;
  std::size_t from_ = 0;
  std::optional<Found> last_;
};

// Splits the code point into groups of 6 bits, lowest last: U+4E2D becomes E4 B8 AD.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // A lone surrogate too: three bytes, as its code unit stands.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code unit of "\uXXXX" at `at`.
std::optional<std::uint32_t> UnitAt(std::string_view raw, std::size_t at) {
  // The length is tested first, so all six bytes can be read below without leaving the view.
  if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = raw[i];
    // Each digit shifts the earlier ones up by 4 bits: 4E2D grows as 4, 4E, 4E2, 4E2D.
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

// A decimal number of up to 9 digits at `at`.
std::optional<int> NumberAt(std::string_view text, std::size_t& at) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
  // from_chars accepts a leading '-' itself, so the sign has to be tested here. A number too large
  // for int comes back as an error and counts as no number. The position moves only on success,
  // and the caller must make sure it lies inside the text.
  if (ec != std::errc() || end == text.data() + at || text[at] == '-' || text[at] == '+') return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return n;
}

// Whatever follows the third number is ignored, so "2024-12-31 10:00" gives 2024, 12 and 31. The
// ranges are left to the caller.
std::optional<std::array<int, 3>> DashedDate(std::string_view date) {
  std::size_t at = 0;
  while (at < date.size() && (date[at] == ' ' || date[at] == '\t' || date[at] == '\r' || date[at] == '\n')) ++at;
  std::array<int, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= date.size() || date[at] != '-') return std::nullopt;
      ++at;
    }
    if (at >= date.size()) return std::nullopt;
    const auto n = NumberAt(date, at);
    if (!n) return std::nullopt;
    parts[i] = *n;
  }
  return parts;
}

}  // namespace

bool JsonGetString(std::string_view text, std::size_t from, std::string_view key, std::string& value,
                   std::size_t& next) {
  Found found = FindString(text, from, key);
  if (!found.ok) return false;
  value = std::move(found.value);
  next = found.next;
  return true;
}

std::string UnescapeJsonString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A backslash as the last byte has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    const char e = raw[i + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\':
        out += e;
        ++i;
        continue;
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      default:
        break;
    }
    if (const auto unit = UnitAt(raw, i)) {
      std::uint32_t cp = *unit;
      // Stops on the last hex digit; the loop's own step then moves past the escape.
      i += 5;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate joins only with a low one directly after it. Otherwise it is written
        // alone, and the next escape is read in its own turn.
        if (const auto low = UnitAt(raw, i + 1); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          // D83D and DE00 give 10000 + F400 + 200 = 1F600, all in hex.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
      AppendUtf8(out, cp);
      continue;
    }
    out += c;  // unknown: the backslash stays, the next byte follows as it is
  }
  return out;
}

std::u16string FormatNewsDate(std::string_view date) {
  // The year is only checked and then dropped. The month is printed without padding and the day
  // with two digits; a zero month or day, or a year below 1000, leaves the text to the branch
  // below.
  if (const auto parts = DashedDate(date); parts && (*parts)[0] >= 1000 && (*parts)[1] > 0 && (*parts)[2] > 0) {
    return base::ToWide(fmt::format("{}-{:02}", (*parts)[1], (*parts)[2]), base::CodePage::kUtf8);
  }
  constexpr std::string_view kYear = "年";
  if (date.size() > 2) {
    // Positions are in bytes, so up to four ASCII digits may stand before the sign. In "2024年3月5日"
    // it is at 4 and takes 3 bytes in UTF-8, so 7 bytes are removed.
    if (const std::size_t at = date.find(kYear); at != std::string_view::npos && at <= 4) {
      date.remove_prefix(at + kYear.size());
    }
  }
  return base::ToWide(date, base::CodePage::kUtf8);
}

std::string_view NewsArrayText(std::string_view body) {
  std::size_t key = std::string_view::npos;
  if (body.size() > 5) key = body.find("\"news\"");
  if (key == std::string_view::npos && body.size() > 6) key = body.find("\"items\"");
  if (key == std::string_view::npos) return body;
  const std::size_t open = body.find('[', key);
  if (open == std::string_view::npos) return body;
  const std::size_t close = body.find(']', open + 1);
  if (close == std::string_view::npos) return body;
  return body.substr(open, close - open + 1);
}

std::vector<NewsItem> ScanNewsItems(std::string_view body, const std::string& defaultLink) {
  const std::string_view text = NewsArrayText(body);
  // Each key needs its own search object, because the remembered result holds for one key only.
  FieldSearch titles(text, "title"), dates(text, "date"), urls(text, "url"), links(text, "link");
  std::vector<NewsItem> items;
  std::size_t at = 0;
  while (items.size() < kMaxNewsItems) {
    std::string title, date, link;
    // Every turn that goes on has moved past a title's closing quote, so the loop ends even when
    // no title adds an item.
    if (!titles.Get(at, title, at)) break;
    (void)dates.Get(at, date, at);
    // "link" is tried only when the search for "url" from here on gives nothing, which looks
    // beyond the current item.
    if (!urls.Get(at, link, at)) (void)links.Get(at, link, at);
    // A title that shows nothing (empty, or cut at a NUL) adds no item.
    std::u16string shown = base::ToWide(title, base::CodePage::kUtf8);
    // The position already lies behind the fields read for this title, so they are skipped along
    // with it.
    if (shown.empty()) continue;
    if (link.empty()) link = defaultLink;
    items.push_back(NewsItem{.date = FormatNewsDate(date),
                             .title = std::move(shown),
                             .link = std::move(link),
                             .marqueeStart = 0,
                             .marqueeEnd = 0});
  }
  return items;
}

}  // namespace sorvel::engine
