/*
 * Puts the application into console mode and gives the console socket its view of it. Entering
 * looks for a key pair this account can open, makes and saves one if there is none, stores it in
 * the shared state, marks the mode in the status and then queues the opening of the window. The
 * socket's side reads the identity under the link mutex and follows the mode through a watcher on
 * the same status. A separate function assembles the settings, host name and controller parts that
 * console connections share.
 */
#include "quillet/app/shell/console_mode.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/config/relay_trust.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/page_sources.hpp"
#include "quillet/base/log.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/platform/linux/ifaces/interfaces.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kConsoleModeLog{"quillet_lib"};
constexpr std::size_t kSecretKeySize = 32;

// An identity is the 32 secret bytes followed by the public key derived from them, so storing the
// secret half is enough to rebuild the whole. The length is checked first because the copies below
// would otherwise run past the key.
base::Result<Identity> identity_of(std::span<const std::uint8_t> secret) {
  if (secret.size() != kSecretKeySize) return base::fail("the console key has the wrong length");
  link::crypto::Key32 key;
  std::copy(secret.begin(), secret.end(), key.data());
  const auto public_key = QUILLET_TRY(link::crypto::x25519_public_key(key));
  Identity identity;
  std::copy(secret.begin(), secret.end(), identity.data());
  std::copy(public_key.begin(), public_key.end(), identity.data() + kSecretKeySize);
  return identity;
}

class StatusModeWatch final : public console::ModeWatch {
 public:
  StatusModeWatch(const SharedStatus& status, base::Executor ex) : watcher_(status.subscribe(std::move(ex))) {}
  // Reading also marks the status as seen, so a change made after this read is still reported by
  // the next changed().
  bool console_mode() override {
    return watcher_.read_and_mark([](const StatusValue& v) { return v.console_mode; });
  }
  // Wakes for a change to the status as a whole, not only to the mode, so the caller has to read
  // the mode again. False means that the wait failed and no further change can be expected from
  // it.
  base::Awaitable<bool> changed() override {
    const base::Result<void> changed = co_await watcher_.changed();
    co_return changed.has_value();
  }

 private:
  StatusWatcher watcher_;
};

// Saves a new identity's secret, protected for this account: into
// config.toml, or through the service, which owns the file.
void save_new_identity(ShellApp& app, const Identity& identity) {
  auto text = secrets::protect_to_text(std::span<const std::uint8_t>(identity.data(), kSecretKeySize),
                                       secrets::SecretPurpose::console_identity, *app.data_protection);
  // Failures to save are only logged: the caller goes on with the identity in memory for this run.
  if (!text) {
    QLOG_WARN(kConsoleModeLog, "can't save the console key: {:#}", text.error());
    return;
  }
  if (app.state.service_client) {
    (void)app.push_agent(service::to_agent::SaveControllerKey{std::move(*text)});
    return;
  }
  if (auto saved = config::save_console_identity(*app.store, *text); !saved) {
    QLOG_WARN(kConsoleModeLog, "can't save the console key: {:#}", saved.error());
  }
}

}  // namespace

std::optional<Identity> load_console_identity(config::Store& store, secrets::DataProtection& dp) {
  if (!store.path()) return std::nullopt;
  auto text = config::read_text(*store.path());
  if (!text || !*text) return std::nullopt;
  auto doc = toml::Document::parse(**text);
  if (!doc) return std::nullopt;
  const toml::Node* table = doc->root().find("controller");
  const toml::Node* keys = table != nullptr ? table->find("keys") : nullptr;
  if (keys == nullptr || keys->type != toml::Type::array) return std::nullopt;
  // Several accounts may have keys in this one array. Entries that aren't strings, don't decrypt
  // or have the wrong length are passed over, and the first usable one wins.
  for (const toml::Node& key : keys->array) {
    const std::string* stored = key.as_string();
    if (stored == nullptr) continue;
    auto secret = secrets::decrypt_secret(*stored, secrets::SecretPurpose::console_identity, dp);
    if (!secret) continue;  // another account's, or damaged
    if (auto identity = identity_of(secret->span())) return std::move(*identity);
  }
  return std::nullopt;
}

