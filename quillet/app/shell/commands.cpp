/*
 * Answers the commands that pages send to the shell. Arguments are checked first, then the
 * commands that can answer at once are tried; the slower ones take the reply callback along to the
 * runtime, a worker pool or the window loop and answer from there. Answers and refusals alike are
 * JSON texts. The functions after the dispatcher do the work behind the commands and can be called
 * without one. Update settings go into the shared status first and are read back from it to be
 * saved, while autostart is saved first and shown in the status last.
 */
#include "quillet/app/shell/commands.hpp"

#include <memory>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>
#include <gio/gio.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillet/app/config/device_json.hpp"
#include "quillet/app/config/saved_devices.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/mode_switch.hpp"
#include "quillet/app/shell/popout_windows.hpp"
#include "quillet/app/shell/ui_language_switch.hpp"
#include "quillet/base/log.hpp"
#include "quillet/link/host/status_json.hpp"

namespace quillet::shell {
namespace {

using Json = nlohmann::json;
const base::log::Target kCommandLog{"quillet_lib"};
const base::log::Target kUpdateLog{"quillet_lib::update"};
const base::log::Target kOpenLog{"quillet_lib::update::install::windows"};
const base::log::Target kUserRecordsLog{"quillet_lib::winsvc::user"};
constexpr std::string_view kServiceUnreachable = "the Quillet service isn't reachable from this session";

const CommandResult kNull = std::string("null");

// The shell's own refusals are plain JSON texts.
std::string shell_error(std::string_view text) { return Json(std::string(text)).dump(); }

// The member of the arguments, or the refusal of a missing one.
#define QUILLET_TRY_ARG(key)                                   \
  ({                                                           \
    const auto found_ = json_.find(std::string(key));          \
    if (found_ == json_.end()) return refuse(key, "missing"); \
    &*found_;                                                  \
  })

// A command's arguments, checked before its body runs.
class Args {
 public:
  // Empty argument text counts as an empty object, so a command without arguments needn't send
  // one. The parser is told not to throw: broken text becomes a discarded value, which `malformed`
  // reports like any other non-object.
  explicit Args(const Command& command) : command_(command) {
    if (command.args_json.empty()) {
      json_ = Json::object();
      return;
    }
    json_ = Json::parse(command.args_json, nullptr, false);
  }

  // Has to be asked before the getters. They look their key up with `find`, which finds nothing in
  // a non-object, so broken text would be reported as a missing argument.
  [[nodiscard]] std::optional<std::string> malformed() const {
    if (json_.is_object()) return std::nullopt;
    return shell_error(fmt::format("invalid args for command `{}`: not an object", command_.name));
  }

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const {
    // The `return` inside the macro leaves the whole method, so a missing key never reaches the
    // type check. The pointer leads into `json_` and is good for as long as this object.
    const Json* v = QUILLET_TRY_ARG(key);
    if (!v->is_string()) return refuse(key, "expected a string");
    return v->get<std::string>();
  }
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const {
    const Json* v = QUILLET_TRY_ARG(key);
    if (!v->is_boolean()) return refuse(key, "expected a boolean");
    return v->get<bool>();
  }
  [[nodiscard]] std::expected<double, std::string> number(std::string_view key) const {
    const Json* v = QUILLET_TRY_ARG(key);
    // Integers pass too and are converted to double.
    if (!v->is_number()) return refuse(key, "expected a number");
    return v->get<double>();
  }
  // One of `accepted`, exactly.
  [[nodiscard]] std::expected<std::string, std::string> one_of(std::string_view key,
                                                               std::initializer_list<std::string_view> accepted) const {
    auto value = text(key);
    if (!value) return value;
    for (const auto a : accepted) {
      if (*value == a) return value;
    }
    // For the accepted values `zh` and `en` the refusal ends in "expected `zh` or `en`".
    std::string names;
    for (const auto a : accepted) names += fmt::format("{}`{}`", names.empty() ? "" : " or ", a);
    return refuse(key, fmt::format("unknown variant, expected {}", names));
  }
  [[nodiscard]] std::expected<std::vector<config::Device>, std::string> devices(std::string_view key) const {
    const Json* v = QUILLET_TRY_ARG(key);
    // Written out and parsed again because the device reader takes the config's own Json type.
    auto list = config::devices_from_json(config::Json::parse(v->dump()));
    if (!list) return refuse(key, fmt::format("{:#}", list.error()));
    return std::move(*list);
  }

