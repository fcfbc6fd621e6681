/*
 * Runs a Python content server as a child process over a temporary folder and talks to it over
 * loopback HTTP. start makes the folder, fills it if asked, spawns the server and waits for the
 * line that tells its port; only then does a handle exist, which owns both process and folder. The
 * control calls (set_rule, open_gate, requests, reset) all go through fetch, which opens a new
 * connection each time by way of round_trip. Failures come back as Results, and a failed start
 * removes its folder first.
 */
#include "sorvel/testing/content_server.hpp"

#include "quillet/base/testing/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace sorvel::testing {
namespace {

using namespace std::chrono_literals;
namespace base = quillet::base;
constexpr auto kStartLimit = 20s;  // Python and its imports, on a loaded machine
constexpr auto kControlLimit = 10s;

// Runs a program to its end: 0 when it exited with 0.
base::Result<void> run_program(std::vector<std::string> args) {
  // posix_spawn doesn't search PATH, so args[0] must be a path to the program. args needs at least
  // two entries, since the failure message names args[1], the script. The pointers stay valid
  // because args outlives the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
    return base::fail(base::Error::os(e, "posix_spawn"));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so it counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("{} failed ({})", args[1], status);
  return {};
}

// The port from the server's "listening on 127.0.0.1:PORT" line.
base::Result<int> read_port(int fd) {
  auto line = quillet::base::testing::read_first_line(fd, kStartLimit);
  if (!line) {
    if (line.error() == quillet::base::testing::NoLine::timed_out) {
      return base::fail("the content server didn't say its port in time");
    }
    return base::fail("the content server ended before it listened");
  }
  const std::string& text = *line;
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (!text.starts_with(kPrefix)) return base::fail("the content server said {:?}", text);
  int port = 0;
  const char* digits = text.data() + kPrefix.size();
  std::from_chars(digits, text.data() + text.size(), port);
  if (port <= 0) return base::fail("the content server said {:?}", text);
  return port;
}

// Sends the request and reads until the server closes the connection. The end of the stream is the
// only end of the answer known here, so the request must ask for "Connection: close", as fetch
// does.
base::Result<std::string> round_trip(int port, std::string_view request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::last_os("socket"));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // These limits hold for each blocking call, not for the whole exchange. A recv that waits 10
  // seconds without data returns -1 and so becomes an error instead of a hung test.
  const timeval limit{std::chrono::seconds(kControlLimit).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::fail(base::Error::last_os("connect"));
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error; otherwise SIGPIPE would end the test program.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return base::fail(base::Error::last_os("send"));
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  for (;;) {
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) return base::fail(base::Error::last_os("recv"));
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Texts of different lengths are never equal. The lambda takes unsigned char because tolower is
// undefined for negative values other than EOF.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::filesystem::path testing_scripts_dir() { return SORVEL_TESTING_DIR; }

std::optional<std::string> ContentServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<ContentServer>> ContentServer::start(Options options) {
  // mkdtemp replaces the X's in place, so the path is copied to root only after it succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-content-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return base::fail(base::Error::last_os("mkdtemp"));
  std::filesystem::path root = pattern;
  auto give_up = [&](base::Error e) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return base::fail(std::move(e));
  };
  // The demo tree is built to its end before the server starts, so the first request already finds
  // it.
  if (options.demo) {
    auto built = run_program({"/usr/bin/python3", (testing_scripts_dir() / "demo_content.py").string(), root.string(),
                              "--demo-game", SORVEL_DEMO_GAME, "--settings", SORVEL_CONTENT_SETTINGS});
    if (!built) return give_up(std::move(built).error().context("can't build the demo content"));
  }

  // With O_CLOEXEC neither pipe end stays open in the spawned program; it gets just the copy that
  // dup2 makes as its standard output, which doesn't carry the flag.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return give_up(base::Error::last_os("pipe"));
  // These strings must live until posix_spawn returns, since argv only points into them.
  const std::string script = (testing_scripts_dir() / "content_server.py").string();
  const std::string root_text = root.string();
  std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--root", root_text.c_str()};
  if (options.https) argv.push_back("--https");
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading: while it is open, a server that dies early
  // gives no end of file, and read_port would wait out its whole limit.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return give_up(base::Error::os(spawned, "start the content server"));
  }
  auto port = read_port(fds[0]);
  // Nothing more is read from its output: the server prints nothing more.
  close(fds[0]);
  // The child is running by now, so it is ended before give_up removes the folder it serves.
  if (!port) {
    quillet::base::testing::end_child(pid);
    return give_up(std::move(port).error());
  }
  // The constructor is private, so make_unique can't reach it.
  return std::unique_ptr<ContentServer>(new ContentServer(pid, std::move(root), *port, options.https));
}

