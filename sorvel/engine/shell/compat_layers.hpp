// The compatibility settings a system may keep for programs by their path,
// which can break the game's window. Linux keeps none: its store is empty,
// and the repair then finds nothing to clean.
#pragma once

#include <string>
#include <vector>

namespace sorvel::engine {

class CompatLayerStore {
 public:
  virtual ~CompatLayerStore() = default;
  // The names of the stored values (program paths), in the store's order;
  // empty when the store can't be opened.
  [[nodiscard]] virtual std::vector<std::string> ValueNames() = 0;
  // Removes one value; false when it could not be removed.
  [[nodiscard]] virtual bool DeleteValue(const std::string& name) = 0;
};

class EmptyCompatLayerStore final : public CompatLayerStore {
 public:
  std::vector<std::string> ValueNames() override { return {}; }
  bool DeleteValue(const std::string&) override { return false; }
};

// Removes every value whose name contains "l2.exe", letter case ignored;
// returns how many were removed.
[[nodiscard]] int RepairWindowCompat(CompatLayerStore& store);

}  // namespace sorvel::engine
