/*
 * Parses a comma-separated filter text into directives and works out which level applies to a
 * target. Parsing is all or nothing: one bad entry rejects the whole text, and `from_env_value`
 * then falls back to the default filter. Lookups scan the directives in order and keep the longest
 * target that covers the name asked for.
 */
#include "quillet/base/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "quillet/base/utf8.hpp"

namespace quillet::base::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Spaces and '=' are not allowed, so "qu ill=debug" is rejected rather than kept as a target that
// could never match.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // With `<=` an empty text or a trailing comma gives one last empty entry, which is skipped.
  // Since `start` then moves past the size, the loop ends.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto entry = trim(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A bare word has to be a level; it becomes the default, stored with an empty target.
      auto level = parse_level(entry);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
      continue;
    }
    auto target = trim(entry.substr(0, eq));
    auto level = parse_level(trim(entry.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_ = {{"", Level::info}, {"ngtcp2", Level::warn}};
  return f;
}

Filter Filter::fixed(Level level) {
  Filter f;
  f.directives_ = {{"", level}};
  return f;
}

Filter Filter::from_env_value(const char* value) {
  // The null test must come first, because a string view can't be made from a null pointer. An
  // empty string is not treated as unset: it parses to a filter without directives.
  if (value == nullptr || !is_valid_utf8(value)) return default_filter();
  return parse(value).value_or(default_filter());
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = d.target.empty() || covers(d.target, target);
    // Later directives of equal specificity override earlier ones.
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  return directives_.empty() ? kUndirectedLevel : Level::off;
}

Level Filter::max_level() const {
  Level most = directives_.empty() ? kUndirectedLevel : Level::off;
  // A more verbose level has a smaller value, so the minimum is the most verbose one.
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

}  // namespace quillet::base::log
