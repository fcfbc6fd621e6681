// quillet-relay: a relay server for tests and for running the whole system
// on one machine.
#include <csignal>
#include <cstdio>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "quillet/base/log_setup.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/relay/address.hpp"
#include "tools/relay/identity_files.hpp"
#include "tools/relay/server.hpp"

namespace {

using namespace quillet;

struct Options {
  std::string listen = "127.0.0.1:4433";
  std::string cert = "relay-cert.pem";
  std::string key = "relay-key.pem";
  bool print_fingerprint = false;  // make the certificate if needed, print its fingerprint, exit
};

int usage() {
  std::fputs("usage: quillet-relay [--listen ADDR:PORT] [--cert FILE] [--key FILE] [--print-fingerprint]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  base::log::init_logging_desktop();
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--print-fingerprint") {
      opt.print_fingerprint = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--listen") opt.listen = argv[++i];
    else if (a == "--cert") opt.cert = argv[++i];
    else if (a == "--key") opt.key = argv[++i];
    else return usage();
  }
  auto hp = link::relay::split_host_port(opt.listen);
  boost::system::error_code ec;
  auto address = hp ? boost::asio::ip::make_address(hp->host, ec) : boost::asio::ip::address();
  if (!hp || ec || std::stoi(hp->port) > 65535) {
    std::fprintf(stderr, "quillet-relay: --listen needs an IP address and a port, got %s\n", opt.listen.c_str());
    return 2;
  }
  auto identity = tools::relay::load_or_create_identity(opt.cert, opt.key);
  if (!identity) {
    std::fprintf(stderr, "quillet-relay: %s\n", identity.error().chain_text().c_str());
    return 1;
  }
  const auto fingerprint = link::quic::fingerprint_hex(link::quic::sha256(identity->certificate));
  if (opt.print_fingerprint) {
    std::printf("%s\n", fingerprint.c_str());
    return 0;
  }

  boost::asio::io_context io;
  auto relay = tools::relay::Relay::start(
      io.get_executor(), link::quic::udp::endpoint(address, static_cast<unsigned short>(std::stoi(hp->port))),
      std::move(*identity));
  if (!relay) {
    std::fprintf(stderr, "quillet-relay: %s\n", relay.error().chain_text().c_str());
    return 1;
  }
  std::printf("quillet-relay listening on %s\nfingerprint %s\n",
              link::quic::endpoint_text((*relay)->local_endpoint()).c_str(), fingerprint.c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  base::TaskHandle stopping;
  signals.async_wait([&](auto, int) {
    // The relay's tasks end while the runtime still runs; then it stops.
    stopping = base::spawn(
        io.get_executor(),
        [&]() -> base::Awaitable<void> {
          co_await (*relay)->close();
          io.stop();
        },
        "relay shutdown");
  });
  io.run();
  return 0;
}
