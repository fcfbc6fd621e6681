/*
 * Carries out setting changes while the host runs. set_lock_on_end works in a fixed order, file,
 * flag, status: the flag changes only after the store reports success, and the status then repeats
 * the flag.
 */
#include "quillet/app/host/gate/settings_commands.hpp"

#include "quillet/app/config/comment_blocks.hpp"
#include "quillet/base/log.hpp"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::settings"};

}  // namespace

void publish_lock_setting(StatusCell& status, bool lock_on_end) {
  status.modify_if([&](link::host::HostStatus& s) {
    // Worked out before the writes below, which would make the comparison come out equal;
    // modify_if gets it as the answer to whether anything changed.
    const bool changed = s.lock_on_end != lock_on_end || s.prevent_sleep.has_value();
    s.lock_on_end = lock_on_end;
    s.prevent_sleep.reset();
    return changed;
  });
}

void set_lock_on_end(config::Store& store, LockOnEndFlag& flag, StatusCell& status, bool on) {
  const auto block = config::blocks::lock_on_end(store.language());
  auto saved = store.update([&](toml::Document& doc) {
    return config::set_with_comment(doc, "lock_on_end", toml::Value::of_bool(on), block);
  });
  if (!saved) {
    QLOG_WARN(kLog, "can't change locking the screen when the remote control ends: {:#}", saved.error());
  } else {
    flag.set(on);
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("on", on)}),
                "locking the screen when the remote control ends: changed");
  }
  // Publishes the flag and not the requested value: if the flag is false and saving true fails,
  // the status says false.
  publish_lock_setting(status, flag.get());
}

void set_lock_on_end(StatusCell& status, bool on) { set_lock_on_end(config::store(), lock_on_end(), status, on); }

void renew_pairing_code(link::host::PairingStore& pairing, bool forget) {
  if (forget) {
    pairing.forget_all();
  } else {
    pairing.new_code();
  }
}

}  // namespace quillet::host
