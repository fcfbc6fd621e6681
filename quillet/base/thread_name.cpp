/*
 * Cuts a thread name to 15 bytes, keeping a numeric suffix where it fits, and gives it to the
 * calling thread.
 */
#include "quillet/base/thread_name.hpp"

#include <pthread.h>

namespace quillet::base {

std::string linux_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::string out(name);
  if (out.starts_with("quillet-")) out = "q-" + out.substr(8);
  if (out.size() <= kMax) return out;
  auto dash = out.find_last_of('-');
  bool numbered = dash != std::string::npos && dash + 1 < out.size() &&
                  out.find_first_not_of("0123456789", dash + 1) == std::string::npos;
  if (!numbered || out.size() - dash >= kMax) return out.substr(0, kMax);
  std::string suffix = out.substr(dash);
  // For "q-virtual-display-12" the suffix takes 3 bytes, leaving 12: "q-virtual-di-12".
  return out.substr(0, kMax - suffix.size()) + suffix;
}

void set_thread_name(std::string_view design_name) {
  pthread_setname_np(pthread_self(), linux_thread_name(design_name).c_str());
}

}  // namespace quillet::base
