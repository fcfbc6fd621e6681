// A StatusNotifierWatcher of the tests' own on a bus of theirs, served from
// a thread of its own. It records each registration and each signal of the
// registered items as a line:
//   "register org.kde.StatusNotifierItem-123-1"
//   "signal NewToolTip"   "signal NewIcon"   "signal LayoutUpdated"
// and calls the last registered item on behalf of the test.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::sni::testing {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

class TestWatcher {
 public:
  // `on_record` is called with each line on the watcher's thread.
  [[nodiscard]] static base::Result<std::unique_ptr<TestWatcher>> start(
      const std::string& address, std::function<void(const std::string&)> on_record = {});
  // Leaves the bus: its name goes with its connection.
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  [[nodiscard]] std::vector<std::string> records() const;
  [[nodiscard]] std::size_t count(const std::string& line) const;
  // The bus name of the last item that registered; empty before one did.
  [[nodiscard]] std::string item() const;

  // Blocking calls to the last registered item: its property, or a method
  // of its object `path`. Not from the thread that serves the item.
  [[nodiscard]] base::Result<Variant> item_property(const char* name);
  [[nodiscard]] base::Result<Variant> call_item(const char* path, const char* interface, const char* method,
                                                GVariant* args, const char* reply_type);

  struct State;

 private:
  explicit TestWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::platform::sni::testing
