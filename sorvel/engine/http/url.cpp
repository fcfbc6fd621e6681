/*
 * Escapes and unescapes URL text, switches https links to http, and derives a local file name from
 * a link. NormalizeUrl cuts a URL into path, query and fragment and passes each to UrlEncode with
 * its own set of plain characters. FileNameFromUrl works the other way: it isolates the last
 * segment, decodes it, converts it to UTF-16 and lets SanitizeFileName have the last word. The
 * functions share no state.
 */
#include "sorvel/engine/http/url.hpp"

#include "quillet/base/utf8.hpp"
#include "sorvel/base/text.hpp"

namespace sorvel::engine {
namespace {

// '%' is in neither set, so one that starts no valid escape becomes %25. '?' and '#' are missing
// here because NormalizeUrl has cut the path at them already.
constexpr std::string_view kPathExtras = "-_.~/:@!$'*+,;=&";
constexpr std::string_view kQueryExtras = "-_.~=&+:/?#";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::u16string_view kDefaultFileName = u"Client.zip";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escape_at(std::string_view text, std::size_t i) {
  // The length test comes before the digits are read, so a '%' with fewer than two characters
  // after it is plain text: "%4" is no escape.
  return text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
}

char upper_hex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string UrlEncode(std::string_view text, bool pathMode) {
  const std::string_view extras = pathMode ? kPathExtras : kQueryExtras;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Copying a written escape whole makes a second pass harmless: "%2f" becomes "%2F" and then
    // stays, where escaping its '%' would give "%252f".
    if (escape_at(text, i)) {
      out += '%';
      out += upper_hex(text[i + 1]);
      out += upper_hex(text[i + 2]);
      i += 2;
    } else if (is_alnum(c) || extras.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A plain char may be negative above 0x7F and would then index outside the table. As
      // unsigned, 0xE4 splits into 14 and 4, giving "%E4".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string NormalizeUrl(std::string_view url) {
  if (url.empty()) return std::string(url);
  std::string_view prefix;
  std::string_view rest = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto path_start = url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return std::string(url);
    prefix = url.substr(0, path_start);
    rest = url.substr(path_start);
  }
  std::string_view fragment;
  // The fragment must be cut off before the query is looked for, or the '?' in "/p#frag?x" would
  // start a query.
  const auto hash = rest.find('#');
  const bool has_fragment = hash != std::string_view::npos;
  if (has_fragment) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  const auto question = rest.find('?');
  const bool has_query = question != std::string_view::npos;
  if (has_query) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // Scheme, host and port go in as they were, so "h:8080" is never escaped.
  std::string out(prefix);
  out += UrlEncode(rest, true);
  if (has_query) out += "?" + UrlEncode(query, false);
  if (has_fragment) out += "#" + UrlEncode(fragment, false);
  return out;
}

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (lower(url[i]) != kScheme[i]) return false;
  }
  return true;
}

std::string HttpsToHttp(std::string_view url) {
  if (!IsHttpsUrl(url)) return {};
  return "http://" + std::string(url.substr(8));
}

std::u16string SanitizeFileName(std::u16string_view name) {
  constexpr std::u16string_view kForbidden = u"\"*/:<>?\\|";
  std::u16string out;
  for (const char16_t c : name) {
    if (c < 32 || kForbidden.find(c) != std::u16string_view::npos) continue;
    out += c;
  }
  // "." and ".." name folders, not files: a download must not land there.
  if (out.empty() || out == u"." || out == u"..") return std::u16string(kDefaultFileName);
  return out;
}

std::u16string FileNameFromUrl(std::string_view url) {
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  const auto slash = url.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (segment.empty()) return std::u16string(kDefaultFileName);
  // Decoding waits until the segment is isolated, so "a%2Fb.zip" is one name, from which
  // SanitizeFileName then drops the slash.
  const std::string decoded = UrlDecode(segment);
  // A name that isn't UTF-8 came from a Windows client's own code page.
  std::u16string name = quillet::base::is_valid_utf8(decoded) ? base::ToWide(decoded, base::CodePage::kUtf8) : u"";
  // This also runs when the UTF-8 conversion gave nothing. If the name is still empty,
  // SanitizeFileName supplies the default.
  if (name.empty()) name = base::ToWide(decoded, base::CodePage::kGbk);
  return SanitizeFileName(name);
}

}  // namespace sorvel::engine
