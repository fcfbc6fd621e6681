// The program's own start with --console and a driver inside its window
// loop, for the console window's process test: it connects the console page
// to a host by code, says where the host's picture shows on the screen,
// switches the language when told on its input, and ends as the program does.
//   console_window_probe --code CODE [--pairing CODE] [--all-displays] [--quiet] [--popout N]
// With --all-displays the picture shows every display of the host once live;
// with --quiet the live session's sound is off and the page's notices are
// hidden: a host without a sound server keeps one over the top of the
// picture, where the test reads the draw time.
// Lines on standard output:
//   canvas X Y W H       the picture's rectangle on the screen, once it shows
//   host-window TEXT     the host window's text
//   title TEXT           the console window's title after the switch
//   popout-window X Y W H  the pop-out window's rectangle on the screen
//   popout X Y W H       its picture's rectangle on the screen, once it shows
//   popout-title TEXT    its title
//   docked               once the pop-out window is gone
// A line "lang zh" on standard input switches the language; a line "again"
// looks for the live picture anew (after the page loaded again) and says
// "canvas" once more. With --popout N, a line "popout" pops display N out
// into a window of its own, and a line "dock" brings it back.
//
//   console_window_probe --tray [PROGRAM SWITCHES…]
// is the program itself (its switches, --service, --agent, --install…,
// handed to its start, also without --tray, so that a unit can run it) whose
// desktop application runs without console mode; a line "action ID" on
// standard input calls host_action with ID from the host window's page once
// that page can, and says "acted ID".
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillet/app/shell/run_shell.hpp"
#include "quillet/app/startup/command_line.hpp"
#include "quillet/app/startup/run.hpp"

namespace {

using quillet::gtk::GtkShell;
using nlohmann::json;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

constexpr const char* kConnected =
    "(() => { const p = window.__QUILLET_PAGE__;"
    " return p && p.consoleClient && p.consoleClient.status.state === 'connected' ? 'yes' : 'no'; })()";

constexpr const char* kPicture =
    "(() => { const s = window.__QUILLET_PAGE__.store.get().sessions[0];"
    " if (!s) return JSON.stringify({ state: 'none' });"
    " const p = s.picture;"
    " if (window.__PROBE_ALL__ && s.state === 'live' && !p.allDisplays && p.canShowAll()) p.setAllDisplays(true);"
    " if (window.__PROBE_QUIET__ && s.state === 'live' && s.audioEnabled) s.setAudioEnabled(false);"
    " const c = p.canvases.filter((c) => c.style.display !== 'none')[0];"
    " const r = c ? c.getBoundingClientRect() : null;"
    " const drawn = s.state === 'live' && s.stats.fps > 0 &&"
    "   p.frames.slice(0, p.streamCount).every((f) => f.w > 16);"
    " return JSON.stringify({ state: s.state, drawn, dpr: window.devicePixelRatio,"
    "   rect: r && [r.x, r.y, r.width, r.height] }); })()";

// The pop-out's label, its picture's rectangle within it and whether it is drawn.
constexpr const char* kPopout =
    "(() => { const s = window.__QUILLET_PAGE__.store.get().sessions[0];"
    " const w = s && s.popoutWindows()[0];"
    " if (!w) return JSON.stringify({ label: null });"
    " const c = w.popout.doc.querySelector('.popout canvas');"
    " const r = c ? c.getBoundingClientRect() : null;"
    " return JSON.stringify({ label: w.popout.label, dpr: w.popout.dpr, drawn: !!c && c.width > 16 && s.stats.fps > 0,"
    "   rect: r && [r.x, r.y, r.width, r.height] }); })()";

constexpr const char* kHideNotices =
    " if (!document.getElementById('probe-quiet')) { const s = document.createElement('style');"
    " s.id = 'probe-quiet'; s.textContent = '.notice { display: none !important; }';"
    " document.head.appendChild(s); }";

class Driver {
 public:
  Driver(GtkShell& shell, std::string code, std::string pairing, bool all_displays, bool quiet, int popout)
      : shell_(shell),
        popout_(popout),
        code_(std::move(code)),
        pairing_(std::move(pairing)),
        // Set before each look: a page loaded anew has lost them.
        flags_(fmt::format("window.__PROBE_ALL__ = {}; window.__PROBE_QUIET__ = {};{}", all_displays, quiet,
                           quiet ? kHideNotices : "")) {
    g_timeout_add(200, [](gpointer self) { return static_cast<Driver*>(self)->tick(); }, this);
    g_unix_fd_add(0, G_IO_IN, [](int, GIOCondition, gpointer self) { return static_cast<Driver*>(self)->input(); },
                  this);
  }

