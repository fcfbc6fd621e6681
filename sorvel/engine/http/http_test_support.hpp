// What the HTTP tests share: a content server, a folder, and a download.log
// of the test's own, read back as "[LEVEL] [Tag] message" lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine::http_test {

// Bytes that differ from one position to the next, so a misplaced piece shows.
inline std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A port of 127.0.0.1 where nothing listens (it was free a moment ago).
inline int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits (a bounded real-time wait) until `done` holds.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool WaitForResult(const HttpClient& client) {
  return WaitFor([&] { return client.result.load() != DownloadResult::Pending; });
}

class Support {
 protected:
  Support() {
    auto started = sorvel::testing::ContentServer::start();
    if (!started) ADD_FAILURE() << started.error().chain_text();
    else server_ = std::move(*started);
    ResetLog();
  }

  // A new log, with the URL numbers starting again at [1]. Clients made
  // before keep writing to the old one.
  void ResetLog() {
    const std::string folder = dir_.folder() + "log" + std::to_string(logs_.size()) + "/";
    std::filesystem::create_directories(folder);
    logs_.push_back(std::make_unique<base::LauncherLog>(folder, quillet::base::system_clock()));
    logs_.back()->OpenLog();
  }
  base::LauncherLog& log() { return *logs_.back(); }

  // The lines after the banner, without their time.
  std::vector<std::string> Lines() {
    const std::string text = ReadFile(log().path());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 2;
      const auto level = line.find(" [");
      if (level != std::string::npos) lines.push_back(line.substr(level + 1));
    }
    if (!lines.empty() && lines.front().find("[Log]") != std::string::npos) lines.erase(lines.begin());
    return lines;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<sorvel::testing::ContentServer> server_;

 private:
  std::vector<std::unique_ptr<base::LauncherLog>> logs_;
};

}  // namespace sorvel::engine::http_test
