/*
 * Turns the identifier of a menu item or page action into work on the running application.
 * on_tray_menu_event filters the identifier and picks a branch; host commands then go through
 * with_link, which chooses between a host in this process and the pipe to the service, and what is
 * left falls to command_action when a ShellApp is attached. Toggles read the current flag from the
 * shared status, send its opposite and then touch the status so that its watchers are woken.
 * Slower work, such as saving a setting or starting the service, is handed to spawn_job.
 */
#include "quillet/app/shell/tray_menu.hpp"

#include <algorithm>
#include <array>

#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/desktop_setup.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/app/shell/ui_language_switch.hpp"
#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kMenuLog{"quillet_lib"};

// Every action the menu and the pages may name, matched exactly.
constexpr std::array<std::string_view, 21> kActions = {
    "quit",          "to_host",      "show_host",         "lang_zh",      "lang_en",       "kick_all",
    "new_code",      "new_pairing",  "forget_paired",     "lock_on_end",  "prevent_sleep", "autostart",
    "start_service", "copy_code",    "copy_pairing",      "update_check", "update_install", "update_page",
    "update_auto",   "update_stable", "update_prerelease",
};

// Both failures are only logged, so quit_application goes on to release the link and exit whatever
// happens here.
void stop_service(service::ServiceManager& services) {
  auto opened = services.open_service();
  if (!opened) {
    QLOG_WARN(kMenuLog, "can't stop the Quillet service: {:#}", opened.error());
    return;
  }
  if (!*opened) return;  // not installed
  if (auto stopped = services.stop_service(**opened); !stopped) {
    QLOG_WARN(kMenuLog, "can't stop the Quillet service: {:#}", stopped.error());
  }
}

// The empty modify changes no value; it is there for the notification, so that a view showing a
// stale check mark catches up.
void force_refresh(AppState& state) { state.status.modify([](StatusValue&) {}); }

// Under the link mutex, held only for the push or the job's start.
template <class OwnHost, class Pipe>
void with_link(AppState& state, OwnHost&& own, Pipe&& pipe) {
  // Without a link neither callback runs and the action is dropped. The callbacks run inside the
  // lock, so the handle or sender they are given is used only while the link can't be replaced. A
  // link that isn't in-process must be a PipeLink, since std::get throws for anything else.
  std::lock_guard lock(state.link_mutex);
  if (!state.host_link) return;
  if (auto* in = std::get_if<InProcessLink>(&*state.host_link)) {
    own(in->handle);
  } else {
    pipe(std::get<PipeLink>(*state.host_link).commands);
  }
}

// The caller passes the same command in both forms because only with_link knows, under the mutex,
// which kind of host is attached.
void host_command(Desktop& app, link::host::HostCommand command, service::ToAgent message) {
  with_link(
      app.state, [&](host::HostHandle& h) { (void)h.commands.try_send(command); },
      [&](base::Sender<service::ToAgent>& q) { push_agent_command(q, std::move(message)); });
}

void renew_pairing(Desktop& app, bool forget) {
  with_link(
      app.state,
      [&](host::HostHandle& h) {
        // The job gets its own copies of the function and the handler, so it doesn't reach into
        // the link after the mutex is released.
        app.parts.spawn_job([renew = app.parts.renew_pairing, handler = h.handler, forget] { renew(handler, forget); });
      },
      [&](base::Sender<service::ToAgent>& q) {
        push_agent_command(q, forget ? service::ToAgent{service::to_agent::ForgetPaired{}}
                                     : service::ToAgent{service::to_agent::NewPairingCode{}});
      });
}

void toggle_lock_on_end(Desktop& app) {
  // An empty flag means that no value has been reported, so there is nothing to invert and only
  // the refresh happens. A reported true sends false, through either kind of link.
  const std::optional<bool> flag = app.state.status.read([](const StatusValue& v) { return v.host.lock_on_end; });
  if (flag) {
    with_link(
        app.state,
        [&](host::HostHandle&) {
          // The status is captured by reference, so it must outlive the job.
          app.parts.spawn_job([set = app.parts.set_lock_on_end, &status = app.state.status, on = !*flag] { set(status, on); });
        },
        [&](base::Sender<service::ToAgent>& q) { push_agent_command(q, service::to_agent::SetLockOnEnd{!*flag}); });
  }
  force_refresh(app.state);
}

