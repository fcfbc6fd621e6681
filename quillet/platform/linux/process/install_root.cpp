/*
 * Reads the root folder from the environment on each call and puts the machine-wide state folder
 * below it.
 */
#include "quillet/platform/linux/process/install_root.hpp"

#include <cstdlib>

namespace quillet::platform {

std::filesystem::path install_root() {
  const char* root = std::getenv("QUILLET_INSTALL_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  return root;
}

// The right side has no leading slash, since an absolute path there would replace the root.
std::filesystem::path machine_state_dir() { return install_root() / "var/lib/quillet"; }

}  // namespace quillet::platform