base::Result<Identity> new_console_identity(base::Random& random) {
  base::SecretBytes secret(kSecretKeySize);
  random.fill(secret.span());
  return identity_of(secret.span());
}

void enter_console_mode(ShellApp& app) {
  std::optional<Identity> identity = load_console_identity(*app.store, *app.data_protection);
  if (!identity) {
    auto made = new_console_identity();
    // Returning here, before the state or the status is touched, is what keeps the application in
    // host mode.
    if (!made) {
      QLOG_ERROR(kConsoleModeLog, "can't make the console key: {:#}", made.error());
      return;
    }
    save_new_identity(app, *made);
    identity = std::move(*made);
  }
  {
    // The identity is in place before the status announces console mode, since a watcher woken by
    // that change may ask for it at once. The lock ends with this block and isn't held while
    // watchers are woken.
    std::lock_guard lock(app.state.link_mutex);
    app.state.console_identity = std::move(identity);
  }
  // Both fields change in one step, so no watcher sees console mode together with the relay state
  // of an earlier session.
  app.state.status.modify([](StatusValue& v) {
    v.console_mode = true;
    v.console_server = link::relay::ServerState{link::relay::ServerState::Kind::connecting, std::nullopt};
  });
  // exchange gives the previous value: if an opening is already under way, this entry queues no
  // second one.
  if (app.state.console_opening.exchange(true)) return;
  // The task holds a reference, so the application's parts must outlive the runtime's queue.
  boost::asio::post(app.runtime, [&app] { open_console_window(app.shell, app.state, app.runtime_dir); });
}

// Returns a copy taken under the lock, so the caller's identity is unaffected when the mode ends.
std::optional<Identity> AppConsoleShell::console_identity() const {
  std::lock_guard lock(state_.link_mutex);
  return state_.console_identity;
}

std::unique_ptr<console::ModeWatch> AppConsoleShell::watch_mode() {
  return std::make_unique<StatusModeWatch>(state_.status, ex_);
}

void AppConsoleShell::mirror_server_state(const console::ServerState& state) { state_.status.set_console_server(state); }

std::vector<std::string> AppConsoleShell::page_sources() const { return shell::page_sources(); }

console::ConsoleApp make_console_app(AppState& state, base::Executor runtime, base::Executor blocking,
                                     config::Store& store) {
  const auto& info = platform::host_info();
  const config::Settings& settings = config::settings();
  auto controller = std::make_shared<link::controller::ControllerConfig>(
      link::controller::ControllerConfig{config::server_pin(settings, info.name, info.os, store)});
  controller->candidates.enumerator = std::make_shared<platform::ifaces::LinuxInterfaces>();
  controller->candidates.blocking = std::move(blocking);
  console::ConsoleApp app;
  app.runtime = runtime;
  app.shell = std::make_shared<AppConsoleShell>(state, runtime);
  // Has to come before the controller is moved below, because the pinned flag is read from it. The
  // language is a function, asked anew each time, while the other values are fixed here.
  app.app_info = {
      .server = settings.server,
      .pinned = std::holds_alternative<link::relay::FixedPin>(controller->server.pin),
      .hostname = info.name,
      .lang = [] { return std::string(config::language_text(config::resolve_ui_language())); },
      .config_path = store.path() ? std::optional(store.path()->string()) : std::nullopt,
  };
  app.controller = std::move(controller);
  app.start_session = link::controller::start_session;
  // The program's console window is on this computer: its sessions share
  // this computer's clipboard with the host.
  app.clipboard_hook = clipboard::local_clipboard_handle;
  return app;
}

}  // namespace quillet::shell