 private:
  gboolean tick() {
    if (busy_) return G_SOURCE_CONTINUE;
    if (stage_ == 0) {
      ask(kConnected, [this](const std::string& v) {
        if (v != "yes") return;
        const std::string open = fmt::format(
            "window.__QUILLET_PAGE__.openSession({}, {{ fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true,"
            " codec: 'h264' }}, {}); 'sent'",
            json(code_).dump(), pairing_.empty() ? "{}" : json{{"pairing", pairing_}}.dump());
        stage_ = 1;
        ask(open, [](const std::string&) {});
      });
    } else if (stage_ == 1) {
      ask(flags_ + kPicture, [this](const std::string& v) {
        const json s = json::parse(v, nullptr, false);
        drawn_for_ = s.is_object() && s.value("drawn", false) ? drawn_for_ + 1 : 0;
        // Two seconds of pictures: the stream has settled.
        if (drawn_for_ < 10 || !s["rect"].is_array()) return;
        const double dpr = s["dpr"].get<double>();
        const auto at = shell_.outer_rect("main");
        const auto& r = s["rect"];
        say(fmt::format("canvas {} {} {} {}", (at ? at->x : 0) + static_cast<int>(r[0].get<double>() * dpr + 0.5),
                        (at ? at->y : 0) + static_cast<int>(r[1].get<double>() * dpr + 0.5),
                        static_cast<int>(r[2].get<double>() * dpr + 0.5),
                        static_cast<int>(r[3].get<double>() * dpr + 0.5)));
        stage_ = 2;
        shell_.evaluate_text("host", "document.body.innerText", [](std::optional<std::string> text) {
          std::string line = text.value_or("");
          for (char& c : line) c = c == '\n' ? ' ' : c;
          say("host-window " + line);
        });
      });
    } else if (stage_ == 5) {
      ask(kPopout, [this](const std::string& v) {
        const json p = json::parse(v, nullptr, false);
        if (!p.is_object() || !p["label"].is_string()) return;
        label_ = p["label"].get<std::string>();
        drawn_for_ = p.value("drawn", false) ? drawn_for_ + 1 : 0;
        if (drawn_for_ < 10 || !p["rect"].is_array()) return;
        const auto at = shell_.outer_rect(label_);
        if (!at) return;
        const double dpr = p["dpr"].get<double>();
        const auto& r = p["rect"];
        say(fmt::format("popout-window {} {} {} {}", at->x, at->y, at->width, at->height));
        say(fmt::format("popout {} {} {} {}", at->x + static_cast<int>(r[0].get<double>() * dpr + 0.5),
                        at->y + static_cast<int>(r[1].get<double>() * dpr + 0.5),
                        static_cast<int>(r[2].get<double>() * dpr + 0.5),
                        static_cast<int>(r[3].get<double>() * dpr + 0.5)));
        const auto look = shell_.look(label_);
        say("popout-title " + (look ? look->title : std::string()));
        stage_ = 6;
      });
    } else if (stage_ == 7) {
      if (!shell_.look(label_)) {
        say("docked");
        stage_ = 2;
      }
    } else if (stage_ == 3) {
      // The status task retitles the window after the switch.
      const auto look = shell_.look("main");
      if (++title_ticks_ >= 25 || (look && look->title != title_before_)) {
        say("title " + (look ? look->title : std::string()));
        stage_ = 4;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  gboolean input() {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return G_SOURCE_REMOVE;
    const std::string line(buf, static_cast<std::size_t>(n));
    if (line.starts_with("again") && stage_ >= 2) {
      drawn_for_ = 0;
      stage_ = 1;
      return G_SOURCE_CONTINUE;
    }
    if (line.starts_with("popout") && stage_ == 2 && popout_ >= 0) {
      drawn_for_ = 0;
      ask(fmt::format("window.__QUILLET_PAGE__.store.get().sessions[0].popOut({}) ? 'yes' : 'no'", popout_),
          [this](const std::string& v) { stage_ = v == "yes" ? 5 : 2; });
      return G_SOURCE_CONTINUE;
    }
    if (line.starts_with("dock") && stage_ == 6) {
      shell_.evaluate("main", fmt::format("window.__QUILLET_PAGE__.store.get().sessions[0].dockDisplay({})", popout_));
      stage_ = 7;
      return G_SOURCE_CONTINUE;
    }
    if (line.starts_with("lang zh") && stage_ == 2) {
      const auto look = shell_.look("main");
      title_before_ = look ? look->title : "";
      shell_.evaluate("main", "window.__QUILLET_SHELL__.invoke('set_language', { lang: 'zh' })");
      stage_ = 3;
    }
    return G_SOURCE_CONTINUE;
  }

  template <class F>
  void ask(std::string_view script, F then) {
    busy_ = true;
    shell_.evaluate_text("main", script, [this, then = std::move(then)](std::optional<std::string> v) {
      busy_ = false;
      if (v) then(*v);
    });
  }

  GtkShell& shell_;
  int popout_;
  std::string label_;
  std::string code_, pairing_;
  int stage_ = 0;
  int drawn_for_ = 0;
  int title_ticks_ = 0;
  std::string flags_;
  bool busy_ = false;
  std::string title_before_;
};

// The tray's actions, as the host window's page calls them.
class TrayDriver {
 public:
  explicit TrayDriver(GtkShell& shell) : shell_(shell) {
    g_unix_fd_add(0, G_IO_IN, [](gint, GIOCondition, gpointer self) { return static_cast<TrayDriver*>(self)->input(); },
                  this);
    g_timeout_add(100, [](gpointer self) { return static_cast<TrayDriver*>(self)->tick(); }, this);
  }

 private:
  gboolean input() {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return G_SOURCE_REMOVE;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with("action ")) actions_.push_back(line.substr(7));
    }
    return G_SOURCE_CONTINUE;
  }

  gboolean tick() {
    if (busy_ || actions_.empty()) return G_SOURCE_CONTINUE;
    busy_ = true;
    const std::string script = fmt::format(
        "(() => {{ if (!window.__QUILLET_SHELL__) return 'no';"
        " window.__QUILLET_SHELL__.invoke('host_action', {{ id: {} }}); return 'yes'; }})()",
        json(actions_.front()).dump());
    shell_.evaluate_text("host", script, [this](std::optional<std::string> v) {
      busy_ = false;
      if (v && *v == "yes" && !actions_.empty()) {
        say("acted " + actions_.front());
        actions_.erase(actions_.begin());
      }
    });
    return G_SOURCE_CONTINUE;
  }

  GtkShell& shell_;
  std::string pending_;
  std::vector<std::string> actions_;
  bool busy_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quillet::startup::route_stop_signals_to_main_thread();
  const bool tray = argc >= 2 && std::string_view(argv[1]) == "--tray";
  const std::vector<std::string> switches(argv + (tray ? 2 : 1), argv + argc);
  if (tray || quillet::startup::mode_of(switches)) {
    std::unique_ptr<TrayDriver> driver;
    quillet::shell::set_shell_ready_hook([&](GtkShell& shell) { driver = std::make_unique<TrayDriver>(shell); });
    return quillet::startup::run(switches);
  }
  std::string code, pairing;
  bool all_displays = false;
  bool quiet = false;
  int popout = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--all-displays") all_displays = true;
    if (a == "--quiet") quiet = true;
    if (a == "--code" && i + 1 < argc) code = argv[++i];
    if (a == "--pairing" && i + 1 < argc) pairing = argv[++i];
    if (a == "--popout" && i + 1 < argc) popout = std::atoi(argv[++i]);
  }
  if (code.empty()) {
    std::fputs("usage: console_window_probe --code CODE [--pairing CODE] [--all-displays] [--quiet] [--popout N]\n",
               stderr);
    return 2;
  }
  std::unique_ptr<Driver> driver;
  quillet::shell::set_shell_ready_hook(
      [&](GtkShell& shell) { driver = std::make_unique<Driver>(shell, code, pairing, all_displays, quiet, popout); });
  const std::vector<std::string> args{"--console"};
  return quillet::startup::run(args);
}