 private:
  [[nodiscard]] std::unexpected<std::string> refuse(std::string_view key, std::string_view what) const {
    return std::unexpected(shell_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_.name, what)));
  }

  // Held by reference, so the command has to outlive this object.
  const Command& command_;
  Json json_;
};
#undef QUILLET_TRY_ARG

CommandResult failed(const base::Error& e) { return std::unexpected(failed_json(fmt::format("{:#}", e))); }
CommandResult done_or_failed(const base::Result<void>& r) { return r ? kNull : failed(r.error()); }

void refresh(AppState& state) { state.status.modify([](StatusValue&) {}); }

CommandResult set_fullscreen(Shell& shell, std::string_view label, bool on) {
  // A full-screen window can't be resized out of it; a window leaving full
  // screen is made resizable first so that it gets its size back.
  if (on) {
    // When entering full screen fails the second call isn't made, so the window stays resizable.
    if (auto r = shell.set_fullscreen(label, true); !r) return failed(r.error());
    return done_or_failed(shell.set_resizable(label, false));
  }
  if (auto r = shell.set_resizable(label, true); !r) return failed(r.error());
  return done_or_failed(shell.set_fullscreen(label, false));
}

// The arguments are checked before the window is looked up, so a bad call is refused whatever its
// label. A label that finds no pop-out is not an error: the query answers `false` and the actions
// answer `null`, which covers a window closed while the command was on its way.
CommandResult popout_command(Shell& shell, std::string_view name, const Args& args) {
  auto label = args.text("label");
  if (!label) return std::unexpected(label.error());
  std::optional<bool> on;
  if (name == "popout_set_fullscreen") {
    auto value = args.boolean("on");
    if (!value) return std::unexpected(value.error());
    on = *value;
  }
  const bool found = finds_popout(shell, *label);
  if (name == "popout_fullscreen") {
    if (!found) return std::string("false");
    auto full = shell.is_fullscreen(*label);
    if (!full) return failed(full.error());
    return std::string(*full ? "true" : "false");
  }
  if (!found) return kNull;
  // `on` was filled above for this very name, so it holds a value here.
  if (name == "popout_set_fullscreen") return done_or_failed(shell.set_fullscreen(*label, *on));
  // Only the focus decides the answer; a failed unminimize is ignored.
  if (name == "popout_focus") {
    (void)shell.unminimize(*label);
    return done_or_failed(shell.focus(*label));
  }
  return done_or_failed(shell.destroy(*label));  // popout_close
}

// The commands that answer later: run on the runtime or its blocking pool.
void console_url_task(ShellApp& app, CommandReply reply) {
  // Both pointers are read when the posted job runs, so the answer follows the console's state at
  // that moment and not when the command came. `app` is captured by reference and has to outlive
  // the job.
  boost::asio::post(app.runtime, [&app, reply = std::move(reply)] {
    if (app.console_address == nullptr || app.console_app == nullptr) {
      reply(std::unexpected(failed_json("the console isn't running")));
      return;
    }
    auto url = console::console_url(*app.console_address, *app.console_app);
    if (!url) {
      // This error can write itself as JSON, so it isn't wrapped by `failed_json`.
      reply(std::unexpected(url.error().to_json_text()));
      return;
    }
    reply(Json(*url).dump());
  });
}

