// From a picture drawn on the host's display to the same picture decoded at
// the controller, on the whole system as a user runs it: quillet-xpattern's
// Xvfb with one 1920 × 1080 monitor, its band drawn 30 or 60 times a second
// (the first argument), a stream at 30 or 60 fps (the second),
// quillet-relay, `quillet --agent` on that display and
// `quillet-connect --decode --latency` through the relay on loopback, each a
// process. quillet-connect reads the draw time out of each decoded picture
// and times its decoding of the host's own frames; the host's pipeline times
// its coding of the same frames (its debug lines, each frame's way in
// monotonic µs, joined by seq with quillet-connect's). Afterwards, in the
// same run, OpenH264 codes the same pictures alone, at the same size, rate
// and bit rate, timed frame by frame.
//
// Counters (ms), median and p95: latency_* (drawn to decoded), encode_* (in
// the session), decode_*, and the way split in two: to_encoder_* (drawn to
// the pipeline starting to code it: the drawing, the capture, the pacing)
// and to_decoder_* (coded to the decoder starting on it: hand-over, writer,
// QUIC on loopback, the decoder's queue). `rest_median` = the latency's
// median less the medians of coding and decoding, which is to stay at or
// below encode_median. encode_alone_median: the coding alone, for
// comparison with a machine at rest.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "tools/xpattern/pattern.hpp"

extern char** environ;

namespace {

using namespace quillet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr auto kWarmUp = 3s;
constexpr auto kMeasured = 20s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program with its output in a file; ended with SIGTERM when it goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& out, const std::map<std::string, std::string>& env = {})
      : out_(out) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(SIGTERM); }

  // The first match of `pattern` in the output within `limit`.
  std::optional<std::smatch> wait_for(const std::string& pattern, std::chrono::seconds limit = 30s) {
    const std::regex re(pattern);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
      text_ = read_file(out_);
      std::smatch m;
      if (std::regex_search(text_, m, re)) return m;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  [[nodiscard]] std::string output() const { return read_file(out_); }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  std::string text_;  // what the last match was found in
};

struct Spread {
  double median = 0;
  double p95 = 0;
};

// The key=value fields of each line holding `message`.
std::vector<std::map<std::string, std::string>> lines_with(const std::string& text, const std::string& message) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream in(text);
  static const std::regex field(R"((\w+)=(\S+))");
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(message);
    if (at == std::string::npos) continue;
    auto& fields = out.emplace_back();
    const std::string rest = line.substr(at + message.size());
    for (std::sregex_iterator m(rest.begin(), rest.end(), field), end; m != end; ++m) fields[(*m)[1]] = (*m)[2];
  }
  return out;
}

// Each decoded frame's way, from the host's and quillet-connect's debug lines.
struct Ways {
  std::vector<double> encode, to_encoder, to_decoder;
};

Ways frame_ways(const std::string& host_log, const std::string& connect_out) {
  auto us = [](const std::map<std::string, std::string>& f, const char* name) -> std::optional<double> {
    const auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return std::stod(it->second);
  };
  std::map<std::string, std::map<std::string, std::string>> decoded;
  for (auto& f : lines_with(connect_out, "frame decoded ")) decoded[f["seq"]] = f;
  Ways ways;
  for (auto& f : lines_with(host_log, "frame handed over ")) {
    const auto taken = us(f, "taken_us");
    const auto encoded = us(f, "encoded_us");
    if (!taken || !encoded) continue;
    ways.encode.push_back((*encoded - *taken) / 1000);
    const auto d = decoded.find(f["seq"]);
    if (d == decoded.end() || f["fresh"] != "true") continue;
    const auto drawn = us(d->second, "drawn_us");
    const auto decoding = us(d->second, "decoding_us");
    if (!drawn || !decoding) continue;
    ways.to_encoder.push_back((*taken - *drawn) / 1000);
    ways.to_decoder.push_back((*decoding - *encoded) / 1000);
  }
  return ways;
}

