// quillet-relay: a relay server for tests and for running the whole system
// on one machine.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "quillet/base/log_setup.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/relay/address.hpp"
#include "quillet/proto/handshake.hpp"
#include "tools/relay/identity_files.hpp"
#include "tools/relay/server.hpp"

namespace {

using namespace quillet;

// What the command line sets, with the value each setting has when its option is absent. main
// fills it in one pass over the arguments and checks it only afterwards, so options may come in
// any order. The relative file names are taken from the directory the program is started in.
struct Options {
  std::string listen = "127.0.0.1:4433";
  std::string cert = "relay-cert.pem";
  std::string key = "relay-key.pem";
  // Left empty rather than given a default here because the default path depends on key, which a
  // later argument may still change.
  std::optional<std::string> directory;  // beside the key unless given
  bool print_fingerprint = false;  // make the certificate if needed, print its fingerprint, exit
  // The numeric options write straight into this member through the pointers limits() hands out,
  // so the Options object must stay where it is while that table is in use.
  tools::relay::RelayOptions relay;
};

// A numeric option: its name, what it sets, and the help text.
struct Limit {
  // Compared whole with the argument, so it includes the leading dashes; no abbreviation is
  // accepted.
  const char* name;
  const char* help;
  // Each row sets exactly one of real and count. Both readers test count first and otherwise
  // follow real without a check, so a row with neither would dereference null. Rates and bursts,
  // which may be fractions, use real; whole quantities use count.
  double* real = nullptr;
  std::size_t* count = nullptr;
};

// The one table behind both the help text and the parser: a row added here is printed by
// print_help and accepted by main with no other change. The pointers lead into r, so r must
// outlive the returned vector and not be moved meanwhile. Rows are printed in the order they stand
// in.
std::vector<Limit> limits(tools::relay::RelayOptions& r) {
  auto& l = r.limits;
  // The rows are filled by position: name, help, real, count. A row for a count therefore has to
  // pass nullptr for real first, while a row for a rate ends after its third value and leaves
  // count null.
  return {
      {"--max-connections", "connections at once", nullptr, &r.connections.in_all},
      {"--max-codes-per-address", "control codes kept for the hosts of one network", nullptr,
       &l.codes_per_address},
      {"--max-codes-per-prefix", "control codes kept for the networks of one IPv4 /24 or IPv6 /48", nullptr,
       &l.codes_per_prefix},
      {"--max-kept-codes", "control codes kept in all", nullptr, &l.codes_in_all},
      {"--network-code-burst", "new kept control codes for one network in a burst", &l.new_codes_per_address.burst},
      {"--network-code-rate", "new kept control codes for one network a second after it",
       &l.new_codes_per_address.per_second},
      {"--network-write-burst", "changes of held codes one network may make the relay write in a burst",
       &l.writes_per_network.burst},
      {"--network-write-rate", "changes of held codes one network may make the relay write a second after it",
       &l.writes_per_network.per_second},
      {"--prefix-write-burst", "the same for the networks of one IPv4 /24 or IPv6 /48 in a burst",
       &l.writes_per_prefix.burst},
      {"--prefix-write-rate", "the same a second after it", &l.writes_per_prefix.per_second},
      {"--short-holds-per-prefix", "short holds for the networks of one IPv4 /24 or IPv6 /48", nullptr,
       &l.short_holds_per_prefix},
      {"--sessions-per-host", "sessions of one host at once", nullptr, &l.sessions_per_host},
      {"--sessions-per-controller", "live sessions of one controller network with one host", nullptr,
       &l.sessions_per_controller},
      {"--sessions-per-controller-prefix", "live sessions of one IPv4 /24's or IPv6 /48's controllers with one host",
       nullptr, &l.sessions_per_controller_prefix},
      {"--session-waiting-lanes", "lanes of a session (each way) waiting for their receiver", nullptr,
       &r.lane_budget.lanes},
      {"--connection-memory", "bytes one connection's buffers and the lanes it sends may hold", nullptr,
       &r.memory.per_connection},
      {"--relay-memory", "bytes all connections' buffers and lanes may hold together", nullptr, &r.memory.in_all},
      {"--waits-per-connection", "offline hosts one controller connection waits for", nullptr,
       &l.waits_per_connection},
      {"--connect-burst", "connect requests of one connection in a burst", &l.connects_per_connection.burst},
      {"--connect-rate", "connect requests of one connection a second after it", &l.connects_per_connection.per_second},
      {"--address-connect-burst", "connect requests from one network in a burst", &l.connects_per_address.burst},
      {"--address-connect-rate", "connect requests from one network a second after it",
       &l.connects_per_address.per_second},
      {"--session-burst", "new sessions of one host in a burst", &l.new_sessions_per_host.burst},
      {"--session-rate", "new sessions of one host a second after it", &l.new_sessions_per_host.per_second},
      {"--network-session-burst", "new sessions of one host for one network in a burst",
       &l.new_sessions_per_host_network.burst},
      {"--network-session-rate", "new sessions of one host for one network a second after it",
       &l.new_sessions_per_host_network.per_second},
      {"--session-reserve", "of --session-burst, kept for networks that asked none lately", nullptr,
       &l.new_sessions_reserve},
      {"--handshake-burst", "new connections without a Retry in a burst", &r.handshakes.unproven.burst},
      {"--handshake-rate", "new connections without a Retry a second after it", &r.handshakes.unproven.per_second},
      {"--network-handshake-burst", "new connections from one network without a Retry in a burst",
       &r.handshakes.unproven_per_network.burst},
      {"--network-handshake-rate", "new connections from one network without a Retry a second after it",
       &r.handshakes.unproven_per_network.per_second},
      {"--network-reconnect-burst", "new proven connections from one network in a burst",
       &r.churn.connections_per_network.burst},
      {"--network-reconnect-rate", "new proven connections from one network a second after it",
       &r.churn.connections_per_network.per_second},
      {"--prefix-reconnect-burst", "new proven connections from one /24 or /48 in a burst",
       &r.churn.connections_per_prefix.burst},
      {"--prefix-reconnect-rate", "new proven connections from one /24 or /48 a second after it",
       &r.churn.connections_per_prefix.per_second},
      {"--network-idle-stream-burst", "streams of one network that come to no lane, in a burst",
       &r.churn.streams_per_network.burst},
      {"--network-idle-stream-rate", "streams of one network that come to no lane, a second after it",
       &r.churn.streams_per_network.per_second},
      {"--prefix-idle-stream-burst", "streams of one /24 or /48 that come to no lane, in a burst",
       &r.churn.streams_per_prefix.burst},
      {"--prefix-idle-stream-rate", "streams of one /24 or /48 that come to no lane, a second after it",
       &r.churn.streams_per_prefix.per_second},
  };
}

// Gives the shortest text that reads back as the same value: 0.5 comes out as "0.5", where
// std::to_string would give "0.500000".
std::string number_text(double v) { return fmt::format("{}", v); }

// Prints the built-in defaults, not the settings in force: it makes its own RelayOptions, so
// "--max-connections 10 --help" still shows the default count. The caller picks the stream:
// standard output when help was asked for, standard error after a wrong command line.
void print_help(std::FILE* to) {
  tools::relay::RelayOptions defaults;
  // main ties the two values together in the same way once the options are read. Doing it here too
  // makes the directory's memory figure at the end of the help count the short holds a relay
  // started with the defaults would allow.
  defaults.limits.short_holds = defaults.connections.in_all;
  // The defaults shown in this part (the listening address, the directory's file name) are plain
  // text, not read from Options or from main. Changing one there means changing it here as well.
  std::fputs(
      "usage: quillet-relay [--listen ADDR:PORT] [--cert FILE] [--key FILE] [--directory FILE]\n"
      "                     [--print-fingerprint] [--code-expiry-days N] [LIMIT N ...]\n\n"
      "  --listen ADDR:PORT       where to listen (127.0.0.1:4433)\n"
      "  --cert FILE, --key FILE  the relay's certificate and key, made when missing\n"
      "  --directory FILE         the codes held for hosts, kept across restarts (an SQLite\n"
      "                           database private to the relay's user, made when missing;\n"
      "                           relay-directory.db beside the key). The relay doesn't start\n"
      "                           without it, nor beside another on it. A host is told its code\n"
      "                           is kept only once it is written there\n"
      "  --print-fingerprint      print the certificate's fingerprint and exit\n",
      to);
  // The life is cut to whole hours and then divided by 24 as an integer, so part of a day is
  // dropped: 36 hours would print as 1. The cast to long long fits %lld whatever type the duration
  // counts in.
  std::fprintf(to, "  --code-expiry-days N     an offline persistent code is forgotten after N days (%lld)\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::hours>(
                                          defaults.limits.offline_code_life)
                                          .count() /
                                      24));
  std::fputs("\nLimits (defaults in parentheses); a Connect beyond a rate is refused as rate limited,\n"
             "a connection beyond a connection limit is refused. A network is an IPv4 address or an\n"
             "IPv6 /64:\n",
             to);
  // The pointers in these rows lead into defaults, which outlives the loop; the vector itself
  // lives until the loop ends because the range-for holds on to it.
  for (const auto& l : limits(defaults)) {
    const std::string value = l.count ? std::to_string(*l.count) : number_text(*l.real);
    // The names are padded to 34 columns, which keeps the help texts aligned. The longest name,
    // --sessions-per-controller-prefix, has 32 characters; one of 35 or more would push its own
    // text out of line.
    std::fprintf(to, "  %-34s %s (%s)\n", l.name, l.help, value.c_str());
  }
  const auto& budget = defaults.lane_budget;
  // The arguments follow the conversions in the order of the text, so moving a sentence with a
  // number means moving its argument. The hold of a freed code is passed twice because two
  // sentences quote it. The count of codes adds 1 since both ends of the range are included: 10 to
  // 19 is 10 codes. The minutes to reach a network's whole count are what is left after the burst,
  // divided by the rate and by 60: with a count of 100, a burst of 40 and 0.5 a second, 60 / 0.5 =
  // 120 s, so 2 minutes.
  std::fprintf(
      to,
      "\nSessions: a granted session that has carried no lane is over after %lld s. A host\n"
      "with --sessions-per-host sessions gives up one whose lanes all ended, else its oldest\n"
      "that has carried nothing, before it refuses a newcomer as busy. A network's controllers\n"
      "hold at most --sessions-per-controller live sessions with one host, over any number of\n"
      "connections, and the networks of one prefix --sessions-per-controller-prefix together.\n"
      "\nCodes: a new code is drawn at random; a host that names a code gets it back only with\n"
      "its secret while it is held, anyone else a new one, never the one named. A code whose\n"
      "host left is kept for it alone until its hold ends, taken back from any address: %lld\n"
      "minutes after it left for a host that can't keep its code, --code-expiry-days\n"
      "otherwise; no code held is forgotten earlier to make room, nor by a restart (--directory;\n"
      "a host online as the relay stopped left then). A kept code counts against the network\n"
      "that asked for it wherever it is taken back from, and a take-back never gives it a\n"
      "longer kind of hold. Codes kept for one network, for the networks of one prefix and in\n"
      "all, of %u codes, are bounded (--max-codes-per-address, --max-codes-per-prefix,\n"
      "--max-kept-codes), and new kept codes come at the network's rate (--network-code-burst,\n"
      "--network-code-rate: its whole count in %.0f minutes). Past any of these a new host\n"
      "still registers, at once, with a short hold: its code is held for it alone %lld minutes\n"
      "after it leaves, whatever it asked, and it is told its code isn't kept; taking it back\n"
      "once these have room again, as a new code, it is kept. Short holds count in no\n"
      "network's count but in a pool of their own, as many as --max-connections, at most\n"
      "--short-holds-per-prefix for the networks of one prefix; past these a new code is kept\n"
      "only while its host is connected. A registration is refused only when every code is\n"
      "taken, which short holds and codes kept only while connected (at most one a\n"
      "connection) can't bring about.\n"
      "\nLanes: a receiver that reads slowly paces its lanes: their senders wait, as on a direct\n"
      "path, and the receiver's link carries them by their priority (control, then video and\n"
      "bulk, then files). A receiver that has taken no byte of its lanes for %lld s is stalled,\n"
      "whatever it takes or asks on its control stream: its session's new lanes are refused\n"
      "while %zu of its lanes (each way) wait for it (one its sender ended or paused, until\n"
      "its last bytes have gone out), or while they may hold %.1f MiB of their sender's\n"
      "window; such lanes beyond it are cut. Lanes that have waited %lld ms or more, stalled\n"
      "or slow, of all sessions of one sender hold at most %.1f MiB of its %.1f MiB window\n"
      "together, each at its bytes not yet read, the newest of the session holding the most\n"
      "cut first, so that a session that reads keeps the rest. A connection sends at most %llu\n"
      "lanes at once; past that its next waits for one to end. A cut lane's sender is told\n"
      "(its stream stopped), and its session goes on; a lane its sender resets is let go\n"
      "at once. A lane waits at most %lld s for a stream to its receiver; one cut meanwhile\n"
      "gives its sender's stream back at once. Datagrams are passed on at once with no rate\n"
      "of their own: the receiver's buffer bounds them.\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(tools::relay::Directory::kUnusedSession)
                                 .count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::minutes>(defaults.limits.freed_code_hold).count()),
      tools::relay::Directory::kLastCode - tools::relay::Directory::kFirstCode + 1,
      (static_cast<double>(defaults.limits.codes_per_address) - defaults.limits.new_codes_per_address.burst) /
          defaults.limits.new_codes_per_address.per_second / 60,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::minutes>(defaults.limits.freed_code_hold).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(budget.stalled_after).count()),
      budget.lanes, static_cast<double>(budget.stalled_bytes) / (1 << 20),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(budget.held_after).count()),
      static_cast<double>(budget.sender_held_bytes) / (1 << 20),
      static_cast<double>(defaults.transport.receive_window) / (1 << 20),
      static_cast<unsigned long long>(defaults.transport.max_remote_uni_streams),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(tools::relay::kOpenLaneWait).count()));
  const auto& l = defaults.limits;
  // Bursts are doubles and go through %g, which prints 20 as "20" and 2.5 as "2.5"; the reserve is
  // a count and needs %zu. The KiB figures are integer divisions, so a size that isn't a multiple
  // of 1024 is shown rounded down.
  std::fprintf(
      to,
      "\nControl streams: a peer's messages wait in a queue of %zu, %zu KiB (at most %zu KiB of\n"
      "them unsent). A host's new sessions come at most %g at once (--session-burst, the\n"
      "queue's depth), %g for one network (--network-session-burst); the last %zu, and as\n"
      "much of the host's queue, go one each to networks that have not asked the host for %lld s\n"
      "(--session-reserve): a network that keeps asking has asked lately, refused or not, so\n"
      "it never shuts a new one out. A Connect whose Incoming doesn't fit its host's queue is\n"
      "refused as busy: no message for a peer drops it. A Connect whose first handshake\n"
      "message is over %zu bytes (more than any host takes) drops its sender. A peer's own\n"
      "answers wait for room and hold back its requests; a peer whose control stream has\n"
      "taken nothing for %lld s, or whose answer has waited that long, doesn't read and is\n"
      "dropped.\n",
      tools::relay::kControlQueue, tools::relay::kControlQueueBytes / 1024, defaults.control_unsent / 1024,
      l.new_sessions_per_host.burst, l.new_sessions_per_host_network.burst, l.new_sessions_reserve,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(l.recent_asking).count()),
      proto::kHandshakeMessageLimit,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(tools::relay::kAnswerWait).count()));
  const auto per_conn = tools::relay::kStackAllowance;
  // Both figures are for an otherwise idle relay. By the rule printed below, with N = 1000 a lone
  // prefix holding 381 has F = 619 and a share of 383.2, so it may take one more; holding 382 its
  // share is 381.9 and it stops there.
  const std::size_t one_network = tools::relay::most_from_one_network(defaults.connections);
  const std::size_t one_prefix = tools::relay::most_from_one_prefix(defaults.connections);
  // The state figures multiply the allowance of one connection by a number of connections and
  // divide by 2^30: 512 KiB for each of 4096 would print as 2.0 GiB. They turn to double before
  // multiplying, so the product can't overflow an integer. The last argument of
  // most_unproven_handshakes picks the figure: false for the whole relay, true for one network.
  // Numbers written out in the text, such as the 256 streams, the 512 KiB or the four times a
  // second, come from no argument here and have to be kept in step by hand.
  std::fprintf(
      to,
      "\nConnections: beyond the handshake rates, a new connection is answered with a Retry and\n"
      "must prove it receives at its address before the relay keeps anything for it. It counts\n"
      "against the connection limits once proven, by the Retry's token or by its handshake.\n"
      "With F of --max-connections (N) free, a prefix (an IPv4 /24 or an IPv6 /48) may take one\n"
      "more while it holds fewer than its share S = F x F / N, and a network one more while it\n"
      "holds fewer than R x R / S, R being what its prefix may still take (S less what it\n"
      "holds). An idle relay takes %zu from one network, %zu from one prefix; as it fills,\n"
      "shares shrink, so those holding most are held back first and a newcomer holding none\n"
      "is answered until the relay is full. A full relay says so once a minute. A proven\n"
      "connection beyond its network's or prefix's reconnect rate (--network-reconnect-*,\n"
      "--prefix-reconnect-*) is refused before its handshake and comes back after its back-off.\n"
      "\nStreams: each stream a peer opens takes a turn of its network's, then its prefix's\n"
      "pace (--network-idle-stream-*, --prefix-idle-stream-*) before the relay looks at it,\n"
      "given back once it is carried as a lane: a network's lanes, however many, are never\n"
      "paced, while streams that bring no header within %lld s, are reset before it, name\n"
      "no session or are refused keep their turn. Past its pace a network's streams wait\n"
      "their turns in the order they came, within the peer's 256 streams at once.\n"
      "\nMemory: the relay counts what it holds for each connection, its control queue, its\n"
      "requests not yet read, its datagrams waiting and what the QUIC stack took reading its\n"
      "packets beyond %zu KiB of state (bytes sent past a gap among them: a connection whose\n"
      "packets make it hold more than 512 KiB and 4 bytes for each it sent, or 16 MiB, is\n"
      "closed), and for each lane it carries, waiting or not: %zu KiB of state, its copy\n"
      "buffer (up to %zu KiB, none while it waits for its sender) and its bytes not yet read\n"
      "from its sender or not yet acknowledged by its receiver (it reads while less than\n"
      "%zu KiB wait to go out). A lane counts against both its ends. One connection whose\n"
      "buffers and the lanes it sends hold %.0f MiB gets no new lane (--connection-memory);\n"
      "lanes others send toward it never refuse its own. All of it together holds at most\n"
      "%.0f MiB (--relay-memory), kept four times a second: past it new lanes are refused\n"
      "to senders whose prefix sends at least the level that those sending most are brought\n"
      "down to for all to fit (prefixes connected and idle lower no one's), and lanes are\n"
      "cut from the prefix holding most, its network holding most, that network's connection\n"
      "holding most, there the lane whose other end holds most, until all fit; a connection\n"
      "left holding buffers of its own alone is closed there instead. No rate counts, only\n"
      "what is held: a reader on a slow link keeps its lanes while others hold more. The\n"
      "state of a connection, up to %zu KiB of what the QUIC stack took reading its packets,\n"
      "is bounded by the connection limits: at\n"
      "most about %.1f GiB at the defaults, %.1f GiB from one network, %.1f GiB from one\n"
      "prefix, beside the rest of an idle connection's cost (about 100 KiB). What the stack\n"
      "keeps for sending to a connection (its packets in flight) counts nowhere: the lanes\n"
      "others send it are no doing of its own.\n"
      "Handshakes not yet proven hold at most about %.0f MiB, %.1f MiB from one network, and\n"
      "new connections waiting for their turn %.0f MiB (%zu of them, refused beyond). The\n"
      "codes hold at most about %.0f MiB, at --max-kept-codes, as many short holds as\n"
      "--max-connections and a code kept only while connected for each connection. Memory\n"
      "freed after a peak goes back to the system within a second or so.\n",
      one_network, one_prefix,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(tools::relay::kLaneHeaderWait).count()),
      per_conn / 1024, tools::relay::kLaneState / 1024, tools::relay::kLaneBufferMax / 1024,
      defaults.lane_unsent / 1024, static_cast<double>(defaults.memory.per_connection) / (1 << 20),
      static_cast<double>(defaults.memory.in_all) / (1 << 20), per_conn / 1024,
      static_cast<double>(per_conn) * static_cast<double>(defaults.connections.in_all) / (1 << 30),
      static_cast<double>(per_conn) * static_cast<double>(one_network) / (1 << 30),
      static_cast<double>(per_conn) * static_cast<double>(one_prefix) / (1 << 30),
      static_cast<double>(tools::relay::most_unproven_handshakes(defaults, false) *
                          tools::relay::kUnprovenHandshakeBytes) /
          (1 << 20),
      static_cast<double>(tools::relay::most_unproven_handshakes(defaults, true) *
                          tools::relay::kUnprovenHandshakeBytes) /
          (1 << 20),
      static_cast<double>(tools::relay::kPendingConnections * quillet::link::quic::kPendingIncomingBytes) / (1 << 20),
      tools::relay::kPendingConnections,
      static_cast<double>(tools::relay::worst_case_directory_bytes(defaults.limits, defaults.connections.in_all)) /
          (1 << 20));
}