void switch_to_host_task(ShellApp& app, CommandReply reply) {
  // Answered from the loop once done: no thread waits for it.
  auto done = std::make_shared<CommandReply>(std::move(reply));
  // The reply is shared because either of two places may use it: the posted job, or the branch
  // below when the loop takes no more jobs.
  if (!app.shell.post([&app, done] {
        switch_to_host(app);
        (*done)(kNull);
      })) {
    (*done)(std::unexpected(failed_json("the window loop has ended")));
  }
}

void devices_load_task(ShellApp& app, CommandReply reply) {
  boost::asio::post(app.blocking, [&app, reply = std::move(reply)] {
    // The loader returns a plain list and no error, so this command has no failure answer.
    const auto list = config::load_saved_devices(*app.store, *app.data_protection);
    reply(config::devices_to_json(list).dump());
  });
}

void devices_save_task(ShellApp& app, std::vector<config::Device> list, CommandReply reply) {
  // `mutable` lets the body move the list out of its capture.
  boost::asio::post(app.blocking, [&app, list = std::move(list), reply = std::move(reply)]() mutable {
    // Comes before the choice of who writes the file, so that both ways store the same prepared
    // list.
    auto prepared = config::devices::prepare_saved(std::move(list), *app.store, *app.data_protection);
    if (!prepared) {
      reply(failed(prepared.error()));
      return;
    }
    if (app.state.service_client) {
      // The service writes config.toml; the codes are already protected
      // for this account.
      const auto service = app.state.status.borrow().service;
      const bool connected = service && service->connected;
      // A status without a connection and a push that isn't taken give the same refusal. The
      // `null` below means that the list was handed over, not that the service has written it.
      if (!connected || !app.push_agent(service::to_agent::SaveDevices{std::move(*prepared)})) {
        reply(std::unexpected(failed_json(kServiceUnreachable)));
        return;
      }
      reply(kNull);
      return;
    }
    // Here this process writes the file itself, so the answer tells how the write went.
    reply(done_or_failed(config::save_devices(*app.store, *prepared)));
  });
}

// Answered from the files pool: the owner asked may be this process's own
// window, which answers from the loop the command came on.
void clipboard_text_task(ShellApp& app, CommandReply reply) {
  // The job captures the clipboard itself and not `app`, so it doesn't depend on `app` when it
  // runs.
  boost::asio::post(app.files, [facility = app.clipboard, reply = std::move(reply)] {
    auto text = facility ? facility->read_text() : base::fail("the program has no clipboard");
    // A clipboard without text is an ordinary outcome and isn't logged. The page can't tell the
    // cases apart: no text, an empty text and a failed read all answer `noClipboardText`.
    if (!text && !text.error().has<clipboard::ContentNotAvailable>()) {
      QLOG_DEBUG(kCommandLog, "can't read the clipboard for the page: {:#}", text.error());
    }
    if (!text || text->empty()) {
      reply(std::unexpected(std::string(R"({"kind":"noClipboardText"})")));
      return;
    }
    reply(Json(*text).dump());
  });
}

// Taking the clipboard waits for nobody but the X server.
void copy_text(ShellApp& app, const std::optional<std::string>& text, std::string_view done) {
  // With nothing to copy, such as a host without a code, the clipboard keeps what it has.
  if (!text) return;
  auto copied = app.clipboard ? app.clipboard->write_text(*text) : base::fail("the program has no clipboard");
  if (!copied) {
    QLOG_WARN(kCommandLog, "copying failed: {:#}", copied.error());
    return;
  }
  // The callers pass a fixed phrase as `done`, so this line names what was copied without showing
  // the code.
  QLOG_INFO(kCommandLog, "{}", done);
}