Spread spread(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The same pictures quillet-xpattern draws on its first monitor, coded one by
// one as the host's pipeline codes them (its BGRA to 4:2:0 included).
std::optional<Spread> encode_times(std::size_t frames, std::uint8_t fps) {
  auto enc = encoder::create_openh264_encoder(kWidth, kHeight, fps, 4000);
  if (!enc) return std::nullopt;
  const Bytes still = tools::xpattern::still_picture(0, kWidth, kHeight);
  std::vector<double> ms;
  for (std::size_t i = 0; i < frames; ++i) {
    Bytes picture = still;
    tools::xpattern::draw_band(picture, kWidth, kHeight, i, tools::xpattern::monotonic_micros());
    const auto start = std::chrono::steady_clock::now();
    auto coded = (*enc)->encode_frame(picture, i == 0);
    const auto end = std::chrono::steady_clock::now();
    if (!coded) return std::nullopt;
    if (*coded) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return spread(ms);
}

void BM_DrawToDecoded(benchmark::State& state) {
  char dir_template[] = "/tmp/quillet-video-bench-XXXXXX";
  const fs::path work = mkdtemp(dir_template);
  auto fail = [&](const std::string& what, const Process* p) {
    state.SkipWithError((what + (p ? ":\n" + p->output().substr(0, 4000) : std::string())).c_str());
  };
  for (auto _ : state) {
    Process xpattern({XPATTERN, "--monitors", "1", "--size", "1920x1080", "--fps", std::to_string(state.range(0))},
                     work / "xpattern.out");
    auto display = xpattern.wait_for(R"(display (:\d+))");
    if (!display) return fail("quillet-xpattern didn't start", &xpattern);
    Process relay({RELAY, "--listen", "127.0.0.1:0", "--cert", work / "cert.pem", "--key", work / "key.pem"},
                  work / "relay.out");
    auto listening = relay.wait_for(R"(listening on (\S+)\nfingerprint ([0-9a-f]{64}))");
    if (!listening) return fail("quillet-relay didn't start", &relay);

    // The host keeps config.toml beside its program file.
    fs::create_directories(work / "host");
    fs::copy_file(PROGRAM, work / "host" / "quillet", fs::copy_options::overwrite_existing);
    std::ofstream(work / "host" / "config.toml") << "server = \"" << (*listening)[1] << "\"\nserver_fp = \""
                                                  << (*listening)[2] << "\"\nfixed_pairing_code = \"271828\"\n";
    Process agent({work / "host" / "quillet", "--agent"}, work / "agent.log",
                  {{"DISPLAY", (*display)[1]},
                   {"XDG_DATA_HOME", work / "data"},
                   {"QUILLET_LOG", "info,quillet::pipeline=debug"},
                   {"NO_COLOR", "1"}});
    auto code = agent.wait_for(R"(host connected to the server code=(\d+))");
    if (!code) return fail("the host didn't register", &agent);

    Process connect({CONNECT, "--server", (*listening)[1], "--fp", (*listening)[2], "--code", (*code)[1], "--pairing",
                     "271828", "--identity", work / "controller.key", "--view", "0", "--fps",
                     std::to_string(state.range(1)), "--decode", "--latency"},
                    work / "connect.out", {{"QUILLET_LOG", "info,quillet_connect::decode=debug"}});
    if (!connect.wait_for(R"((^|\n)stream \{)")) return fail("no stream line", &connect);
    std::this_thread::sleep_for(kWarmUp + kMeasured);
    connect.stop(SIGINT);
    const std::string out = connect.output();
    const auto at = out.find("summary ");
    if (at == std::string::npos) return fail("no summary", &connect);
    const auto summary = nlohmann::json::parse(out.substr(at + 8, out.find('\n', at) - at - 8), nullptr, false);
    if (summary.is_discarded() || !summary["latencyMs"].is_object()) return fail("no latency in the summary", &connect);
    agent.stop(SIGTERM);
    relay.stop(SIGTERM);
    xpattern.stop(SIGTERM);

    const Ways ways = frame_ways(agent.output(), out);
    if (ways.encode.empty() || ways.to_encoder.empty()) return fail("no frame's way in the debug lines", &agent);
    const auto encode_alone = encode_times(300, static_cast<std::uint8_t>(state.range(1)));
    if (!encode_alone) return fail("OpenH264 didn't code", nullptr);
    const Spread encode = spread(ways.encode);
    const double latency_median = summary["latencyMs"]["median"];
    const double decode_median = summary["decodeMs"]["median"];
    state.counters["frames"] = summary["frames"].get<double>();
    state.counters["errors"] = summary["errors"].get<double>();
    state.counters["latency_median"] = latency_median;
    state.counters["latency_p95"] = summary["latencyMs"]["p95"].get<double>();
    state.counters["decode_median"] = decode_median;
    state.counters["decode_p95"] = summary["decodeMs"]["p95"].get<double>();
    state.counters["encode_median"] = encode.median;
    state.counters["encode_p95"] = encode.p95;
    state.counters["encode_alone_median"] = encode_alone->median;
    const Spread to_encoder = spread(ways.to_encoder);
    const Spread to_decoder = spread(ways.to_decoder);
    state.counters["to_encoder_median"] = to_encoder.median;
    state.counters["to_encoder_p95"] = to_encoder.p95;
    state.counters["to_decoder_median"] = to_decoder.median;
    state.counters["to_decoder_p95"] = to_decoder.p95;
    state.counters["rest_median"] = latency_median - encode.median - decode_median;
  }
  fs::remove_all(work);
}
BENCHMARK(BM_DrawToDecoded)
    ->Args({30, 30})
    ->Args({60, 30})
    ->Args({60, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
