// Where the skin's files come from: a resources folder on disk or the
// archive inside the program. Paths are relative to the resources root
// ("themes/default/global.xml").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"
#include "sorvel/skin/control.hpp"
#include "sorvel/skin/memory_zip.hpp"
#include "sorvel/skin/reader.hpp"
#include "sorvel/skin/resources.hpp"

namespace sorvel::skin {

inline constexpr std::string_view kThemeFolder = "themes/default/";
inline constexpr std::string_view kLayoutFolder = "themes/default/basic/";
inline constexpr std::string_view kLayoutFile = "basic_single.xml";

class SkinSource {
 public:
  virtual ~SkinSource() = default;
  [[nodiscard]] virtual std::optional<std::string> Read(std::string_view path) const = 0;
  // Whether the skin is the program's own archive.
  [[nodiscard]] virtual bool embedded() const = 0;
};

class DiskSkin final : public SkinSource {
 public:
  explicit DiskSkin(std::string root) : root_(std::move(root)) {}  // ends with '/'
  [[nodiscard]] std::optional<std::string> Read(std::string_view path) const override;
  [[nodiscard]] bool embedded() const override { return false; }
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class ZipSkin final : public SkinSource {
 public:
  explicit ZipSkin(MemoryZip zip) : zip_(std::move(zip)) {}
  [[nodiscard]] std::optional<std::string> Read(std::string_view path) const override { return zip_.Read(path); }
  [[nodiscard]] bool embedded() const override { return true; }
  [[nodiscard]] const MemoryZip& zip() const { return zip_; }

 private:
  MemoryZip zip_;
};

// "../basic/a.png" from the layout folder → "themes/default/basic/a.png".
[[nodiscard]] std::string resolve_skin_path(std::string_view folder, std::string_view file);

struct Skin {
  Resources resources;
  std::unique_ptr<ControlTree> tree;
};

// global.xml, then the layout, into a laid-out tree.
[[nodiscard]] quillet::base::Result<Skin> LoadSkin(const SkinSource& source, const CustomFactory& custom,
                                                   std::string_view layout_file = kLayoutFile);

}  // namespace sorvel::skin
