/*
 * Turns the saved configuration into a running host. prepare_host reads config.toml once for the
 * pairing state and the key, puts the fixed code over the saved one, writes that back, and builds
 * the handler and the gate around the resulting identity. start prepares first, then hands
 * handler, gate, command receiver and connector to the runner, and returns the sending end and the
 * runner's task to the caller. Failed saves are logged and not returned, so a broken file costs
 * persistence and not the start.
 */
#include "quillet/app/host/gate/host_start.hpp"

#include <algorithm>

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/config/protected_values.hpp"
#include "quillet/app/config/relay_trust.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/app/host/gate/settings_commands.hpp"
#include "quillet/app/host/session/host_session.hpp"
#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/host/runner.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/platform/linux/ifaces/interfaces.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host"};

using link::host::HostGate;
using link::host::HostStatus;
using link::host::kMaxPaired;

// References only, so whatever a HostEnvironment points to must stay alive while a Deps built from
// it is in use. deps_of chooses each one separately, so a caller can replace one and keep the
// process's other two.
struct Deps {
  config::Store& store;
  const config::Settings& settings;
  secrets::DataProtection& dp;
};

Deps deps_of(const HostEnvironment& env) {
  return {env.store ? *env.store : config::store(), env.settings ? *env.settings : config::settings(),
          env.dp ? *env.dp : secrets::account_data_protection()};
}

// What config.toml remembers of the gate, and the saved identity key when
// it opens as 32 bytes. Read without the config lock; a missing, unreadable
// or invalid file gives an empty gate.
struct SavedGate {
  HostGate gate;
  std::optional<base::SecretArray<32>> key;
};

SavedGate read_saved_gate(const Deps& d) {
  SavedGate out;
  const auto& path = d.store.path();
  if (!path) return out;
  auto text = config::read_text(*path);
  if (!text || !*text) return out;
  auto doc = toml::Document::parse(**text);
  if (!doc) return out;
  const toml::Node& root = doc->root();
  if (const toml::Node* host = root.find("host"); host != nullptr && host->is_table()) {
    // A key that doesn't open or has another length leaves out.key empty, and
    // load_or_create_identity then makes a new one. The length is checked first because
    // first<32>() needs at least 32 bytes.
    if (auto key = config::read_secret(*host, "key", secrets::SecretPurpose::host_identity, d.dp);
        key && key->size() == 32) {
      out.key.emplace(key->span().first<32>());
    }
    if (auto pairing = config::read_secret(*host, "pairing", secrets::SecretPurpose::pairing_code, d.dp)) {
      out.gate.pairing_code.assign(pairing->span().begin(), pairing->span().end());
    }
    if (const toml::Node* locked = host->find("pairing_locked"); locked != nullptr) {
      out.gate.pairing_locked = locked->as_bool().value_or(false);
    }
    if (const toml::Node* paired = root.find("paired"); paired != nullptr) {
      out.gate.paired = config::parse_paired(*paired);
    }
  }
  return out;
}

// Builds the 64-byte layout the other helpers rely on: the private key in bytes 0 to 31, the
// public key derived from it in bytes 32 to 63. public_hex takes the last half and save_identity
// the first, so the order can't change here alone.
std::optional<HostHandler::Identity> identity_of(const base::SecretArray<32>& private_key) {
  auto public_key = link::crypto::x25519_public_key(private_key);
  if (!public_key) return std::nullopt;
  HostHandler::Identity id;
  std::copy(private_key.span().begin(), private_key.span().end(), id.span().begin());
  std::copy(public_key->begin(), public_key->end(), id.span().begin() + 32);
  return id;
}

std::string public_hex(const HostHandler::Identity& id) { return proto::key_to_hex(id.span().last<32>()); }

base::Result<> save_identity(const Deps& d, const HostHandler::Identity& id) {
  // Only the private half is stored, since identity_of derives the public one at each load.
  // Protecting it before the update means that a failure here returns with the file untouched.
  const std::string stored =
      QUILLET_TRY(secrets::protect_to_text(id.span().first<32>(), secrets::SecretPurpose::host_identity, d.dp));
  const auto language = d.store.language();
  return d.store.update([&](toml::Document& doc) -> base::Result<> {
    const auto host = QUILLET_TRY(config::host_table(doc, language));
    return doc.set(host, "key", toml::Value::of_string(stored));
  });
}

