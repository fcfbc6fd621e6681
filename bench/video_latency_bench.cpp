// From a picture drawn on the host's display to the same picture decoded at
// the controller, on the whole system as a user runs it: quillet-xpattern's
// Xvfb with one 1920 × 1080 monitor, its band drawn 30 or 60 times a second
// (the first argument), a stream at 30 or 60 fps (the second),
// quillet-relay, `quillet --agent` on that display and
// `quillet-connect --decode --latency` through the relay on loopback, each a
// process. quillet-connect reads the draw time out of each decoded picture;
// every process logs each frame's way at debug level in monotonic µs, and
// the lines are joined: the capture's by the capture instant, the rest by
// the frame's sequence number. Afterwards, in the same run, OpenH264 codes
// the same pictures alone, at the same size, rate and bit rate, timed frame
// by frame.
//
// Counters (ms), median and p95 over the new pictures decoded: latency_*
// (drawn to decoded, as quillet-connect reports it), and the way cut into
// parts that add up to it frame by frame:
//   capture_wait   drawn to the capture starting to copy the picture
//   capture        the copy out of the X server into a frame, published
//   encoder_queue  published to taken by the pipeline (its wake-up, the
//                  pacing, the send window)
//   conversion     taken to ready for the coder (read-back, trim or resize,
//                  4:2:0 conversion)
//   coding         the encoder's call
//   hand_over      coded to written on QUIC (packet, channel, media writer)
//   transport      written to arrived at quillet-connect (QUIC, the relay)
//   decoder_queue  arrived to the decoder starting on it
//   decode         the decoder's call
// `unaccounted_median` is the latency less the parts' sum, frame by frame (0
// when every instant was found). A host whose lines lack an instant (an
// older build, given by QUILLET_BENCH_HOST) has that part counted in the
// next one. `packets_per_s`: decoded frames a second
// over the measured time. encode_alone_median: the coding alone (with its
// conversion on the calling thread), for comparison with a machine at rest.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// The parts of the way, in order; each frame's parts add up to its latency.
constexpr const char* kParts[] = {"capture_wait", "capture",   "encoder_queue", "conversion",   "coding",
                                  "hand_over",    "transport", "decoder_queue", "decode"};
constexpr std::size_t kPartCount = std::size(kParts);

struct Ways {
  std::vector<double> parts[kPartCount];
  std::vector<double> unaccounted;
  std::vector<double> decoded_at;  // µs, every decoded new picture's
};

using Fields = std::map<std::string, std::string>;

std::optional<double> us(const Fields& f, const char* name) {
  const auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::stod(it->second);
}