// The commands that answer before they return; none for a name that isn't
// one of them.
std::optional<CommandResult> answer_now(ShellApp& app, const Command& c, const Args& args) {
  Shell& shell = app.shell;
  const std::string& name = c.name;
  if (name == "host_status") return link::host::host_status_json(app.state.status.borrow().host);
  if (name == "update_status") return update_status_json(app.state.status.borrow().update);
  if (name == "host_action") {
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    // Gives back no outcome, so the page gets `null` even when copying failed; the log has the
    // reason.
    on_host_action(app, *id);
    return kNull;
  }
  if (name == "set_language") {
    auto lang = args.one_of("lang", {"zh", "en"});
    if (!lang) return std::unexpected(lang.error());
    // Dereferenced straight away, so each name accepted above has to be one that
    // `language_from_text` knows.
    switch_ui_language(app, *config::language_from_text(*lang));
    return kNull;
  }
  if (name == "warp_pointer") {
    auto x = args.number("x");
    if (!x) return std::unexpected(x.error());
    auto y = args.number("y");
    if (!y) return std::unexpected(y.error());
    // The pointer moves in the window that the command's own label names, not one given as an
    // argument. Numbers beyond the 32-bit range are clamped, not refused.
    return done_or_failed(shell.warp_pointer(c.label, pointer_coordinate(*x), pointer_coordinate(*y)));
  }
  if (name == "window_fullscreen") {
    auto full = shell.is_fullscreen(c.label);
    if (!full) return failed(full.error());
    return std::string(*full ? "true" : "false");
  }
  if (name == "set_fullscreen") {
    auto on = args.boolean("on");
    if (!on) return std::unexpected(on.error());
    return set_fullscreen(shell, c.label, *on);
  }
  if (name == "popout_fullscreen" || name == "popout_set_fullscreen" || name == "popout_focus" ||
      name == "popout_close") {
    return popout_command(shell, name, args);
  }
  if (name == "update_check") {
    // `null` says that the request was made, not that a check has ended or that there is a worker
    // to do it.
    request_update_check(app);
    return kNull;
  }
  if (name == "update_install") {
    install_update(app);
    return kNull;
  }
  if (name == "update_open_page") {
    open_update_page(app);
    return kNull;
  }
  if (name == "update_set_channel") {
    auto channel = args.one_of("channel", {"stable", "prerelease"});
    if (!channel) return std::unexpected(channel.error());
    // The empty optional leaves the automatic check as it is; the next command does the same for
    // the channel.
    apply_update_settings(app, *channel == "prerelease" ? UpdateChannel::Prerelease : UpdateChannel::Stable, std::nullopt);
    return kNull;
  }
  if (name == "update_set_auto_check") {
    auto on = args.boolean("on");
    if (!on) return std::unexpected(on.error());
    apply_update_settings(app, std::nullopt, *on);
    return kNull;
  }
  // Tells the dispatcher to try the later commands. A command that failed is different: it comes
  // back as a filled optional that holds an error.
  return std::nullopt;
}

// One path is taken for each command: the reply is either called here or moved into a single task.
// `args` ends with this function, so what a task needs is taken out of it beforehand.
void dispatch(ShellApp& app, const Command& c, CommandReply reply) {
  const Args args(c);
  if (auto bad = args.malformed()) {
    reply(std::unexpected(*bad));
    return;
  }
  if (auto answer = answer_now(app, c, args)) {
    reply(std::move(*answer));
    return;
  }
  if (c.name == "console_url") return console_url_task(app, std::move(reply));
  if (c.name == "switch_to_host") return switch_to_host_task(app, std::move(reply));
  if (c.name == "clipboard_text") return clipboard_text_task(app, std::move(reply));
  if (c.name == "devices_load") return devices_load_task(app, std::move(reply));
  if (c.name == "devices_save") {
    // Read before anything is posted, so a bad list is refused without using the blocking pool.
    auto list = args.devices("devices");
    if (!list) {
      reply(std::unexpected(list.error()));
      return;
    }
    return devices_save_task(app, std::move(*list), std::move(reply));
  }
  reply(std::unexpected(shell_error(fmt::format("unknown command: {}", c.name))));
}

