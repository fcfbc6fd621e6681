/*
 * Turns the first argument into a process role and runs it. The switch table gives a Mode, and the
 * dispatcher calls the matching function here or in another module and passes back its exit
 * status; an empty optional means that nothing was run and the caller goes on. Help and version
 * are answered by a separate function, since they are not modes. The agent's options are parsed
 * leniently, so a bad value becomes none and not an error.
 */
#include "quillet/app/startup/command_line.hpp"

#include <csignal>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quillet/app/service/install.hpp"
#include "quillet/app/service/quit_event.hpp"
#include "quillet/app/service/service_main.hpp"
#include "quillet/app/service/systemd_service_manager.hpp"
#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/app/startup/agent.hpp"
#include "quillet/app/startup/vdd_modes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/version.hpp"

namespace quillet::startup {
namespace {

const base::log::Target kServiceModeLog{"quillet_lib::winsvc::service"};

// Stands alone and guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_running_as_agent{false};

// The size must match the entries: a spare slot would hold an empty name with the enum's first
// value, Mode::Stop, and an empty first argument would then stop the service.
constexpr std::array<std::pair<std::string_view, Mode>, 8> kSwitches{{
    {"--stop", Mode::Stop},
    {"--agent", Mode::Agent},
    {"--service", Mode::Service},
    {"--install", Mode::Install},
    {"--uninstall", Mode::Uninstall},
    {"--install-user", Mode::InstallUser},
    {"--install-vdd", Mode::InstallVdd},
    {"--uninstall-vdd", Mode::UninstallVdd},
}};

// Kept by hand beside kSwitches, so a new mode needs a line in both. `--console` has no switch
// there: mode_of gives none for it, and the desktop application takes it.
constexpr std::string_view kUsage =
    "usage: quillet [MODE]\n"
    "  (none)           the desktop application: tray, host and host window (also for any other argument)\n"
    "  --console        the desktop application with the console window\n"
    "  --agent          the host process the service starts [--stop-event FD] [--parent PID]\n"
    "  --service        the system service (only when started by systemd)\n"
    "  --stop           stop the service and every other copy of the program\n"
    "  --install        install for all users: the systemd unit quillet.service (root)\n"
    "  --uninstall      remove this program file's installation\n"
    "  --install-user   install for this user: autostart at sign-in\n"
    "  --install-vdd    install the virtual display (root; needs RandR 1.5)\n"
    "  --uninstall-vdd  remove the virtual display\n"
    "  --version        print the version\n"
    "  -h, --help       print this help\n";

// from_chars takes no leading "+", so one is stripped first; "++1" leaves "+1", which it refuses,
// as it does "-5" for an unsigned type. Signs apart, it also skips no blanks and knows no "0x" in
// base 10.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end check refuses trailing text, as in "1 ", where the digits alone would parse; overflow
  // comes through `ec`, as for 4294967296 in 32 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Looks at each argument in turn without skipping values, so in "--parent --stop-event 3" the
// parent's value is the text "--stop-event" and the stop event's is "3". The result points into
// `args` and must not outlive it.
std::optional<std::string_view> option_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Returns at the first match even when no value follows, so a later occurrence can't stand in
    // for it.
    if (args[i] == name) return i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

int failed(std::string_view mode, const base::Error& e) {
  std::fputs(fmt::format("{} failed: {:#}\n", mode, e).c_str(), stderr);
  return 1;
}

// The service goes first and the other copies after it. When the installed service isn't this
// program, it is left alone and only the quit event and the wait remain. An error on the service's
// side returns before the quit event is signalled.
int run_stop() {
  base::log::init_logging_cli();
  service::SystemdServiceManager services;
  auto ours = services.service_is_this_program();
  if (!ours) return failed("--stop", ours.error());
  if (*ours) {
    auto opened = services.open_service();
    if (!opened) return failed("--stop", opened.error());
    // Opening can succeed and still hold nothing; there is then no service to stop, and the rest
    // goes on.
    if (*opened) {
      if (auto stopped = services.stop_service_and_wait(**opened); !stopped) return failed("--stop", stopped.error());
      // What the stopped host left on the display (its virtual display,
      // privacy mode's record) is undone here.
      host::repair_virtual_display_at_startup();
    }
  }
  service::signal_quit_event();
  // Comes after the signal, since the wait is for processes that the signal asks to quit.
  service::wait_other_processes_exit(*ours);
  return 0;
}

int run_service() {
  // Blocked before any thread starts: the service takes them on a thread of
  // its own, so the start-up's forwarding to the main thread goes too (it
  // would leave them pending there, unseen).
  for (const int signal : {SIGTERM, SIGINT}) std::signal(signal, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Logging starts only after the mask is set, so a thread it may start inherits the blocked
  // signals.
  base::log::init_logging_service();
  // Only a unit started by systemd has these.
  if (!std::getenv("NOTIFY_SOCKET") && !std::getenv("INVOCATION_ID")) {
    QLOG_ERROR(kServiceModeLog, "--service is only for the service manager: {}", "not started by systemd");
    std::fputs("--service is only for the service manager (not started by systemd)\n", stderr);
    return 1;
  }
  if (auto ran = service::service_main(); !ran) {
    // Goes to the log and, through `failed`, to stderr as well.
    QLOG_ERROR(kServiceModeLog, "{:#}", ran.error());
    return failed("--service", ran.error());
  }
  return 0;
}

// The shared frame of the three install modes: they differ only in the procedure passed in, and
// `mode` is just the name used in the error text.
int run_install_mode(std::string_view mode, base::Result<void> (*procedure)(const service::InstallParts&)) {
  base::log::init_logging_cli();
  if (auto done = procedure(service::process_install_parts()); !done) return failed(mode, done.error());
  return 0;
}

}  // namespace

std::optional<Mode> mode_of(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  for (const auto& [name, mode] : kSwitches) {
    if (args[0] == name) return mode;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

// Only the four names are looked up, in any order, and other arguments are ignored. A number that
// doesn't parse ends as none, just like an option that wasn't given, so run_agent can't tell the
// two apart.
AgentOptions agent_options(std::span<const std::string> after_switch) {
  AgentOptions o;
  if (auto v = option_value(after_switch, "--stop-event")) o.stop_event = parse_u64(*v);
  if (auto v = option_value(after_switch, "--parent")) o.parent = parse_u32(*v);
  if (auto v = option_value(after_switch, "--session")) o.session = std::string(*v);
  if (auto v = option_value(after_switch, "--service-fd")) o.service_fd = parse_u32(*v);
  return o;
}

bool running_as_agent() { return g_running_as_agent.load(std::memory_order_relaxed); }

std::optional<int> handle_command_line(std::span<const std::string> args) {
  const auto mode = mode_of(args);
  if (!mode) return std::nullopt;
  switch (*mode) {
    case Mode::Agent:
      // Set before run_agent starts its threads, so that they find the answer already in place.
      // The flag is never cleared.
      g_running_as_agent.store(true, std::memory_order_relaxed);
      host::virtual_display::set_agent_process(true);
      // Returns only when the start fails; after an orderly stop run_agent ends the process
      // itself.
      return run_agent(agent_options(args.subspan(1)));
    case Mode::Stop:
      return run_stop();
    case Mode::Service:
      return run_service();
    case Mode::Install:
      return run_install_mode(args[0], service::install_for_all_users);
    case Mode::Uninstall:
      return run_install_mode(args[0], service::uninstall);
    case Mode::InstallUser:
      return run_install_mode(args[0], service::install_for_this_user);
    case Mode::InstallVdd:
      return run_install_vdd();
    case Mode::UninstallVdd:
      return run_uninstall_vdd();
  }
  return std::nullopt;
}

std::string_view usage_text() { return kUsage; }

std::optional<int> answer_help_or_version(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--help" || args[0] == "-h") {
    // fputs needs a terminating null, which a string_view doesn't promise, hence the copy.
    std::fputs(std::string(kUsage).c_str(), stdout);
    return 0;
  }
  if (args[0] == "--version") {
    // Scripts ask the program which build it is.
    std::puts("quillet " QUILLET_VERSION);
    return 0;
  }
  return std::nullopt;
}

}  // namespace quillet::startup