ContentServer::ContentServer(pid_t pid, std::filesystem::path root, int port, bool https)
    : pid_(pid),
      root_(std::move(root)),
      port_(port),
      base_(fmt::format("{}://127.0.0.1:{}", https ? "https" : "http", port)) {}

// The server stops before its folder goes. The error_code form of remove_all reports failures
// without throwing a filesystem error out of the destructor.
ContentServer::~ContentServer() {
  quillet::base::testing::end_child(pid_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string ContentServer::url(std::string_view path) const {
  return path.starts_with('/') ? fmt::format("{}{}", base_, path) : fmt::format("{}/{}", base_, path);
}

// Leading slashes must go, because joining a path that starts with '/' would replace root_
// altogether. "/a/b.txt" becomes a/b.txt below the root.
std::filesystem::path ContentServer::write(std::string_view path, std::string_view content) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto full = root_ / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

base::Result<ContentServer::Answer> ContentServer::fetch(std::string_view path, std::string_view method,
                                                          std::string_view headers, std::string_view body) {
  // round_trip speaks no TLS, so with Options::https the control calls fail here as well.
  if (base_.starts_with("https")) return base::fail("the fixture's own requests are plain HTTP");
  const std::string length = method == "POST" ? fmt::format("Content-Length: {}\r\n", body.size()) : "";
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}{}\r\n{}", method, path,
                  port_, headers, length, body);
  const std::string raw = QUILLET_TRY(round_trip(port_, request), "{} {}", method, path);
  const auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code takes characters 9 to 11, so at least 12 are needed. If they aren't
  // digits, status stays 0.
  if (end == std::string::npos || raw.size() < 12) return base::fail("{} {}: a short answer", method, path);
  Answer answer;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  std::from_chars(raw.data() + 9, raw.data() + 12, answer.status);
  return answer;
}

base::Result<void> ContentServer::set_rule(std::string_view path, const nlohmann::json& rule) {
  // The body is an object with one key, such as {"/a/b.txt":{"status":404}}; a null rule is sent
  // as {"/a/b.txt":null}.
  const std::string body = nlohmann::json{{std::string(path), rule}}.dump();
  const auto answer = QUILLET_TRY(fetch("/_fixture/rules", "POST", {}, body));
  if (answer.status != 200) return base::fail("the fixture refused the rule for {}: {}", path, answer.body);
  return {};
}

base::Result<void> ContentServer::open_gate(std::string_view name) {
  const std::string body = nlohmann::json::array({std::string(name)}).dump();
  const auto answer = QUILLET_TRY(fetch("/_fixture/open", "POST", {}, body));
  if (answer.status != 200) return base::fail("the fixture refused to open the gate {}: {}", name, answer.body);
  return {};
}

base::Result<std::vector<ContentServer::Request>> ContentServer::requests() {
  const auto answer = QUILLET_TRY(fetch("/_fixture/log"));
  if (answer.status != 200) return base::fail("the fixture's log answered {}", answer.status);
  // With exceptions off, bad JSON gives a discarded value, which fails the is_array check.
  const auto log = nlohmann::json::parse(answer.body, nullptr, false);
  if (!log.is_array()) return base::fail("the fixture's log is not a list");
  std::vector<Request> out;
  // at and get throw on a missing field or a wrong type; the catch turns that into a failed
  // Result, and the entries read so far are dropped.
  try {
    for (const auto& entry : log) {
      Request r;
      r.method = entry.at("method").get<std::string>();
      r.path = entry.at("path").get<std::string>();
      r.status = entry.at("status").get<int>();
      for (const auto& header : entry.at("headers")) {
        r.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
      }
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail("the fixture's log is malformed: {}", e.what());
  }
  return out;
}

base::Result<void> ContentServer::reset() {
  // The POST has an empty body, so fetch sends "Content-Length: 0".
  const auto answer = QUILLET_TRY(fetch("/_fixture/reset", "POST"));
  if (answer.status != 200) return base::fail("the fixture's reset answered {}", answer.status);
  return {};
}

}  // namespace sorvel::testing
