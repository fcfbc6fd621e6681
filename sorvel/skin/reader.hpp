// Reads the skin's XML: global.xml's resources and a window's layout.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "quillet/base/error.hpp"
#include "sorvel/skin/control.hpp"
#include "sorvel/skin/resources.hpp"

namespace sorvel::skin {

// Makes the control for an XML class that isn't a standard one; null when
// the name is unknown to it.
using CustomFactory = std::function<std::unique_ptr<Control>(std::string_view xml_class)>;
// Stand-ins for the launcher's two custom classes, "DownloadProgress" and
// "VideoBg", until their real controls exist.
[[nodiscard]] CustomFactory placeholder_custom_controls();

// <Global> with <Font id name size bold/>, <TextColor name value/> and
// <Class name attr=… …/>.
[[nodiscard]] quillet::base::Result<Resources> ReadGlobal(std::string_view xml);
// A <Window> and its controls. A control's class attributes apply before
// its own.
[[nodiscard]] quillet::base::Result<std::unique_ptr<Control>> ReadLayout(std::string_view xml,
                                                                         const Resources& resources,
                                                                         const CustomFactory& custom);

}  // namespace sorvel::skin
