/*
 * Creates the process's flag on first use, reading the setting just once.
 */
#include "quillet/app/host/ending/lock_on_end.hpp"

#include "quillet/app/config/settings.hpp"

namespace quillet::host {

LockOnEndFlag& lock_on_end() {
  static LockOnEndFlag flag(config::settings().lock_on_end);
  return flag;
}

}  // namespace quillet::host
