/*
 * Resolves colour and font names against the tables from global.xml, with fallbacks.
 */
#include "sorvel/skin/resources.hpp"

#include "sorvel/skin/control.hpp"

namespace sorvel::skin {

std::optional<std::uint32_t> Resources::color(std::string_view value) const {
  if (value.empty()) return std::nullopt;
  // The table comes first; only unknown names are parsed.
  if (const auto it = colors.find(value); it != colors.end()) return it->second;
  return parse_argb(value);
}

FontSpec Resources::font(std::string_view id) const {
  FontSpec spec;
  if (const auto it = fonts.find(id); it != fonts.end()) spec = it->second;
  // Also covers a known font that has no families.
  if (spec.families.empty() || spec.families == "system") spec.families = default_families;
  return spec;
}

}  // namespace sorvel::skin