// The release a state offers: available, downloading, installing, or a
// failed install of it.
const UpdateRelease* offered_release(const UpdateState& state) {
  // The result points into `state`, so the caller has to keep that object for as long as it uses
  // the release; both callers hold a copy of their own.
  if (const auto* a = std::get_if<update_state::Available>(&state)) return &a->release;
  if (const auto* d = std::get_if<update_state::Downloading>(&state)) return &d->release;
  if (const auto* i = std::get_if<update_state::Installing>(&state)) return &i->release;
  // A failure needn't belong to a release, and then nothing is offered.
  if (const auto* f = std::get_if<update_state::Failed>(&state)) return f->release ? &*f->release : nullptr;
  return nullptr;
}

void send_update_request(AppState& state, UpdateRequest request) {
  // A worker that has gone drops it.
  if (state.update_worker) (void)state.update_worker->requests.try_send(request);
}

// Stores an update setting in the status; true when it changed.
template <class T>
bool set_update_setting(SharedStatus& status, T UpdateStatus::*setting, const T& value) {
  bool changed = false;
  status.modify([&](StatusValue& v) {
    // Compared within the call that stores, so the test is against the very value being replaced
    // and not an earlier copy.
    changed = v.update.*setting != value;
    v.update.*setting = value;
  });
  return changed;
}

}  // namespace

// The handler refers to `app`, which has to outlive it.
CommandHandler invoke_handler(ShellApp& app) {
  return [&app](const Command& c, CommandReply reply) { dispatch(app, c, std::move(reply)); };
}

// Rounds halves away from zero and clamps: 2.5 gives 3, -2.5 gives -3, 1e12 gives 2147483647 and
// NaN gives 0. The limits are tested before the cast, because converting a double that doesn't fit
// the integer is undefined behaviour.
std::int32_t pointer_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// The form for work that went wrong; refused arguments go out as a bare JSON string from
// `shell_error` instead.
std::string failed_json(std::string_view detail) { return proto::Problem::failed(std::string(detail)).to_json_text(); }

void on_host_action(ShellApp& app, std::string_view id) {
  if (id == "copy_code") {
    const auto code = app.state.status.borrow().host.code;
    // Padded to six digits, as the leading zeros belong to the code: 4217 is copied as 004217.
    copy_text(app, code ? std::optional(fmt::format("{:06}", *code)) : std::nullopt, "control code copied");
    return;
  }
  if (id == "copy_pairing") {
    copy_text(app, app.state.status.borrow().host.pairing, "pairing code copied");
    return;
  }
  // Any other id is passed on, so a page reaches the tray's actions by the same ids.
  app.tray_action(id);
}

void switch_to_host(ShellApp& app) {
  // The mode changes first, so whatever the window's end sets off already finds the new one.
  switch_mode(app.state);
  if (app.shell.exists(kConsoleLabel)) (void)app.shell.destroy(kConsoleLabel);
}

void save_language_or_warn(config::Store& store, config::UiLanguage language) {
  if (auto saved = config::save_language(store, language); !saved) {
    QLOG_WARN(kCommandLog, "can't save the UI language: {:#}", saved.error());
  }
}

// Runs as a background job with nobody waiting for an answer, so a failed write is only logged and
// the status keeps the new values.
void save_update_settings_or_warn(config::Store& store, config::UpdateChannel channel, bool check) {
  if (auto saved = config::save_update_settings(store, channel, check); !saved) {
    QLOG_WARN(kCommandLog, "can't save the update settings: {:#}", saved.error());
  }
}

void open_url(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    QLOG_WARN(kOpenLog, "can't open {} ({})", address, error != nullptr ? error->message : "unknown error");
    // GLib hands over the error it filled in, so it is freed here, after its message has been
    // logged.
    if (error != nullptr) g_error_free(error);
  }
}

void request_update_check(ShellApp& app) { send_update_request(app.state, UpdateRequest::Check); }

void install_update(ShellApp& app) {
  if (!app.state.update_worker) return;
  // One copy, so that the state, `can_install` and the release used below all come from the same
  // moment.
  const UpdateStatus status = app.state.status.borrow().update;
  const auto* failed = std::get_if<update_state::Failed>(&status.state);
  // An install refused for want of permission would probably be refused again, so the user is sent
  // to the release page even when `can_install` is set.
  const bool refused = failed != nullptr && failed->problem.kind == UpdateProblem::Kind::noPermission;
  if (status.can_install && !refused) {
    send_update_request(app.state, UpdateRequest::Install);
    return;
  }
  // A copy that can't replace itself sends the user to the release.
  if (const UpdateRelease* release = offered_release(status.state)) open_release_page(app, release->page);
}