// Each decoded new picture's way, from the host's and quillet-connect's debug lines.
Ways frame_ways(const std::string& host_log, const std::string& connect_out) {
  std::map<std::string, Fields> pictures, written, arrived, decoded;
  for (auto& f : lines_with(host_log, "picture taken ")) pictures[f["captured_us"]] = f;
  for (auto& f : lines_with(host_log, "video frame written ")) written.try_emplace(f["seq"], f);
  for (auto& f : lines_with(connect_out, "frame arrived ")) arrived.try_emplace(f["seq"], f);
  for (auto& f : lines_with(connect_out, "frame decoded ")) decoded[f["seq"]] = f;
  Ways ways;
  for (auto& f : lines_with(host_log, "frame handed over ")) {
    if (f["fresh"] != "true") continue;
    const auto p = pictures.find(f["captured_us"]);
    const auto w = written.find(f["seq"]);
    const auto a = arrived.find(f["seq"]);
    const auto d = decoded.find(f["seq"]);
    if (p == pictures.end() || w == written.end() || a == arrived.end() || d == decoded.end()) continue;
    std::optional<double> at[] = {
        us(d->second, "drawn_us"),   us(p->second, "copy_us"),     us(p->second, "taken_us"),
        us(f, "taken_us"),           us(f, "converted_us"),        us(f, "encoded_us"),
        us(w->second, "written_us"), us(a->second, "arrived_us"),  us(d->second, "decoding_us"),
        us(d->second, "decoded_us")};
    // An instant an older host doesn't log: its part joins the next one.
    if (!at[1]) at[1] = at[0];
    if (!at[4]) at[4] = at[3];
    if (!std::ranges::all_of(at, [](const auto& t) { return t.has_value(); })) continue;
    double sum = 0;
    for (std::size_t i = 0; i < kPartCount; ++i) {
      const double ms = (*at[i + 1] - *at[i]) / 1000;
      ways.parts[i].push_back(ms);
      sum += ms;
    }
    ways.unaccounted.push_back((*at[kPartCount] - *at[0]) / 1000 - sum);
    ways.decoded_at.push_back(*at[kPartCount]);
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
    // QUILLET_BENCH_HOST names another build of the host to measure, such as
    // a reference one, beside the same relay and quillet-connect.
    const char* host = std::getenv("QUILLET_BENCH_HOST");
    fs::copy_file(host != nullptr && *host != 0 ? host : PROGRAM, work / "host" / "quillet",
                  fs::copy_options::overwrite_existing);
    std::ofstream(work / "host" / "config.toml") << "server = \"" << (*listening)[1] << "\"\nserver_fp = \""
                                                  << (*listening)[2] << "\"\nfixed_pairing_code = \"271828\"\n";
    Process agent({work / "host" / "quillet", "--agent"}, work / "agent.log",
                  {{"DISPLAY", (*display)[1]},
                   {"XDG_DATA_HOME", work / "data"},
                   {"QUILLET_LOG", "info,quillet::pipeline=debug,quillet::capture=debug,quillet_link::host=debug"},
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

    // QUILLET_BENCH_LOGS names a folder that keeps each run's logs.
    if (const char* logs = std::getenv("QUILLET_BENCH_LOGS"); logs != nullptr && *logs != 0) {
      const std::string run = std::to_string(state.range(0)) + "-" + std::to_string(state.range(1));
      fs::create_directories(logs);
      fs::copy_file(work / "agent.log", fs::path(logs) / ("agent-" + run + ".log"), fs::copy_options::overwrite_existing);
      fs::copy_file(work / "connect.out", fs::path(logs) / ("connect-" + run + ".out"),
                    fs::copy_options::overwrite_existing);
    }
    const Ways ways = frame_ways(agent.output(), out);
    if (ways.decoded_at.empty()) return fail("no frame's way in the debug lines", &agent);
    const auto encode_alone = encode_times(300, static_cast<std::uint8_t>(state.range(1)));
    if (!encode_alone) return fail("OpenH264 didn't code", nullptr);
    state.counters["frames"] = summary["frames"].get<double>();
    state.counters["errors"] = summary["errors"].get<double>();
    state.counters["latency_median"] = summary["latencyMs"]["median"].get<double>();
    state.counters["latency_p95"] = summary["latencyMs"]["p95"].get<double>();
    for (std::size_t i = 0; i < kPartCount; ++i) {
      const Spread part = spread(ways.parts[i]);
      state.counters[std::string(kParts[i]) + "_median"] = part.median;
      state.counters[std::string(kParts[i]) + "_p95"] = part.p95;
    }
    state.counters["unaccounted_median"] = spread(ways.unaccounted).median;
    state.counters["encode_alone_median"] = encode_alone->median;
    // Over the measured time, which ends with the last decoded picture.
    const double last = *std::ranges::max_element(ways.decoded_at);
    const double window_us = std::chrono::duration<double, std::micro>(kMeasured).count();
    const auto in_window =
        std::ranges::count_if(ways.decoded_at, [&](double t) { return t > last - window_us; });
    state.counters["packets_per_s"] = static_cast<double>(in_window) / std::chrono::duration<double>(kMeasured).count();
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
