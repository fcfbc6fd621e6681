#include "sorvel/engine/shell/compat_layers.hpp"

namespace sorvel::engine {

int RepairWindowCompat(CompatLayerStore& store) {
  std::vector<std::string> matching;
  for (const std::string& name : store.ValueNames()) {
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("l2.exe") != std::string::npos) matching.push_back(name);
  }
  // Deleted after the listing: removing while enumerating would skip values.
  int removed = 0;
  for (const std::string& name : matching) removed += store.DeleteValue(name) ? 1 : 0;
  return removed;
}

}  // namespace sorvel::engine
