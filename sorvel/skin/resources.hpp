// The skin's shared resources from global.xml: fonts, colour names and
// classes (named attribute sets).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::skin {

// The families a font name of "system" (or none) stands for.
inline constexpr std::string_view kDefaultFamilies = "微软雅黑,WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif";

struct FontSpec {
  std::string families;  // a comma-separated list, first choice first
  int size = 12;         // pixels
  bool bold = false;
};

struct Resources {
  std::map<std::string, FontSpec, std::less<>> fonts;
  std::map<std::string, std::uint32_t, std::less<>> colors;  // name → 0xAARRGGBB
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> classes;
  std::string default_families{kDefaultFamilies};

  // A colour attribute: a name from the table or "#AARRGGBB".
  [[nodiscard]] std::optional<std::uint32_t> color(std::string_view value) const;
  // A font id; unknown ids and "" give the default font at size 12.
  [[nodiscard]] FontSpec font(std::string_view id) const;
};

}  // namespace sorvel::skin
