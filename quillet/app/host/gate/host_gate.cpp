#include "quillet/app/host/gate/host_gate.hpp"

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::gate"};

}  // namespace

void publish(StatusCell& status, const HostGate& gate) {
  const std::string code = gate.pairing_code;
  const std::uint64_t paired = gate.paired.size();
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
    QUILLET_TRY(config::code_table(doc));
    if (!value) return config::set_code_table(doc, std::nullopt);
    auto secret = QUILLET_TRY(
        secrets::protect_to_text(value->secret.span(), secrets::SecretPurpose::control_code_secret, dp));
    return config::set_code_table(doc, config::SavedCodeEntry{value->code, std::move(secret)});
  });
}

std::shared_ptr<Gate> Gate::create(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code,
                                   base::Executor blocking, config::Store& store, secrets::DataProtection& dp) {
  return std::shared_ptr<Gate>(new Gate(std::move(status), std::move(saved_code), std::move(blocking), store, dp));
}

void Gate::save(const HostGate& gate) {
  if (auto saved = config::save_host_gate(store_, gate.pairing_code, gate.paired, gate.pairing_locked, dp_); !saved) {
    QLOG_WARN(kLog, "can't save the pairing state: {:#}", saved.error());
  }
  publish(*status_, gate);
}

base::Awaitable<void> Gate::on_registered(std::uint32_t code, proto::RelaySecret secret, bool changed) {
  const auto self = shared_from_this();
  ControlCode value{code, std::move(secret)};
  saved_code_->set(value);
  if (changed) co_await save_control_code(std::move(value));
  status_->modify([&](link::host::HostStatus& s) { s.code = code; });
}

base::Awaitable<void> Gate::save_control_code(std::optional<ControlCode> value) {
  const auto self = shared_from_this();
  auto write = [self, value = std::move(value)] { return save_control_code_blocking(self->store_, value, self->dp_); };
  auto saved = co_await base::run_blocking(blocking_, std::move(write));
  if (!saved) QLOG_WARN(kLog, "can't save the control code: {:#}", saved.error());
}

}  // namespace quillet::host
