// A content server of the test's own: content_server.py on a free port of
// 127.0.0.1, serving a temporary folder, with rules that make it answer as a
// broken server would. Stopped, and its folder removed, when the handle goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/base/error.hpp"

namespace sorvel::testing {

class ContentServer {
 public:
  struct Options {
    // TLS with a throwaway self-signed certificate that no client trusts.
    bool https = false;
    // The demo tree of demo_content.py in the folder before the server starts.
    bool demo = false;
  };

  // One request the server saw, in order of arrival.
  struct Request {
    std::string method;
    std::string path;  // with its query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    int status = 0;    // of the answer; 0 when none was started
    // The first header of that name (compared without regard to case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  };

  // An answer read by `fetch`.
  struct Answer {
    int status = 0;
    std::string head;  // the status line and headers
    std::string body;
  };

  [[nodiscard]] static quillet::base::Result<std::unique_ptr<ContentServer>> start(Options options);
  [[nodiscard]] static quillet::base::Result<std::unique_ptr<ContentServer>> start() { return start(Options{}); }
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with Options::https).
  [[nodiscard]] const std::string& base() const { return base_; }
  // The base followed by `path` ("/a/b.zip"; a missing leading '/' is added).
  [[nodiscard]] std::string url(std::string_view path) const;

  // Writes a file below the root, creating its folders; returns its path.
  std::filesystem::path write(std::string_view path, std::string_view content) const;

  // The rule for a path (a key with a query is matched first); see
  // content_server.py for its fields. A null rule removes it.
  [[nodiscard]] quillet::base::Result<void> set_rule(std::string_view path, const nlohmann::json& rule);
  // Opens the gate `name` for good: answers held at it (a rule's "gate") go,
  // and later ones are not held.
  [[nodiscard]] quillet::base::Result<void> open_gate(std::string_view name);
  // Every request since the start or the last reset, fixture requests aside.
  [[nodiscard]] quillet::base::Result<std::vector<Request>> requests();
  // Forgets the rules and the requests.
  [[nodiscard]] quillet::base::Result<void> reset();
  // A plain GET (or another method) of `path`, on a connection of its own;
  // `headers` are whole lines ("Range: bytes=1-\r\n").
  [[nodiscard]] quillet::base::Result<Answer> fetch(std::string_view path, std::string_view method = "GET",
                                                    std::string_view headers = {}, std::string_view body = {});

 private:
  ContentServer(pid_t pid, std::filesystem::path root, int port, bool https);
  pid_t pid_;
  std::filesystem::path root_;
  int port_;
  std::string base_;
};

// The folder that holds content_server.py and demo_content.py.
[[nodiscard]] std::filesystem::path testing_scripts_dir();

}  // namespace sorvel::testing
