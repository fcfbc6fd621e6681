/*
 * Reads version text into numbers and an optional pre-release label, and puts two such versions in
 * order. parse_version splits at the first dash and gives nothing when either side breaks the
 * form. It also lower-cases the label, which lets compare use plain string order.
 */
#include "quillet/app/update/version.hpp"

#include <charconv>

namespace quillet::update {
namespace {

constexpr std::size_t kMaxNumbers = 4;
constexpr std::size_t kMaxLabel = 16;

// Nine digits at most: 999999999 fits 32 bits, while ten digits might not. The end check refuses
// trailing text such as "1x".
std::optional<std::uint32_t> number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  const std::size_t dash = text.find('-');
  std::string_view numbers = text.substr(0, dash);
  while (true) {
    const std::size_t dot = numbers.find('.');
    auto n = number(numbers.substr(0, dot));
    if (!n || v.numbers.size() == kMaxNumbers) return std::nullopt;
    v.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    numbers.remove_prefix(dot + 1);
  }
  if (dash == std::string_view::npos) return v;
  std::string_view suffix = text.substr(dash + 1);
  std::size_t letters = 0;
  while (letters < suffix.size() && is_letter(suffix[letters])) ++letters;
  if (letters == 0 || letters > kMaxLabel) return std::nullopt;
  v.label = std::string(suffix.substr(0, letters));
  // Setting this bit turns 'R' (0x52) into 'r' (0x72); it's right only because the label holds
  // nothing but ASCII letters.
  for (char& c : v.label) c = static_cast<char>(c | 0x20);
  suffix.remove_prefix(letters);
  // "-rc.1" and "-rc1" read the same; a bare "-rc" keeps number 0.
  if (suffix.starts_with('.')) suffix.remove_prefix(1);
  if (!suffix.empty()) {
    auto n = number(suffix);
    if (!n) return std::nullopt;
    v.label_number = *n;
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  // Missing numbers count as 0, so 1.2 equals 1.2.0.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // A pre-release comes before its release.
  if (a.prerelease() != b.prerelease()) return a.prerelease() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Labels sort alphabetically, then by number: rc.2 comes before rc.10.
  if (a.label != b.label) return a.label <=> b.label;
  return a.label_number <=> b.label_number;
}

}  // namespace quillet::update
