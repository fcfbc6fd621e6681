/*
 * Turns small protocol values into text and back, and checks text that was typed, stored or
 * received. The parsers return an empty optional rather than a partial result, so a caller must
 * test it before use. The two sets of enum names share one lookup for each direction, over tables
 * indexed by the enum's number. A failed random source or an impossible lane ends the process
 * instead of returning an error.
 */
#include "quillet/proto/codes.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "quillet/base/utf8.hpp"

namespace quillet::proto {
namespace {

// Both tables are indexed by enum number, so their order must follow the enum: "tooLarge" sits at
// index 4 because TooLarge is 4.
constexpr std::array<std::string_view, 10> kFileErrorNames{
    "notFound", "denied", "changed", "io", "tooLarge",
    "expired",  "invalid", "busy",   "tooMany", "closed"};

constexpr std::array<std::string_view, 10> kSystemActionNames{
    "back",         "home",       "recents",   "notifications", "quickSettings",
    "screenshot",   "lockScreen", "powerMenu", "volumeUp",      "volumeDown"};

template <class E>
std::optional<std::string_view> name_of(const std::array<std::string_view, 10>& names, E e) {
  const auto n = static_cast<std::uint32_t>(e);
  // An enum from the wire may hold a number without a name; 42 fails this bound instead of reading
  // past the table.
  if (n < names.size()) return names[n];
  return std::nullopt;
}

template <class E>
std::optional<E> from_name(const std::array<std::string_view, 10>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string random_code() {
  // Rejection sampling keeps the draw uniform: 4294000000 is the largest
  // multiple of a million below 2^32.
  constexpr std::uint32_t kLimit = 4294000000u;
  std::uint32_t v;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      // Nothing may go on with a predictable code.
      std::fputs("the secure random generator failed\n", stderr);
      std::abort();
    }
  } while (v >= kLimit);
  // The padding keeps leading zeros: a draw of 3000042 leaves 42 and gives "000042".
  return fmt::format("{:06}", v % 1000000);
}

std::string format_code(std::uint32_t code) {
  const std::string digits = fmt::format("{:06}", code);
  // Padding to at least six characters keeps both cuts in range.
  return digits.substr(0, 3) + " " + digits.substr(3);
}

std::optional<std::string> strip_code_separators(std::string_view typed) {
  std::string digits;
  for (std::size_t i = 0; i < typed.size();) {
    const auto [cp, n] = base::decode_code_point(typed, i);
    // A length of zero means nothing could be decoded here; going on would leave i unmoved and the
    // loop endless.
    if (n == 0) return std::nullopt;
    i += n;
    if (base::is_unicode_white_space(cp) || cp == U'-') continue;
    // Only ASCII digits get past this, so the cast to char below loses nothing.
    if (cp < U'0' || cp > U'9') return std::nullopt;
    digits.push_back(static_cast<char>(cp));
  }
  return digits;
}

std::string key_to_hex(std::span<const std::uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : key) {
    // High half first: 0x1d gives '1', then 'd'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> normalise_hex_key(std::string_view text) {
  std::string key(base::trim_unicode_white_space(text));
  if (key.size() != 64) return std::nullopt;
  for (char& c : key) {
    // Folding comes before the check, so 'A' is kept as 'a' and two spellings of one key compare
    // equal as text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return key;
}

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  if (name == "." || name == "..") return false;
  // The explicit length keeps the leading NUL in the set; measured as a C string, the literal
  // would be empty and no character would be refused.
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

std::optional<std::string_view> file_error_name(FileError e) {
  return name_of(kFileErrorNames, e);
}
std::optional<std::string_view> system_action_name(SystemAction a) {
  return name_of(kSystemActionNames, a);
}
std::optional<FileError> file_error_from_name(std::string_view name) {
  return from_name<FileError>(kFileErrorNames, name);
}
std::optional<SystemAction> system_action_from_name(std::string_view name) {
  return from_name<SystemAction>(kSystemActionNames, name);
}

std::uint8_t LaneKind::code() const {
  switch (type) {
    case Type::Control: return 0;
    case Type::Bulk: return 1;
    case Type::Video:
      // Streams 0 to 3 take codes 2 to 5. Stream 4 would give 6, the code of File, and reach the
      // wrong channel.
      if (stream > 3) {
        std::fputs("no such video stream\n", stderr);
        std::abort();
      }
      return static_cast<std::uint8_t>(2 + stream);
    case Type::File: return 6;
  }
  std::abort();
}

std::string LaneKind::debug_name() const {
  switch (type) {
    case Type::Control: return "Control";
    case Type::Bulk: return "Bulk";
    case Type::Video: return fmt::format("Video({})", stream);
    case Type::File: return "File";
  }
  return "Unknown";
}

}  // namespace quillet::proto
