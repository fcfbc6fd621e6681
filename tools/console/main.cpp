// quillet-console: the console's program side without a window. It runs the
// console listener with a controller per page, serves the embedded pages on
// a loopback http origin, and gives out both addresses, so that a WebSocket
// client or a headless browser can drive real sessions with real hosts.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "quillet/app/config/fingerprint.hpp"
#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/console/console_listener.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/platform/linux/ifaces/interfaces.hpp"
#include "tools/connect/credentials.hpp"
#include "tools/console/page_server.hpp"

namespace {

using namespace quillet;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The parsed command line. main refuses only an empty server; an empty fp goes on to
// load_credentials.
struct Options {
  std::string server;
  std::string fp;
  std::string identity = "quillet-console.key";
  unsigned short page_port = 0;
  std::optional<std::string> url_file;
};

// Takes the stream, so that --help goes to stdout and a usage error to stderr.
void print_help(std::FILE* to) {
  std::fputs(
      "usage: quillet-console --server ADDR:PORT --fp FINGERPRINT [--identity FILE] [--page ADDR:PORT]\n"
      "                       [--url-file FILE]\n\n"
      "  --server ADDR:PORT   the relay server\n"
      "  --fp FINGERPRINT     the relay certificate's SHA-256 fingerprint\n"
      "  --identity FILE      the console's key, made when missing (quillet-console.key, mode 0600)\n"
      "  --page ADDR:PORT     the page server's loopback address (127.0.0.1:PORT); by default a port\n"
      "                       the system picks. A fixed port lets a restarted quillet-console admit a\n"
      "                       page loaded from the one before\n"
      "  --url-file FILE      write the console's address into FILE (mode 0600, replaced whole)\n"
      "                       instead of printing it\n\n"
      "Serves the program's pages on http://127.0.0.1:<port>/ and prints `page <address>`; admits\n"
      "console sockets only from that origin with the secret address, printed as `console <address>`\n"
      "or written to --url-file (it never goes through the log or over HTTP). Each page gets a\n"
      "controller of its own, connected to the relay. SIGINT or SIGTERM stop both listeners and\n"
      "drop every connection with its sessions; the status is then 0.\n",
      to);
}

// Replaced whole: written beside, then renamed over.
bool write_url_file(const std::string& path, const std::string& url) {
  // In the same directory as the target, so that the rename stays within one filesystem and swaps
  // the file in one step.
  const std::string temp = path + ".new";
  {
    // The mode given here counts only when open creates the file; the fchmod below also sets it on
    // a .new file left from an earlier run.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = url + "\n";
    // A short write counts as a failure, and the return comes before the rename, so the old file
    // stays as it was.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!written) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Opens the page listener first, because its port is part of the origin the shell admits, then
// makes the console address, then waits for signals while serving. Only the signal handler sets
// status to 0, so each early return leaves the caller's failure value.
base::Awaitable<void> run(Options opt, link::controller::Identity identity, config::Fingerprint fp,
                          base::Executor blocking, int& status) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor pages(ex);
  pages.open(tcp::v4(), ec);
  // Each step runs only when the one before succeeded, so ec keeps the first error. The option has
  // to be set before bind, where it lets a restarted program take a fixed port whose old
  // connections still linger.
  if (!ec) pages.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) pages.bind(tcp::endpoint(asio::ip::address_v4::loopback(), opt.page_port), ec);
  if (!ec) pages.listen(128, ec);
  if (ec) {
    std::fprintf(stderr, "quillet-console: can't serve the pages: %s\n", ec.message().c_str());
    co_return;
  }
  // The port is read back from the socket, since with page_port 0 the system chose it during bind.
  const std::string page_origin = fmt::format("http://127.0.0.1:{}", pages.local_endpoint().port());

  const auto& info = platform::host_info();
  auto controller = std::make_shared<link::controller::ControllerConfig>(link::controller::ControllerConfig{
      link::relay::RelayServer{opt.server, info.name, info.os, link::relay::FixedPin{fp}}});
  controller->candidates.enumerator = std::make_shared<platform::ifaces::LinuxInterfaces>();
  controller->candidates.blocking = std::move(blocking);
  auto shell = std::make_shared<app::console::StandaloneShell>(ex, std::move(identity),
                                                               std::vector<std::string>{page_origin});
  app::console::ConsoleApp app;
  app.runtime = ex;
  app.shell = shell;
  app.controller = controller;
  // pinned goes with the FixedPin given to the relay above. lang is a callable, so the language is
  // resolved when it is called, not fixed here.
  app.app_info = {.server = opt.server,
                  .pinned = true,
                  .hostname = info.name,
                  .lang = [] { return std::string(config::language_text(config::resolve_ui_language())); },
                  .config_path = std::nullopt};
  app.start_session = link::controller::start_session;
  app::console::ConsoleAddress address;
  auto url = app::console::console_url(address, app);
  if (!url) {
    std::fprintf(stderr, "quillet-console: can't listen for console pages: %s\n", url.error().text().c_str());
    co_return;
  }
  std::printf("page %s/\n", page_origin.c_str());
  if (opt.url_file) {
    if (!write_url_file(*opt.url_file, *url)) {
      std::fprintf(stderr, "quillet-console: can't write %s\n", opt.url_file->c_str());
      co_return;
    }
  } else {
    std::printf("console %s\n", url->c_str());
  }
  // Into a pipe stdout is fully buffered: without the flush, a program waiting for these lines
  // would not see them while the server runs.
  std::fflush(stdout);

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    // Destroying the signal set also completes the wait, with an error. The captured locals may be
    // gone by then, so the handler returns before it touches them.
    if (e) return;
    boost::system::error_code ignored;
    // Fails the pending accept, which lets serve_pages return.
    pages.close(ignored);
    // Leaving console mode ends every connection, and with it its sessions.
    shell->set_console_mode(false);
    status = 0;
    // Posted, not called here, so that work queued by the two closings can run first. The cast
    // holds because main spawns this coroutine on an io_context. The stop is needed because tasks
    // still suspended would otherwise keep io.run going.
    asio::post(ex, [ex] { static_cast<asio::io_context&>(ex.context()).stop(); });
  });
  co_await tools::console::serve_pages(pages, base::system_clock());
}

}  // namespace