// The saved key's identity, or a new one saved in config.toml.
HostHandler::Identity load_or_create_identity(const Deps& d, const std::optional<base::SecretArray<32>>& saved) {
  if (saved) {
    if (auto id = identity_of(*saved)) return std::move(*id);
  }
  std::optional<HostHandler::Identity> id;
  // Draws again whenever no public key can be derived, so id holds a value once the loop ends.
  while (!id) {
    base::SecretArray<32> fresh;
    base::secure_random().fill(fresh.span());
    id = identity_of(fresh);
  }
  if (auto saved_now = save_identity(d, *id); !saved_now) {
    QLOG_WARN(kLog, "can't save this computer's identity ({:#}); controllers will see a new one after a restart",
              saved_now.error());
  }
  QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("key", public_hex(*id))}),
              "created this computer's end-to-end identity");
  return std::move(*id);
}

}  // namespace

PreparedHost prepare_host(const std::shared_ptr<StatusCell>& status, const std::shared_ptr<SavedCode>& saved_code,
                          base::Executor blocking, const HostEnvironment& env) {
  const Deps d = deps_of(env);
  // Media time stamps of this process count from before the host started.
  (void)capture::capture_epoch();
  // The process's flag, which the lock-on-end command switches while the
  // program runs; a caller's own settings stand for it.
  publish_lock_setting(*status, env.settings != nullptr ? d.settings.lock_on_end : lock_on_end().get());

  // Read before anything below writes, since save_host_gate changes the same file. The key has its
  // own field, so moving the gate out leaves saved.key usable further down.
  SavedGate saved = read_saved_gate(d);
  HostGate gate = std::move(saved.gate);
  gate.pairing_code = d.settings.fixed_pairing_code;
  // The list runs from oldest to newest, so the front goes: of 70 entries with a limit of 64,
  // indexes 0 to 5 are erased and 6 to 69 stay. Without the size check, end() - kMaxPaired would
  // point before begin() for a shorter list.
  gate.pairing_locked = false;
  // The store keeps the newest controllers; the file must not keep others.
  if (gate.paired.size() > kMaxPaired) gate.paired.erase(gate.paired.begin(), gate.paired.end() - kMaxPaired);
  if (auto s = config::save_host_gate(d.store, gate.pairing_code, gate.paired, false, d.dp); !s) {
    QLOG_WARN(kLog, "can't save the fixed pairing code: {:#}", s.error());
  }

  const HostHandler::Identity identity = load_or_create_identity(d, saved.key);
  auto hooks = Gate::create(status, saved_code, std::move(blocking), d.store, d.dp, d.settings.code);
  // The callback holds its own shared_ptr to the gate, so the gate lives at least as long as the
  // callback that saves through it.
  auto handler = HostHandler::create(identity, gate, [hooks](const HostGate& g) { hooks->save(g); }, status);
  // Taken from the pairing store and not from the local gate, so the log and the status show what
  // the store really holds.
  const auto state = handler->pairing().state();
  QLOG_INFO_F(kLog,
              (base::log::Fields{base::log::field("key", public_hex(identity)),
                                 base::log::field("paired", state.paired.size())}),
              "host identity loaded");
  publish(*status, state.gate());
  return {std::move(handler), std::move(hooks)};
}

HostHandle start(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code, base::Executor ex,
                 base::Executor blocking, HostEnvironment env) {
  auto prepared = prepare_host(status, saved_code, blocking, env);
  auto [commands, receiver] = base::unbounded_channel<HostCommand>(ex);

  const Deps d = deps_of(env);
  link::host::HostRunnerInputs inputs;
  auto& link = inputs.link;
  if (env.connector) {
    link.connector = std::move(env.connector);
  } else {
    const auto& info = platform::host_info();
    link.connector = link::host::relay_connector(config::server_pin(d.settings, info.name, info.os, d.store));
  }
  link.can_save = d.store.path().has_value();
  link.status = status;
  link.handler = prepared.handler;
  link.saved_code = std::move(saved_code);
  link.gate = prepared.gate;
  link.sessions = env.sessions ? std::move(env.sessions) : host_sessions(status);
  link.commands = std::move(receiver);
  link.candidates.enumerator = std::make_shared<platform::ifaces::LinuxInterfaces>();
  link.candidates.blocking = blocking;
  inputs.repair = env.repair ? std::move(env.repair) : std::function<void()>(repair_virtual_display_at_startup);
  inputs.blocking = std::move(blocking);
  auto runner = link::host::spawn_host_runner(std::move(ex), std::move(inputs));
  // The runner already shares this handler through link.handler, so the caller and the host link
  // work on the same pairing store.
  return HostHandle{std::move(runner), std::move(commands), std::move(prepared.handler)};
}

HostHandle start(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code) {
  auto& runtime = base::Runtime::shared();
  return start(std::move(status), std::move(saved_code), runtime.executor(), runtime.blocking_executor());
}

}  // namespace quillet::host