// The process's own autostart value wins over the service's: with own at false the job sets true,
// and the service's flag isn't looked at. With neither present, only the refresh runs.
void toggle_autostart(Desktop& app) {
  const auto [service, own] = app.state.status.read([](const StatusValue& v) {
    return std::pair(v.service ? std::optional<bool>(v.service->autostart) : std::nullopt, v.autostart);
  });
  if (own) {
    app.parts.spawn_job([&app, on = !*own] { set_autostart(*app.parts.store, *app.parts.records, app.state.status, on); });
  } else if (service) {
    std::lock_guard lock(app.state.link_mutex);
    auto* pipe = app.state.host_link ? std::get_if<PipeLink>(&*app.state.host_link) : nullptr;
    // The local variable named service doesn't hide the namespace here, because lookup of a name
    // before :: ignores variables.
    if (pipe != nullptr) push_agent_command(pipe->commands, service::to_agent::SetAutostart{!*service});
  }
  force_refresh(app.state);
}

// The actions that are the pages' operations too.
bool command_action(ShellApp& c, std::string_view id) {
  if (id == "to_host") {
    (void)c.shell.post([&c] { switch_to_host(c); });
  } else if (id == "lang_zh" || id == "lang_en") {
    switch_ui_language(c, id == "lang_zh" ? config::UiLanguage::Zh : config::UiLanguage::En);
  } else if (id == "copy_code" || id == "copy_pairing") {
    on_host_action(c, id);
  } else if (id == "update_check") {
    request_update_check(c);
  } else if (id == "update_install") {
    install_update(c);
  } else if (id == "update_page") {
    open_update_page(c);
  } else if (id == "update_auto") {
    // Inverts the shared value; the nullopt leaves the channel out of the request, just as the
    // channel actions below leave out the automatic check.
    const bool on = c.state.status.read([](const StatusValue& v) { return v.update.auto_check; });
    apply_update_settings(c, std::nullopt, !on);
  } else if (id == "update_stable" || id == "update_prerelease") {
    apply_update_settings(c, id == "update_stable" ? UpdateChannel::Stable : UpdateChannel::Prerelease, std::nullopt);
  } else {
    return false;
  }
  return true;
}

}  // namespace

TrayMenu build_tray(config::UiLanguage language) {
  // The title's identifier isn't in kActions, so an event carrying it would be ignored even if a
  // shell delivered one.
  return {
      {.id = "title", .label = std::string(kTrayTitle), .enabled = false},
      {.id = "quit", .label = language == config::UiLanguage::Zh ? "退出" : "Quit", .enabled = true},
  };
}

void quit_application(Desktop& app) {
  // The stop runs on the caller's thread, so a slow service delays the exit. The shell is asked to
  // exit last, after the service call and the release of the link.
  if (app.state.service_client) stop_service(*app.parts.services);
  app.state.release_link();
  app.shell.exit(0);
}

void on_tray_menu_event(Desktop& app, std::string_view id) {
  // A new action needs an entry in kActions as well as a branch, or it is dropped here. The match
  // is case-sensitive: "quit" passes, "Quit" doesn't.
  if (std::ranges::find(kActions, id) == kActions.end()) return;
  if (id == "quit") {
    quit_application(app);
  } else if (id == "show_host") {
    show_host_window(app);
  } else if (id == "kick_all") {
    host_command(app, link::host::HostCommand::KickAll, service::to_agent::KickAll{});
  } else if (id == "new_code") {
    host_command(app, link::host::HostCommand::NewCode, service::to_agent::NewCode{});
  } else if (id == "new_pairing" || id == "forget_paired") {
    renew_pairing(app, id == "forget_paired");
  } else if (id == "lock_on_end") {
    toggle_lock_on_end(app);
  } else if (id == "prevent_sleep") {
    // This host never reports the flag, and the pipe has no command for it.
    force_refresh(app.state);
  } else if (id == "autostart") {
    toggle_autostart(app);
  } else if (id == "start_service") {
    app.parts.spawn_job([services = app.parts.services] { start_service_or_warn(*services); });
  } else if (app.commands != nullptr) {
    (void)command_action(*app.commands, id);
  }
}

}  // namespace quillet::shell
