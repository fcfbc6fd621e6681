// TOML documents shared by the tests of the reader and editor.
#pragma once

#include <string>
#include <vector>

namespace quillet::toml::corpus {

struct Case {
  std::string name;
  std::string text;
};

// Documents that are valid TOML 1.0.
[[nodiscard]] const std::vector<Case>& valid();
// Documents that TOML 1.0 refuses.
[[nodiscard]] const std::vector<Case>& invalid();
// The hand-edited files of testdata/, read from disk.
[[nodiscard]] std::vector<Case> files();

}  // namespace quillet::toml::corpus