// Exits with 2 for a usage error, with the loader's own code when the credentials fail, with 1
// when run ends early, and with 0 after a signal.
int main(int argc, char** argv) {
  // Writing to a connection the peer has closed would otherwise kill the process; now the write
  // returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  base::log::init_logging_desktop();
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      print_help(stdout);
      return 0;
    }
    // Past the help flags each option takes a value, so a last argument without one is a usage
    // error, whatever its name.
    if (i + 1 >= argc) {
      print_help(stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--server") {
      opt.server = v;
    } else if (a == "--fp") {
      opt.fp = v;
    } else if (a == "--identity") {
      opt.identity = v;
    } else if (a == "--url-file") {
      opt.url_file = v;
    } else if (a == "--page") {
      const auto colon = v.rfind(':');
      int port = -1;
      if (colon != std::string::npos && v.substr(0, colon) == "127.0.0.1") {
        // stoi throws both when there is no number and when it doesn't fit an int.
        try {
          port = std::stoi(v.substr(colon + 1));
        } catch (const std::exception&) {
          port = -1;
        }
      }
      // Checked while still an int: cast to unsigned short, 65536 would turn into 0 and quietly
      // mean any port.
      if (port < 0 || port > 65535) {
        std::fputs("quillet-console: --page takes 127.0.0.1:PORT\n", stderr);
        return 2;
      }
      opt.page_port = static_cast<unsigned short>(port);
    } else {
      print_help(stderr);
      return 2;
    }
  }
  if (opt.server.empty()) {
    print_help(stderr);
    return 2;
  }
  auto credentials = tools::connect::load_credentials("quillet-console", opt.fp, opt.identity);
  if (!credentials) return credentials.error();
  asio::io_context io;
  asio::thread_pool blocking(1);  // interface enumeration
  // Failure until a signal says otherwise. run holds a reference to it, so it has to outlive the
  // loop.
  int status = 1;
  asio::co_spawn(io, run(std::move(opt), std::move(credentials->identity), credentials->fp, blocking.get_executor(), status),
                 asio::detached);
  io.run();
  blocking.join();
  // The tasks still suspended (the relay connection's retries, the sessions'
  // writers) are left to the process's end: destroyed with the io_context
  // after it stopped, their clean-up woke waits that Asio's channels had
  // already dropped, and the program crashed on its way out.
  std::fflush(nullptr);
  // Runs no destructors and flushes no stdio buffers, hence the explicit flush just before.
  std::_Exit(status);
}
