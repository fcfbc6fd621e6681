/*
 * Keeps a per-user copy's record file and autostart entry, and lets that copy step aside for an
 * all-users installation. The free functions work on a config folder they are given;
 * XdgInstallRecords finds that folder and calls them. Everything that touches the desktop or
 * starts a program goes through YieldParts, which process_yield_parts fills for real use. Stepping
 * aside first turns autostart off, then asks, then may start the uninstaller.
 */
#include "quillet/app/service/user_records.hpp"

#include <gtk/gtk.h>

#include <cerrno>

#include "quillet/app/config/store.hpp"
#include "quillet/app/service/autostart_entries.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/run_program.hpp"
#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::service {
namespace {

const base::log::Target kUserRecordLog{"quillet_lib::winsvc::user"};
// A path, with room to spare.
constexpr std::size_t kRecordLimit = 8192;

constexpr const char* kQuestionEn =
    "Quillet is also installed for all users on this computer (as a system service). The copy installed just for "
    "you no longer runs, so that two hosts don't run at the same time, and no longer starts when you sign in.\n\n"
    "Uninstall the copy installed just for you now?";
constexpr const char* kQuestionZh =
    "这台电脑已经为所有用户安装了 Quillet（作为系统服务运行）。仅为你安装的这一份不再运行，以免两个被控端同时运行，"
    "登录时也不再自动启动。\n\n要现在卸载仅为你安装的这一份吗？";

bool ask_with_gtk(const std::string& text) {
  // Without a display there is nobody to ask, and that counts as No, so nothing gets uninstalled.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The text goes in through "%s", so that a percent sign in it isn't taken for a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillet");
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  // The loop after this works off the pending events, so that the dialog leaves the screen before
  // the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the dialog gives another response than Yes and so counts as No.
  return answer == GTK_RESPONSE_YES;
}

}  // namespace

std::filesystem::path user_install_record_path(const std::filesystem::path& user_config) {
  return user_config / "quillet/user-install";
}

// No file is an empty optional, while a file that can't be a record is an error, so callers can
// tell "not installed" from "damaged". Line ends at the end are dropped: "/opt/quillet\r\n" reads
// as "/opt/quillet".
base::Result<std::optional<std::filesystem::path>> read_user_install_record(const std::filesystem::path& user_config) {
  const auto path = user_install_record_path(user_config);
  auto text = QUILLET_TRY(config::read_text(path), "reading the per-user installation record");
  if (!text) return std::nullopt;
  if (text->size() > kRecordLimit) return base::fail("{} is too long", path.string());
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // The path must be absolute, since a relative one would depend on the reader's working folder. A
  // line feed still left here means more than one line.
  if (text->empty() || text->front() != '/' || text->find('\n') != std::string::npos) {
    return base::fail("{} names no program file", path.string());
  }
  return std::optional<std::filesystem::path>(*text);
}

// `program` must be an absolute path without line feeds, because it isn't checked here and
// read_user_install_record would refuse anything else.
base::Result<void> write_user_install_record(const std::filesystem::path& user_config,
                                             const std::filesystem::path& program) {
  return config::write_atomically(user_install_record_path(user_config), program.string() + "\n");
}

base::Result<void> remove_user_install_record(const std::filesystem::path& user_config) {
  const auto path = user_install_record_path(user_config);
  std::error_code ec;
  // Removing a file that isn't there sets no error, so a second call succeeds too.
  std::filesystem::remove(path, ec);
  if (ec) return base::fail(base::Error::os(ec.value()).context("can't delete the recorded installation"));
  // The folder goes only when empty; whatever else is in it stays.
  (void)::rmdir(path.parent_path().c_str());
  return {};
}

std::string yield_question(config::UiLanguage language) {
  return language == config::UiLanguage::Zh ? kQuestionZh : kQuestionEn;
}

YieldParts process_yield_parts() {
  return {
      .ask = ask_with_gtk,
      .program = platform::current_exe,
      .start = platform::start_detached,
      .language = [] { return config::resolve_ui_language(); },
      .user_config = {},
  };
}

// The order matters: autostart is off before the question, so it stays off after a No or when no
// dialog can be shown. A failure to turn it off is only logged, and the question is still asked.
// The uninstaller is started but not waited for.
void yield_to_all_users_install(const YieldParts& parts) {
  XdgInstallRecords records(parts);
  if (auto off = records.set_user_run_value(false); !off) {
    QLOG_WARN(kUserRecordLog, "can't turn off autostart: {:#}", off.error());
  }
  if (!parts.ask(yield_question(parts.language()))) return;
  // The uninstaller is this program file's own --uninstall.
  auto program = parts.program();
  if (!program) {
    QLOG_WARN(kUserRecordLog, "the uninstaller is missing");
    return;
  }
  if (auto started = parts.start(*program, {"--uninstall"}); !started) {
    QLOG_WARN(kUserRecordLog, "can't start the uninstaller: {:#}", started.error());
  }
}

// A folder set in the parts wins over the environment's, which lets tests stay out of the real
// one.
base::Result<std::filesystem::path> XdgInstallRecords::user_config() const {
  if (!parts_.user_config.empty()) return parts_.user_config;
  return user_config_dir();
}

base::Result<std::optional<std::filesystem::path>> XdgInstallRecords::read_user_install_record() {
  const auto config = QUILLET_TRY(user_config(), "reading the per-user installation record");
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return service::read_user_install_record(config);
}

base::Result<void> XdgInstallRecords::set_user_run_value(bool on) {
  const char* what = on ? "can't write the autostart entry" : "can't delete the autostart entry";
  const auto config = QUILLET_TRY(user_config(), "{}", what);
  const auto path = user_autostart_path(config);
  // Returns before the program's path is asked for, so autostart can be turned off even when that
  // path can't be found.
  if (!on) return with_context(remove_file(path), what);
  const auto program = QUILLET_TRY(parts_.program(), "{}", what);
  return with_context(write_autostart_entry(path, program), what);
}

base::Result<void> XdgInstallRecords::delete_startup_approved() {
  // Works on the same entry file as set_user_run_value, but through switch_entry_on, and doesn't
  // need the program's path.
  const auto config = QUILLET_TRY(user_config(), "can't switch the autostart entry back on");
  return with_context(switch_entry_on(user_autostart_path(config)), "can't switch the autostart entry back on");
}

// Doesn't loop: the free function makes its own XdgInstallRecords from the parts and calls only
// set_user_run_value on it.
void XdgInstallRecords::yield_to_all_users_install() { service::yield_to_all_users_install(parts_); }

}  // namespace quillet::service
