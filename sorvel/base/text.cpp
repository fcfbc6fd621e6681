/*
 * Converts between UTF-16 and either UTF-8 or CP936, with UTF-8 as the middle step for CP936
 * because iconv is opened only between those two. The public functions first cut their input at
 * its first NUL, then hand it to a converter for the chosen code page. Bad input never stops a
 * conversion: it is replaced and the rest goes on. Only a missing iconv converter gives an empty
 * result.
 */
#include "sorvel/base/text.hpp"

#include <iconv.h>

#include <cerrno>

#include "quillet/base/utf8.hpp"

namespace sorvel::base {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

// Without a NUL, find returns npos and substr keeps the whole text.
std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }
std::u16string_view up_to_nul16(std::u16string_view s) { return s.substr(0, s.find(u'\0')); }

// Code points from 0x10000 take two units: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
// give 0xD83D and lower ten bits 0x200 give 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The first byte tells the length and each later one carries six bits: U+4E2D becomes E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u16string utf8_to_utf16(std::string_view s) {
  // Each invalid sequence becomes one U+FFFD, as everywhere else in the repo.
  const std::string valid = quillet::base::to_valid_utf8(s);
  std::u16string out;
  // Enough for any input, as no character takes more UTF-16 units than UTF-8 bytes.
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto cp = quillet::base::decode_code_point(valid, i);
    append_utf16(out, cp.value);
    i += cp.length;
  }
  return out;
}

// UTF-16 code points, an unpaired surrogate given as U+FFFD.
template <class F>
void for_each_code_point(std::u16string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // A high surrogate counts only with a low one right after it; the pair is then consumed
    // together, so any surrogate reaching the next branch is unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      f(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      f(kReplacement);
    } else {
      f(u);
    }
  }
}

// Owns one iconv descriptor. Check ok() before convert(), since iconv_open reports failure as -1,
// not null.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts as much as it can; returns false when the input at `in` can't be
  // converted (invalid or incomplete), leaving `in` there.
  bool convert(const char*& in, std::size_t& in_left, std::string& out) {
    char buf[256];
    while (in_left > 0) {
      char* src = const_cast<char*>(in);
      char* dst = buf;
      std::size_t dst_left = sizeof buf;
      const std::size_t r = iconv(cd_, &src, &in_left, &dst, &dst_left);
      out.append(buf, static_cast<std::size_t>(dst - buf));
      in = src;
      // E2BIG only means that `buf` is full; its content is already in `out`, so the loop goes on
      // with the rest.
      if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

std::u16string gbk_to_utf16(std::string_view s) {
  Iconv cd("UTF-8", "CP936");
  if (!cd.ok()) return {};
  std::string utf8;
  const char* in = s.data();
  std::size_t left = s.size();
  // convert returns false only with input left, so stepping over one byte stays within the text,
  // and each round shortens it. A lead byte cut off at the end is replaced the same way.
  while (!cd.convert(in, left, utf8)) {
    utf8 += "\xEF\xBF\xBD";  // U+FFFD for the byte that starts no character
    ++in;
    --left;
  }
  return utf8_to_utf16(utf8);
}

std::string utf16_to_gbk(std::u16string_view s) {
  Iconv cd("CP936", "UTF-8");
  if (!cd.ok()) return {};
  std::string out;
  // Converting one character at a time limits a failure to that character, and a surrogate pair
  // yields one '?', not two.
  for_each_code_point(s, [&](char32_t c) {
    std::string one;
    append_utf8(one, c);
    const char* in = one.data();
    std::size_t left = one.size();
    std::string converted;
    if (cd.convert(in, left, converted)) {
      out += converted;
    } else {
      out.push_back('?');  // the code page's default character
    }
  });
  return out;
}

}  // namespace

std::u16string ToWide(std::string_view bytes, CodePage code_page) {
  bytes = up_to_nul(bytes);
  if (code_page == CodePage::kGbk) return gbk_to_utf16(bytes);
  return utf8_to_utf16(bytes);
}

std::string ToNarrow(std::u16string_view text, CodePage code_page) {
  if (code_page == CodePage::kGbk) return utf16_to_gbk(up_to_nul16(text));
  return ToUtf8(text);
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  text = up_to_nul16(text);
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Written out for 'A' to 'Z' so that the locale has no say and bytes of multi-byte characters
    // are compared as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace sorvel::base