void open_update_page(ShellApp& app) {
  if (!app.state.update_worker) return;
  const UpdateState state = app.state.status.borrow().update.state;
  if (const UpdateRelease* release = offered_release(state)) open_release_page(app, release->page);
}

void apply_update_settings(ShellApp& app, std::optional<config::UpdateChannel> channel,
                           std::optional<bool> auto_check) {
  AppState& state = app.state;
  if (state.update_worker) {
    // The worker is told only of a real change; choosing the current channel again sends nothing.
    if (channel && set_update_setting(state.status, &UpdateStatus::channel, *channel)) {
      QLOG_INFO_F(kUpdateLog,
                  (base::log::Fields{base::log::field("channel", *channel == UpdateChannel::Prerelease ? "prerelease" : "stable")}),
                  "update channel changed");
      send_update_request(state, UpdateRequest::ChannelChanged);
    }
    if (auto_check && set_update_setting(state.status, &UpdateStatus::auto_check, *auto_check)) {
      QLOG_INFO_F(kUpdateLog, (base::log::Fields{base::log::field("on", *auto_check)}), "automatic update check changed");
      send_update_request(state, UpdateRequest::AutoCheckChanged);
    }
    // Read back as a pair after both changes, because a caller may give just one: a new channel is
    // saved together with the current automatic check. This happens even when neither value
    // changed.
    const auto [now_channel, now_check] =
        state.status.read([](const StatusValue& v) { return std::pair(v.update.channel, v.update.auto_check); });
    if (state.service_client) {
      (void)app.push_agent(service::to_agent::SetUpdate{now_channel, now_check});
    } else {
      // Captures the store and both values but not `app`, so the job doesn't depend on it.
      app.spawn_job([store = app.store, c = now_channel, check = now_check] { save_update_settings_or_warn(*store, c, check); });
    }
  }
  // Reached without a worker too, in which case the given settings were ignored and this is all
  // that happens.
  refresh(state);
}

void open_release_page(ShellApp& app, std::string_view address) {
  // Without a worker the prefix is empty. Every address starts with an empty prefix, so that case
  // has to be turned away by itself, or any address would be opened.
  const std::string_view prefix = app.state.update_worker ? app.state.update_worker->release_prefix : std::string_view();
  if (prefix.empty() || !address.starts_with(prefix)) return;
  if (app.launch_url) {
    app.launch_url(std::string(address));
  } else {
    // The text is copied into the job, since the view may lead into a caller's local copy of the
    // status that is gone by the time the job runs.
    app.spawn_job([address = std::string(address)] { open_url(address); });
  }
}

void set_autostart(config::Store& store, service::InstallRecords& records, SharedStatus& status, bool on) {
  // Each step that fails ends the change, and the status comes last, so it shows the new value
  // only once the setting and the user's run value are both stored.
  if (auto saved = config::save_autostart(store, on); !saved) {
    QLOG_WARN(kCommandLog, "can't change autostart: {:#}", saved.error());
    return;
  }
  if (auto entry = records.set_user_run_value(on); !entry) {
    QLOG_WARN(kCommandLog, "can't change autostart: {:#}", entry.error());
    return;
  }
  // Only switching on clears this record, and a failure to do so is logged without undoing the
  // change.
  if (on) {
    if (auto approved = records.delete_startup_approved(); !approved) {
      QLOG_WARN(kUserRecordsLog, "{:#}", approved.error());
    }
  }
  QLOG_INFO_F(kCommandLog, (base::log::Fields{base::log::field("on", on)}), "autostart changed");
  status.modify([on](StatusValue& v) { v.autostart = on; });
}

}  // namespace quillet::shell
