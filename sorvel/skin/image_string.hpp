// The skin's picture references: "file='a.png' dest='l,t,r,b' destscale='false'",
// or a bare file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvel/skin/control.hpp"

namespace sorvel::skin {

struct ImageString {
  std::string file;
  std::optional<Rect> dest;         // inside the control; negative numbers allowed
  std::optional<bool> dest_scale;   // kept as written

  [[nodiscard]] static ImageString Parse(std::string_view text);
  [[nodiscard]] std::string ToString() const;
  bool operator==(const ImageString&) const = default;
};

}  // namespace sorvel::skin
