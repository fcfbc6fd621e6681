// The launcher's downloads over loopback, from a small server in this
// process so that the server isn't what limits them:
//   - a 512 MiB file by StartFileDownload, against a bare libcurl transfer of
//     the same file into a file in the same run (the aim: 0.8 of its rate);
//   - a 64 MiB body into memory, counting how often its block grew (the aim:
//     at most 2 with a Content-Length, at most 5 without).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/http/http_client.hpp"

namespace {

using namespace sorvel;

constexpr std::uint64_t kFileSize = 512ull << 20;
constexpr std::uint64_t kBodySize = 64ull << 20;

// Answers every request with `size` bytes of a pattern, one request per
// connection, with or without a Content-Length.
class LoopbackServer {
 public:
  LoopbackServer(std::uint64_t size, bool sendLength) : size_(size), sendLength_(sendLength) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one. getsockname below reads
    // it back for url(), and two servers never need to agree on a number.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    block_.resize(1 << 20);
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 31 + 7);
    // Started last, because Serve reads the socket and the block set up above. The socket already
    // listens by then, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for an answer in progress or for up
  // to 100 ms of polling, and only then is the socket closed, when the thread no longer uses it.
  ~LoopbackServer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/file.bin", port_); }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_ again when no client comes; a plain accept would
      // block and hold up the join in the destructor.
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Answer(c);
      // Without a Content-Length this close is what tells the client that the body is complete.
      close(c);
    }
  }

  void Answer(int c) {
    std::string request;
    char buf[4096];
    // The request may arrive in pieces, so the whole text so far is searched each time, which also
    // finds a blank line split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head =
        sendLength_ ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size_)
                    : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // MSG_NOSIGNAL turns a client that has gone into an error return here; a SIGPIPE would end the
    // whole benchmark process.
    if (send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (std::uint64_t sent = 0; sent < size_;) {
      // A send may take less than it was offered, so progress counts what went out. For 64 MiB, if
      // only the first send is short at 300,000 bytes, 63 full blocks follow and the last piece is
      // 748,576 bytes.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), size_ - sent));
      const ssize_t w = send(c, block_.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<std::uint64_t>(w);
    }
  }

  std::uint64_t size_;
  bool sendLength_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<char> block_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::filesystem::path Target(const char* name) {
  // The process id keeps runs side by side apart, and the name keeps this run's two download
  // benchmarks apart.
  return std::filesystem::temp_directory_path() / fmt::format("sorvel-http-bench-{}-{}", getpid(), name);
}

void BM_StartFileDownload(benchmark::State& state) {
  LoopbackServer server(kFileSize, true);
  base::LauncherLog log("", quillet::base::system_clock());
  const auto target = Target("client");
  for (auto _ : state) {
    std::filesystem::remove(target);
    engine::HttpClient client(log);
    if (!client.StartFileDownload(server.url(), target)) state.SkipWithError("no start");
    // The transfer goes on after StartFileDownload returns, so its end is polled for; the pause
    // can add about a millisecond to the measured time.
    while (client.result.load() == engine::DownloadResult::Pending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (client.result.load() != engine::DownloadResult::Done) state.SkipWithError("the download failed");
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Real time, because this thread mostly sleeps while the file arrives, and its CPU time would make
// the rate look far too high.
BENCHMARK(BM_StartFileDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
  // fwrite counts items while libcurl expects bytes. A result below what it passed in, as on a
  // full disk, makes curl_easy_perform fail.
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// The same file by libcurl alone, into a file through stdio.
void BM_BareCurlToFile(benchmark::State& state) {
  LoopbackServer server(kFileSize, true);
  const auto target = Target("bare");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    std::FILE* f = std::fopen(target.c_str(), "wb");
    CURL* h = curl_easy_init();
    const std::string url = server.url();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("the transfer failed");
    curl_easy_cleanup(h);
    // Closed within the timed loop, so that writing out stdio's last buffered bytes counts too,
    // and after the handle that was given the file is gone.
    std::fclose(f);
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_BareCurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Arg: 1 with a Content-Length, 0 without.
void BM_HttpDownloadIntoMemory(benchmark::State& state) {
  LoopbackServer server(kBodySize, state.range(0) == 1);
  base::LauncherLog log("", quillet::base::system_clock());
  int growths = 0;
  for (auto _ : state) {
    engine::HttpClient client(log);
    if (!client.HttpDownload(server.url())) state.SkipWithError("the download failed");
    // Overwritten on each pass, so the counter shows the last download's growths and not a sum
    // over the three.
    growths = client.bodyGrowths();
  }
  state.counters["growths"] = growths;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_HttpDownloadIntoMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