// Returns the exit status so that main can end with "return usage()". 2 stands for a wrong command
// line, while main returns 1 when the identity or the relay itself fails.
int usage() {
  print_help(stderr);
  return 2;
}

// A whole non-negative number or decimal; nothing otherwise.
std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  // from_chars ignores the locale and skips no leading space or plus sign, so the decimal mark is
  // a point everywhere. It stops at the first character that doesn't fit and reports where, which
  // the next line needs: "10k" reads as 10 with the end short of the text. An empty text comes
  // back as an error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v >= 0) and not v < 0 because from_chars accepts "nan", which fails every
  // comparison and would pass the latter. The upper bound turns away "inf" too, and keeps the
  // value within a 64-bit size_t when main converts it. "1e3" is accepted as 1000.
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0) || v > 1e12) return std::nullopt;
  return v;
}

}  // namespace

// Runs in stages, each ending the program if it fails: read the arguments, check the address, load
// or make the identity, start the relay, then serve until a signal. It returns 0 after help, a
// printed fingerprint or an orderly stop, 2 for bad arguments and 1 when something couldn't be
// loaded or started.
int main(int argc, char** argv) {
  // A closed standard error is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  base::log::init_logging_desktop();
  Options opt;
  // Built once, before the loop, with pointers into opt.relay: storing through a row changes the
  // very options the relay is started with. Replacing opt after this line would need a new table.
  auto table = limits(opt.relay);
  // An option given twice keeps its last value, since each one simply overwrites what was there.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Acts as soon as it is reached, so a mistake further on goes unseen, while one before it has
    // already ended in usage(). Right after an option that takes a value it is that value: "--cert
    // --help" names a file.
    if (a == "--help" || a == "-h") {
      print_help(stdout);
      return 0;
    }
    // Has to be handled before the lines below, which take the next argument as a value. It only
    // sets a flag, so that --cert and --key still count when they come after it.
    if (a == "--print-fingerprint") {
      opt.print_fingerprint = true;
      continue;
    }
    // From here on each option needs a value. An unknown word standing last also ends here, before
    // its name is looked up.
    if (i + 1 >= argc) return usage();
    // Stepping i here makes the loop go on after the value. The view stays valid because the
    // argument strings live as long as the program.
    const std::string_view value = argv[++i];
    if (a == "--listen") {
      opt.listen = value;
    } else if (a == "--cert") {
      opt.cert = value;
    } else if (a == "--key") {
      opt.key = value;
    } else if (a == "--directory") {
      opt.directory = value;
    } else {
      // The name is looked up even when the number is bad, as both mistakes end in usage(). A
      // count drops its fraction when stored, so 2.9 becomes 2, while a rate keeps 0.5 as it is.
      auto number = parse_number(value);
      auto it = std::find_if(table.begin(), table.end(), [&](const Limit& l) { return a == l.name; });
      // --code-expiry-days is no row of the table because it sets a duration, neither a double nor
      // a size_t, so it is let through here by name.
      if (!number || (it == table.end() && a != "--code-expiry-days")) return usage();
      // This branch must come first: for this option it is the table's end, and the branches after
      // it dereference it.
      if (a == "--code-expiry-days") {
        // A day is 86,400 seconds here and fractions count: 0.5 gives 43,200 s, though the help
        // shows whole days only.
        opt.relay.limits.offline_code_life =
            std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::ratio<86400>>(*number));
      } else if (it->count) {
        *it->count = static_cast<std::size_t>(*number);
      } else {
        *it->real = *number;
      }
    }
  }
  // Short holds are as many as the connections the relay may hold.
  opt.relay.limits.short_holds = opt.relay.connections.in_all;
  auto hp = link::relay::split_host_port(opt.listen);
  boost::system::error_code ec;
  // Only a literal address will do: make_address looks up no names, so "localhost" fails. The
  // overload with an error code reports that through ec instead of throwing. Without a host and
  // port to read, the empty address is just a filler, as the next line rejects that case by hp.
  auto address = hp ? boost::asio::ip::make_address(hp->host, ec) : boost::asio::ip::address();
  // hp is tested first so that its port is read only when there is one. The upper bound matters
  // because the port is later cast to unsigned short, where 65537 would turn into 1. The check
  // also applies with --print-fingerprint, which comes after it.
  if (!hp || ec || std::stoi(hp->port) > 65535) {
    std::fprintf(stderr, "quillet-relay: --listen needs an IP address and a port, got %s\n", opt.listen.c_str());
    return 2;
  }
  auto identity = tools::relay::load_or_create_identity(opt.cert, opt.key);
  if (!identity) {
    std::fprintf(stderr, "quillet-relay: %s\n", identity.error().chain_text().c_str());
    return 1;
  }
  // Taken now because the identity is moved into the relay below, while the text is needed once
  // more after that, for the lines printed at the start.
  const auto fingerprint = link::quic::fingerprint_hex(link::quic::sha256(identity->certificate));
  // Leaves before the directory is opened or a socket bound, so the fingerprint can be asked for
  // while a relay is running on the same files.
  if (opt.print_fingerprint) {
    std::printf("%s\n", fingerprint.c_str());
    return 0;
  }

  // Worked out after the loop so that --key may come after --directory or be left out. A key of
  // "keys/relay.pem" gives "keys/relay-directory.db"; the default key has no directory part, which
  // leaves the bare file name in the working directory. A path given by option is used as it
  // stands.
  opt.relay.directory_file =
      opt.directory ? std::filesystem::path(*opt.directory)
                    : std::filesystem::path(opt.key).parent_path() / "relay-directory.db";
  // Declared before the relay, the signal set and the shutdown task, so it is destroyed after
  // them: they use its executor.
  boost::asio::io_context io;
  // Everything in opt.relay has to be final by now, short_holds and directory_file included. The
  // identity is moved from and must not be read again.
  auto relay = tools::relay::Relay::start(
      io.get_executor(), link::quic::udp::endpoint(address, static_cast<unsigned short>(std::stoi(hp->port))),
      std::move(*identity), opt.relay);
  if (!relay) {
    std::fprintf(stderr, "quillet-relay: %s\n", relay.error().chain_text().c_str());
    return 1;
  }
  // Prints the endpoint the relay reports rather than the --listen text, which tells the actual
  // port when 0 was asked for.
  std::printf("quillet-relay listening on %s\nfingerprint %s\n",
              link::quic::endpoint_text((*relay)->local_endpoint()).c_str(), fingerprint.c_str());
  // Into a pipe or a file standard output is fully buffered, and run() below blocks: without the
  // flush, a script waiting for these lines to learn the port or fingerprint would see nothing.
  std::fflush(stdout);
  // From here SIGINT and SIGTERM no longer end the process by themselves; they are delivered as
  // ordinary handlers inside run(), where it is fine to start a coroutine. Before this line they
  // still have their default effect.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Kept in main and not in the handler, which returns while the shutdown is still under way.
  // Being declared after relay it also goes before it, and the task refers to relay.
  base::TaskHandle stopping;
  // One wait serves one signal: a second one starts no other shutdown, and as the set still holds
  // both signals it doesn't kill the process either. The captures by reference hold because main
  // stays in run() until the shutdown calls stop().
  signals.async_wait([&](auto, int) {
    // The relay's tasks end while the runtime still runs; then it stops.
    stopping = base::spawn(
        io.get_executor(),
        [&]() -> base::Awaitable<void> {
          co_await (*relay)->close();
          // Makes run() return without waiting for remaining work to drain, so whatever must still
          // finish has to be awaited before it.
          io.stop();
        },
        "relay shutdown");
  });
  // This thread alone runs the io_context, so its handlers never overlap, and one that blocks
  // holds up all the others.
  io.run();
  return 0;
}
