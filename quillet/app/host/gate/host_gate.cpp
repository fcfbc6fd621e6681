/*
 * Carries the pairing state and the control code between memory, config.toml and the host status.
 * Saving comes second to running: a failed write ends in a warning, and the status still shows the
 * new state. Pairing state is written on the caller's thread, while the control code is written
 * through the blocking executor so that the coroutine doesn't hold up its own. Loading goes the
 * other way and treats an unusable entry as no code at all.
 */
#include "quillet/app/host/gate/host_gate.hpp"

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include <limits>

#include "quillet/base/log.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::gate"};
const base::log::Target kConfigLog{config::kLogTarget};

// Decodes the base64 text, white space around it allowed, and opens the result under the control
// code's purpose label. The length is checked before the first 16 bytes are taken, as a shorter
// span must not be cut to 16.
base::Result<proto::RelaySecret> open_code_secret(std::string_view text, secrets::DataProtection& dp) {
  auto blob = QUILLET_TRY(secrets::base64_decode(base::trim_unicode_white_space(text)));
  auto plain = secrets::dpapi_protect(blob, secrets::purpose_label(secrets::SecretPurpose::control_code_secret),
                                      false, dp);
  // Wiped before the result is looked at, so that the failing path clears the buffer too.
  base::wipe(blob.data(), blob.size());
  if (!plain) return std::unexpected(std::move(plain).error());
  if (plain->size() != proto::RelaySecret::size()) return base::fail("the secret has the wrong length");
  return proto::RelaySecret(plain->span().first<16>());
}

}  // namespace

void publish(StatusCell& status, const HostGate& gate) {
  const std::string code = gate.pairing_code;
  const std::uint64_t paired = gate.paired.size();
  // The callback's result tells the cell whether to wake watchers. A renamed controller leaves
  // code, count and lock as they were, so it wakes nobody.
  status.modify_if([&](link::host::HostStatus& s) {
    const bool changed = !s.pairing || *s.pairing != code || s.paired != paired ||
                         s.pairing_locked != gate.pairing_locked;
    s.pairing = code;
    s.paired = paired;
    s.pairing_locked = gate.pairing_locked;
    return changed;
  });
}

base::Result<> save_control_code_blocking(config::Store& store, const std::optional<ControlCode>& value,
                                          secrets::DataProtection& dp) {
  return store.update([&](auto& doc) -> base::Result<> {
    // Checks that `code` is a table before anything else, so a file of the wrong shape fails
    // before the secret is protected and with its own message.
    QUILLET_TRY(config::code_table(doc));
    if (!value) return config::set_code_table(doc, std::nullopt);
    auto secret = QUILLET_TRY(
        secrets::protect_to_text(value->secret.span(), secrets::SecretPurpose::control_code_secret, dp));
    return config::set_code_table(doc, config::SavedCodeEntry{value->code, std::move(secret)});
  });
}

std::optional<ControlCode> load_saved_code(const std::optional<config::SavedCodeEntry>& entry,
                                          secrets::DataProtection& dp) {
  if (!entry) return std::nullopt;
  auto secret = open_code_secret(entry->secret, dp);
  if (!secret) {
    QLOG_WARN(kConfigLog, "can't use the saved control code ({:#}), getting a new one", secret.error());
    return std::nullopt;
  }
  // Checked before the narrowing cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 would turn into 0.
  if (entry->code < 0 || entry->code > std::numeric_limits<std::uint32_t>::max()) {
    QLOG_WARN(kConfigLog, "invalid saved control code {}, getting a new one", entry->code);
    return std::nullopt;
  }
  return ControlCode{static_cast<std::uint32_t>(entry->code), std::move(*secret)};
}

std::shared_ptr<Gate> Gate::create(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code,
                                   base::Executor blocking, config::Store& store, secrets::DataProtection& dp,
                                   std::optional<config::SavedCodeEntry> saved_entry) {
  return std::shared_ptr<Gate>(
      new Gate(std::move(status), std::move(saved_code), std::move(blocking), store, dp, std::move(saved_entry)));
}

std::optional<ControlCode> Gate::load_saved_code() { return host::load_saved_code(saved_entry_, dp_); }

// Publishing doesn't depend on the write, so after a failure the status is ahead of the file until
// a later save succeeds.
void Gate::save(const HostGate& gate) {
  if (auto saved = config::save_host_gate(store_, gate.pairing_code, gate.paired, gate.pairing_locked, dp_); !saved) {
    QLOG_WARN(kLog, "can't save the pairing state: {:#}", saved.error());
  }
  publish(*status_, gate);
}

// The code goes into memory first, then into the file if it changed, and into the status last, so
// watchers who see the new code find the write already tried. The status is modified even when the
// code is the same, which counts as a change for its watchers.
base::Awaitable<void> Gate::on_registered(std::uint32_t code, proto::RelaySecret secret, bool changed) {
  // Held in the coroutine frame, so the gate outlives the suspension during the write.
  const auto self = shared_from_this();
  ControlCode value{code, std::move(secret)};
  saved_code_->set(value);
  if (changed) co_await save_control_code(std::move(value));
  status_->modify([&](link::host::HostStatus& s) { s.code = code; });
}

base::Awaitable<void> Gate::save_control_code(std::optional<ControlCode> value) {
  const auto self = shared_from_this();
  // Owns both the value and the gate, because it runs on another executor and reaches the store
  // and the data protection through the gate.
  auto write = [self, value = std::move(value)] { return save_control_code_blocking(self->store_, value, self->dp_); };
  auto saved = co_await base::run_blocking(blocking_, std::move(write));
  if (!saved) QLOG_WARN(kLog, "can't save the control code: {:#}", saved.error());
}

}  // namespace quillet::host
