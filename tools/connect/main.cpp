// quillet-connect: a controller without a console page, for tests and for
// trying the system out on one machine. It connects to a host through a
// relay, prints the outcome and each session event as one line of JSON, and
// holds the session until the host ends it or Ctrl-C ends it here. It
// acknowledges each video frame as it arrives, as the page does; with
// --decode it also decodes the host's video as the page does, asking for a
// keyframe after an error, and prints a line a second per stream; with --audio it
// asks for the host's sound and prints a line a second of what it heard;
// with --clipboard it shares its X display's clipboard with the host's; with
// --list it lists every folder the host offers, with --fetch it copies what
// the host offers into a folder, and with --offer it offers files of its own.
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/config/fingerprint.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/link/console/messages.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/link/controller/remote_offer.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/controller/session_driver.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/platform/linux/host_info.hpp"
#include "quillet/platform/linux/ifaces/interfaces.hpp"
#include "tools/connect/audio_listener.hpp"
#include "tools/connect/fetch_tree.hpp"
#include "tools/connect/mic_tone.hpp"
#include "tools/connect/decoding.hpp"
#include "tools/connect/video_replies.hpp"
#include "tools/connect/credentials.hpp"

namespace {

using namespace quillet;
namespace asio = boost::asio;
namespace controller = link::controller;
using namespace std::chrono_literals;

// How long a copy under way gets to tell its failures once the session ended.
constexpr auto kFetchEndWait = 10s;
// How long --offer's files follow --copy's text.
constexpr std::chrono::milliseconds kOfferAfterCopy = 2s;
// The exit status when an item of a copy (--fetch) failed.
constexpr int kFetchFailedStatus = 1;

struct Options {
  std::string server;
  std::string fp;
  std::string code;
  std::optional<std::string> pairing;
  std::optional<std::string> host_key;
  std::string identity = "quillet-connect.key";
  bool demo_input = false;
  std::vector<proto::StreamView> view;  // empty: the host's choice
  bool view_all = false;                // every display the host has, whenever they change
  bool decode = false;
  bool latency = false;
  std::optional<std::filesystem::path> snapshot_dir;
  std::uint8_t fps = 30;  // the frame rate the session asks for
  proto::Codec codec = proto::Codec::H264;  // the codec it asks for
  bool audio = false;
  std::optional<double> mic_tone;  // Hz
  bool clipboard = false;
  std::optional<std::string> copy;
  bool list = false;
  std::optional<std::string> fetch;
  std::vector<std::string> offer;
};

void print_help(std::FILE* to) {
  std::fputs(
      "usage: quillet-connect --server ADDR:PORT --fp FINGERPRINT --code CODE [--pairing CODE]\n"
      "                       [--host-key HEX] [--identity FILE] [--demo-input]\n"
      "                       [--view LIST|all] [--fps F] [--codec C] [--decode]\n"
      "                       [--snapshot DIR] [--latency] [--audio] [--mic-tone HZ]\n"
      "                       [--clipboard] [--copy TEXT] [--list] [--fetch DIR] [--offer PATH...]\n\n"
      "  --server ADDR:PORT   the relay server\n"
      "  --fp FINGERPRINT     the relay certificate's SHA-256 fingerprint\n"
      "  --code CODE          the host's control code\n"
      "  --pairing CODE       the host's pairing code, to pair on the first connect\n"
      "  --host-key HEX       the host key an earlier connect printed\n"
      "  --identity FILE      this controller's key, made when missing (quillet-connect.key)\n"
      "  --demo-input         once the host says hello, send a few input events and settings\n"
      "  --view LIST|all      the displays to show, one stream each: indexes such as 0,1 (up\n"
      "                       to four), or all the host has, asked for again when they change\n"
      "  --fps F              the frame rate to ask the host for, 1 to 120 (30)\n"
      "  --codec C            the codec to ask the host for: h264 (the default), h265 or av1;\n"
      "                       the host codes H.264 when it has no encoder for it\n"
      "  --decode             decode each stream, asking for a keyframe after an error; prints\n"
      "                       `stream {...}` a second per stream (each frame is acknowledged\n"
      "                       as it arrives, with or without it)\n"
      "  --snapshot DIR       with --decode: each stream's latest picture as DIR/stream-N.ppm,\n"
      "                       written each second\n"
      "  --latency            with --decode: the time from quillet-xpattern's draw time in the\n"
      "                       picture to the end of decoding, and the decoding time\n"
      "  --audio              ask for the host's sound, decode it and print `audio {...}` a\n"
      "                       second: packets, kbit/s, starts, lost, RMS dBFS, peak, frequency\n"
      "  --mic-tone HZ        turn the session's microphone on and, while the host says it\n"
      "                       is ready, send a sine of HZ Hz as the page sends its microphone;\n"
      "                       prints `mic {...}` a second (packets sent and dropped)\n"
      "  --clipboard          share the clipboard of this computer's X display ($DISPLAY) with\n"
      "                       the host's, both ways; without it the host's texts are printed\n"
      "                       as `clipboard` events\n"
      "  --copy TEXT          once the host says hello, send TEXT as this side's clipboard\n"
      "  --list               list every folder of each offer of the host's files, with its\n"
      "                       subfolders: `listing {...}` per folder (entries, time taken),\n"
      "                       then its first ten entries as `entry {...}`\n"
      "  --fetch DIR          copy each offer of the host's files into DIR (made when missing),\n"
      "                       as a paste would, then print `fetched {...}` (files, bytes,\n"
      "                       seconds, whether the session had a direct path); an item that\n"
      "                       fails gives a `fileError` event before that line, also when the\n"
      "                       session ends, leaves nothing under its name, and the rest goes\n"
      "                       on; the exit status is then 1. A name already taken in DIR\n"
      "                       fails with \"exists\", a link or a special file with \"invalid\"\n"
      "  --offer PATH...      once the host says hello (with --copy, 2 s after its text),\n"
      "                       offer these files and folders as copied on this side (the\n"
      "                       arguments up to the next option); a path that doesn't exist\n"
      "                       is an error\n\n"
      "Prints `connected {...}` with the outcome, then `event {...}` for each session event.\n"
      "Ctrl-C releases every held key and button and ends the session (with --decode, each\n"
      "stream's totals follow as `summary {...}`, and with --audio the sound's).\n",
      to);
}

void print_line(std::string_view kind, const nlohmann::json& value) {
  std::fputs(fmt::format("{} {}\n", kind, value.dump()).c_str(), stdout);
  std::fflush(stdout);
}

// What the main task waits for: an event's type, Ctrl-C, or the displays
// the host has and those it shows.
struct Interrupted {};
struct Shown {
  std::size_t displays = 0;
  std::vector<std::uint8_t> shown;
};
using Note = std::variant<std::string, Interrupted, Shown>;

// Every display the host has, as many as it streams at once (all four it
// may take when it doesn't say).
std::vector<proto::StreamView> all_displays(std::size_t displays, std::uint8_t max_streams) {
  const std::size_t n = std::min<std::size_t>({displays, max_streams == 0 ? 4U : max_streams, 4U});
  std::vector<proto::StreamView> view;
  for (std::size_t d = 0; d < n; ++d) view.push_back(proto::StreamView{.display = static_cast<std::uint8_t>(d)});
  return view;
}

// SIGINT and SIGTERM are blocked in every thread for the program's whole
// life and read from a signalfd while the session runs: a second Ctrl-C
// during the exit then stays pending, where a handler gone with the session
// let it kill the program before its paste folder was unmounted.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

base::Awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The session's console: events printed, video acknowledged, and decoded
// or dropped.
class PrintingChannel final : public link::console::ConsoleChannel {
 public:
  PrintingChannel(base::Sender<Note> notes, std::shared_ptr<tools::connect::Decoding> decoding,
                  std::shared_ptr<tools::connect::VideoReplies> replies,
                  std::shared_ptr<tools::connect::AudioListener> audio)
      : notes_(std::move(notes)),
        decoding_(std::move(decoding)),
        replies_(std::move(replies)),
        audio_(std::move(audio)) {}
  // Whether the host's microphone said "ready" last.
  std::shared_ptr<std::atomic<bool>> mic_ready = std::make_shared<std::atomic<bool>>(false);
  // The streams the host's hello said it shows at once.
  std::shared_ptr<std::atomic<std::uint8_t>> max_streams = std::make_shared<std::atomic<std::uint8_t>>(0);
  bool send_media(Bytes packet) override {
    if (audio_ && !packet.empty() && packet[0] == 3) {
      audio_->hand(packet);
    } else if (decoding_) {
      decoding_->hand(std::move(packet));
    } else if (replies_) {
      (void)replies_->acknowledge(packet);
    }
    return true;
  }
  bool send_event(link::console::SessionEvent event) override {
    if (const auto* mic = std::get_if<link::console::SessionEvent::Mic>(&event.value)) {
      mic_ready->store(mic->state == proto::MicState::Ready);
    }
    if (const auto* hello = std::get_if<link::console::SessionEvent::Hello>(&event.value)) {
      max_streams->store(hello->hello.max_streams);
    }
    if (const auto* displays = std::get_if<link::console::SessionEvent::Displays>(&event.value)) {
      (void)notes_.try_send(Shown{displays->displays.size(), displays->shown});
    }
    // Printed as the page would read it.
    if (auto text = link::console::session_event_text(event)) {
      std::fputs(fmt::format("event {}\n", *text).c_str(), stdout);
      std::fflush(stdout);
    }
    (void)notes_.try_send(std::string(link::console::event_type(event)));
    return true;
  }

 private:
  base::Sender<Note> notes_;
  std::shared_ptr<tools::connect::Decoding> decoding_;
  std::shared_ptr<tools::connect::VideoReplies> replies_;  // without decoding
  std::shared_ptr<tools::connect::AudioListener> audio_;
};

nlohmann::json audio_json(const tools::connect::AudioFigures& f) {
  return nlohmann::json{{"packets", f.packets}, {"starts", f.starts}, {"lost", f.lost}, {"errors", f.errors}};
}

// A line a second of the host's sound, while packets arrive.
base::Awaitable<void> print_audio(std::shared_ptr<tools::connect::AudioListener> audio) {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    co_await pause(1s);
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    const auto f = audio->take_second();
    if (f.packets == 0) continue;
    auto line = audio_json(f);
    line["kbps"] = static_cast<double>(f.bytes) * 8 / 1000 / seconds;
    line["rmsDbfs"] = f.rms_dbfs ? nlohmann::json(std::round(*f.rms_dbfs * 100) / 100) : nlohmann::json(nullptr);
    line["peak"] = std::round(f.peak * 1000) / 1000;
    line["frequency"] = f.frequency ? nlohmann::json(std::round(*f.frequency * 10) / 10) : nlohmann::json(nullptr);
    print_line("audio", line);
  }
}

// While the host's microphone is ready, a tone packet every 20 ms into the
// session's microphone queue, dropped when it is full as the page's are; a
// line a second of what was sent and dropped.
base::Awaitable<void> sing(std::shared_ptr<controller::ControllerShared> shared, std::uint32_t sid,
                           std::shared_ptr<std::atomic<bool>> ready, std::unique_ptr<tools::connect::MicTone> tone) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  auto second = next + 1s;
  bool running = false;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  for (;;) {
    next += 20ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto entry = shared->find_session(sid);
    if (!entry) co_return;
    if (!ready->load()) {
      running = false;
    } else {
      auto packet = tone->next(!running, base::process_micros(base::system_clock()));
      if (!packet) co_return;
      running = true;
      if (entry->mic_tx.try_send(std::move(*packet)) == base::TrySend::sent) {
        ++sent;
      } else {
        ++dropped;
      }
    }
    if (std::chrono::steady_clock::now() >= second) {
      second += 1s;
      if (sent + dropped > 0) print_line("mic", nlohmann::json{{"sent", sent}, {"dropped", dropped}});
      sent = dropped = 0;
    }
  }
}

nlohmann::json entry_json(const proto::FileEntry& e) {
  static constexpr std::array<std::string_view, 3> kinds{"file", "dir", "link"};
  const auto kind = static_cast<std::size_t>(e.kind);
  nlohmann::json j{{"path", e.path},
                   {"kind", kind < kinds.size() ? nlohmann::json(std::string(kinds[kind])) : nlohmann::json(kind)},
                   {"size", e.size},
                   {"mtime", e.mtime ? nlohmann::json(*e.mtime) : nlohmann::json(nullptr)}};
  if (e.target) j["target"] = *e.target;
  if (e.error) j["error"] = std::string(proto::file_error_name(*e.error).value_or("unknown"));
  return j;
}

// Every folder of the offer, listed with its subfolders, one after the other.
base::Awaitable<void> list_offer(link::files::PeerOffer offer) {
  for (const auto& item : *offer.items) {
    if (item.kind != proto::FileKind::Dir) continue;
    const auto start = std::chrono::steady_clock::now();
    auto listing = offer.files->list_remote(offer.clip, item.path, true);
    auto listed = co_await std::move(listing);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    nlohmann::json line{{"clip", offer.clip}, {"path", item.path}};
    if (!listed) {
      line["error"] = std::string(proto::file_error_name(listed.error()).value_or("unknown"));
      print_line("listing", line);
      continue;
    }
    line["entries"] = listed->size();
    line["ms"] = std::round(ms * 10) / 10;
    print_line("listing", line);
    for (std::size_t i = 0; i < listed->size() && i < 10; ++i) print_line("entry", entry_json((*listed)[i]));
  }
}

// A failure of the copy, told as the session tells its own.
void report_fetch_failure(link::console::ConsoleChannel& channel, const std::string& name, proto::FileError error) {
  (void)channel.send_event(link::console::SessionEvent{link::console::SessionEvent::FileError{name, error}});
}

// A failure of making an item here, told as the session's failures are,
// with the system's words as "detail"; a name already taken in the folder
// is "exists".
void report_local_failure(const std::string& name, tools::connect::FetchError e) {
  const std::string error =
      e.local == EEXIST ? std::string("exists") : std::string(proto::file_error_name(e.error).value_or("io"));
  print_line("event", nlohmann::json{{"type", "fileError"}, {"name", name}, {"error", error},
                                     {"detail", std::strerror(e.local)}});
}

// Copies one offer into `dir`: the folders listed here, the files copied on
// a thread of its own as a paste would read them. Each item that failed is
// told before the `fetched` line, which a reader of the lines takes for the
// end of the copy; true when nothing failed.
base::Awaitable<bool> fetch_offer(link::files::PeerOffer offer, std::string dir,
                                  std::shared_ptr<link::console::ConsoleChannel> channel) {
  const auto start = std::chrono::steady_clock::now();
  tools::connect::FetchPlan plan;
  std::uint64_t unlisted = 0;
  for (const auto& item : *offer.items) {
    link::files::Entries listed;
    if (item.kind == proto::FileKind::Dir) {
      auto listing = offer.files->list_remote(offer.clip, item.path, true);
      auto got = co_await std::move(listing);
      if (!got) {
        report_fetch_failure(*channel, item.path.back(), got.error());
        ++unlisted;
        continue;
      }
      listed = std::move(*got);
    }
    tools::connect::plan_item(plan, item, listed);
  }
  auto ex = co_await asio::this_coro::executor;
  auto [done_tx, done_rx] = base::channel<tools::connect::FetchTotals>(ex, 1);
  // The session's own telling would come from another task, maybe after
  // our `fetched` line: the copy tells each failed read itself.
  auto peer = std::make_shared<link::files::LinkPeerFiles>(offer, link::files::FailuresToldBy::reader);
  // Cancelled while it copies (the program ends), the copy is let go: it
  // holds what it uses, and its reads end with the session.
  struct Copier {
    std::thread thread;
    ~Copier() {
      if (thread.joinable()) thread.detach();
    }
  } copier;
  copier.thread = std::thread([plan = std::move(plan), peer, dir, channel,
                               tx = std::move(done_tx)]() mutable {
    tools::connect::FetchTotals totals;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      report_fetch_failure(*channel, dir, proto::FileError::Io);
      totals.failed = 1;
    } else {
      totals = tools::connect::copy_plan(root, plan, *peer, [&](const std::string& name, tools::connect::FetchError e) {
        if (e.local != 0) {
          report_local_failure(name, e);
        } else {
          report_fetch_failure(*channel, name, e.error);
        }
      });
      ::close(root);
    }
    (void)tx.try_send(totals);
  });
  auto copied = co_await done_rx.recv();
  copier.thread.join();
  const auto totals = copied.value_or(tools::connect::FetchTotals{.failed = 1});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto& session = offer.files->session();
  print_line("fetched", nlohmann::json{{"clip", offer.clip},
                                       {"files", totals.files},
                                       {"bytes", totals.bytes},
                                       {"seconds", std::round(seconds * 1000) / 1000},
                                       {"direct", session && session->paths().direct().has_value()}});
  std::fflush(stdout);
  co_return unlisted == 0 && totals.failed == 0;
}

// Each offer copied in turn, as they come; `whole` goes false with the
// first one that failed in part.
base::Awaitable<void> fetch_offers(base::Receiver<link::files::PeerOffer> offers, std::string dir,
                                   std::shared_ptr<link::console::ConsoleChannel> channel,
                                   std::shared_ptr<bool> whole) {
  while (auto offer = co_await offers.recv()) {
    auto fetching = fetch_offer(std::move(*offer), dir, channel);
    if (!co_await std::move(fetching)) *whole = false;
  }
}

nlohmann::json spread_json(const std::vector<double>& ms) {
  auto s = tools::connect::spread(ms);
  if (!s) return nullptr;
  return nlohmann::json{{"median", s->median_ms}, {"p95", s->p95_ms}, {"samples", s->samples}};
}

// A line a second per stream: frames decoded, their rate and size, the
// stream's kbit/s, keyframes and errors; with --latency the second's
// draw-to-decoded and decoding times.
base::Awaitable<void> print_streams(std::shared_ptr<tools::connect::Decoding> decoding, bool latency) {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    co_await pause(1s);
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    for (auto& [stream, f] : decoding->take_figures()) {
      nlohmann::json line{{"stream", stream},
                          {"frames", f.frames},
                          {"fps", static_cast<double>(f.new_frames) / seconds},
                          {"kbps", static_cast<double>(f.new_bytes) * 8 / 1000 / seconds},
                          {"width", f.width},
                          {"height", f.height},
                          {"codec", f.codec},
                          {"keyframes", f.keyframes},
                          {"errors", f.errors},
                          {"dropped", f.dropped},
                          {"behind", f.behind}};
      if (latency) {
        line["latencyMs"] = spread_json(f.latency_ms);
        line["decodeMs"] = spread_json(f.decode_ms);
      }
      print_line("stream", line);
    }
  }
}

void print_summaries(const tools::connect::Decoding& decoding, bool latency) {
  for (auto& [stream, s] : decoding.summaries()) {
    nlohmann::json line{{"stream", stream},
                        {"frames", s.totals.frames},
                        {"codec", s.totals.codec},
                        {"keyframes", s.totals.keyframes},
                        {"errors", s.totals.errors},
                        {"dropped", s.totals.dropped},
                        {"behind", s.totals.behind}};
    if (latency) {
      line["latencyMs"] = spread_json(s.latency_ms);
      line["decodeMs"] = spread_json(s.decode_ms);
    }
    print_line("summary", line);
  }
}

// "0,1" or "all": the streams' displays. "all" asks for displays 0 to 3;
// the host keeps those it has.
std::optional<std::vector<proto::StreamView>> parse_view(std::string_view text) {
  std::vector<proto::StreamView> view;
  if (text == "all") {
    for (std::uint8_t d = 0; d < 4; ++d) view.push_back(proto::StreamView{.display = d});
    return view;
  }
  std::set<unsigned> seen;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    unsigned display = 0;
    char rest = 0;
    if (std::sscanf(item.c_str(), "%u%c", &display, &rest) != 1 || display > 255 || !seen.insert(display).second) {
      return std::nullopt;
    }
    view.push_back(proto::StreamView{.display = static_cast<std::uint8_t>(display)});
  }
  if (view.empty() || view.size() > 4) return std::nullopt;
  return view;
}

std::optional<std::string> take_value(int& i, int argc, char** argv) {
  if (i + 1 >= argc) return std::nullopt;
  return std::string(argv[++i]);
}

void push_demo_input(controller::CommandQueue& commands) {
  using proto::InputEvent;
  std::vector<InputEvent> events{
      InputEvent{InputEvent::MouseMove{0.25F, 0.5F, 0}},
      InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, true}},
      InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, false}},
      InputEvent{InputEvent::Key{"KeyA", true}},
      InputEvent{InputEvent::Key{"KeyA", false}},
      InputEvent{InputEvent::Text{"hello"}},
  };
  const auto t = base::process_micros(base::system_clock());
  (void)commands.push(proto::ControllerMsg{proto::ControllerMsg::Input{t, std::move(events)}});
  (void)commands.push(proto::ControllerMsg{
      proto::ControllerMsg::Settings{proto::QualitySettings{.fps = 30, .bitrate_kbps = 6000, .adaptive = true}}});
}

base::Awaitable<void> run(Options opt, controller::Identity identity, config::Fingerprint fp, base::Executor blocking,
                          int& status) {
  auto ex = co_await asio::this_coro::executor;
  auto [notes_tx, notes_rx] = base::unbounded_channel<Note>(ex);
  // A Ctrl-C while connecting ends the wait at once: an unreachable relay
  // or host would hold it for many seconds.
  using Connected = std::expected<controller::ConnectOutcome, proto::Problem>;
  auto [connecting_tx, connecting_rx] = base::unbounded_channel<std::variant<Interrupted, Connected>>(ex);
  const sigset_t stops = stop_signals();
  asio::posix::stream_descriptor signals(ex);
  if (const int fd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK); fd >= 0) {
    signals.assign(fd);
    signals.async_wait(asio::posix::stream_descriptor::wait_read,
                       [tx = notes_tx, stop = connecting_tx](const boost::system::error_code& ec) mutable {
                         if (!ec) (void)tx.try_send(Interrupted{});
                         if (!ec) (void)stop.try_send(Interrupted{});
                       });
  } else {
    std::fprintf(stderr, "quillet-connect: can't take Ctrl-C (signalfd: %s)\n", std::strerror(errno));
  }

  const auto& info = platform::host_info();
  auto config = std::make_shared<controller::ControllerConfig>(
      controller::ControllerConfig{link::relay::RelayServer{opt.server, info.name, info.os, link::relay::FixedPin{fp}}});
  // Our direct-path candidates include the machine's interface addresses.
  config->candidates.enumerator = std::make_shared<platform::ifaces::LinuxInterfaces>();
  config->candidates.blocking = std::move(blocking);
  auto state = controller::start_console(
      ex, controller::ConsoleStart{.config = config, .identity = identity, .start_session = controller::start_session});
  auto shared = state->controller_handle->shared();

  controller::ConnectParams params;
  params.code = opt.code;
  params.pairing = opt.pairing;
  params.host_key = opt.host_key;
  params.settings = proto::QualitySettings{.fps = opt.fps, .bitrate_kbps = 4000, .codec = opt.codec};
  params.view = opt.view;
  params.audio = opt.audio;
  // As the program's console window: this computer's clipboard, sync on.
  if (opt.clipboard) params.clipboard = std::pair(clipboard::local_clipboard_handle(), true);
  std::shared_ptr<tools::connect::Decoding> decoding;
  std::shared_ptr<tools::connect::VideoReplies> replies;
  base::TaskHandle printer;
  if (opt.decode) {
    decoding = std::make_shared<tools::connect::Decoding>(
        ex, tools::connect::Decoding::Options{.latency = opt.latency, .snapshot_dir = opt.snapshot_dir});
    printer = base::spawn(ex, print_streams(decoding, opt.latency), "quillet-connect lines");
  } else {
    // The host ends a session whose video goes unacknowledged, shown or not.
    replies = std::make_shared<tools::connect::VideoReplies>();
  }
  std::shared_ptr<tools::connect::AudioListener> audio;
  base::TaskHandle audio_printer;
  if (opt.audio) {
    audio = std::make_shared<tools::connect::AudioListener>();
    audio_printer = base::spawn(ex, print_audio(audio), "quillet-connect audio lines");
  }
  auto channel = std::make_shared<PrintingChannel>(notes_tx, decoding, replies, audio);
  params.console = channel;
  notes_tx = {};
  base::TaskHandle singer;
  base::TaskHandle connecting = base::spawn(
      ex,
      [](std::shared_ptr<controller::ControllerShared> shared, controller::ConnectParams params,
         base::Sender<std::variant<Interrupted, Connected>> done) -> base::Awaitable<void> {
        for (int i = 0; i < 300 && !shared->relay_link->published(); ++i) co_await pause(50ms);
        auto outcome = co_await controller::connect(shared, std::move(params));
        (void)done.try_send(std::move(outcome));
      }(shared, std::move(params), std::move(connecting_tx)),
      "quillet-connect connecting");
  auto first = co_await connecting_rx.recv();
  connecting = {};
  auto outcome = first && std::holds_alternative<Connected>(*first)
                     ? std::get<Connected>(std::move(*first))
                     : Connected(std::unexpected(proto::Problem::failed("interrupted while connecting")));
  if (!outcome) {
    print_line("failed", outcome.error().to_json());
    std::fprintf(stderr, "quillet-connect: %s\n", outcome.error().text().c_str());
  } else {
    print_line("connected", nlohmann::json{{"sid", outcome->sid},
                                           {"code", outcome->code},
                                           {"hostName", outcome->host_name},
                                           {"hostOs", outcome->host_os},
                                           {"hostKey", outcome->host_key},
                                           {"safety", outcome->safety}});
    if (decoding) decoding->attach(shared, outcome->sid);
    if (replies) replies->attach(shared, outcome->sid);
    if (opt.mic_tone) {
      // As the console's "mic" command: the switch, then the request.
      if (auto entry = shared->find_session(outcome->sid)) {
        entry->mic_enabled->store(true);
        (void)entry->commands->push(proto::ControllerMsg{proto::ControllerMsg::Mic{true}});
      }
      auto tone = tools::connect::MicTone::create(*opt.mic_tone);
      if (tone) {
        singer = base::spawn(ex, sing(shared, outcome->sid, channel->mic_ready, std::move(*tone)), "quillet-connect mic");
      } else {
        std::fprintf(stderr, "quillet-connect: %s\n", tone.error().chain_text().c_str());
      }
    }
    bool demo_sent = false;
    bool copy_sent = false;
    bool offer_sent = false;
    base::TaskHandle lister;
    base::TaskHandle offering;
    auto [fetch_tx, fetch_rx] = base::unbounded_channel<link::files::PeerOffer>(ex);
    base::TaskHandle fetcher;
    auto fetched_whole = std::make_shared<bool>(true);
    if (opt.fetch) {
      fetcher = base::spawn(ex, fetch_offers(std::move(fetch_rx), *opt.fetch, channel, fetched_whole),
                            "quillet-connect fetch");
    }
    while (auto note = co_await notes_rx.recv()) {
      auto entry = shared->find_session(outcome->sid);
      if (std::holds_alternative<Interrupted>(*note)) {
        // As the console's disconnect: let go of everything held, then give
        // the session a moment to send it before it is ended.
        if (entry) {
          (void)entry->commands->push(proto::ControllerMsg{proto::ControllerMsg::Input{
              base::process_micros(base::system_clock()), {proto::InputEvent{proto::InputEvent::ReleaseAll{}}}}});
          controller::delayed_abort(ex, entry->task);
          for (int i = 0; i < 100 && !entry->task.finished(); ++i) co_await pause(10ms);
          (void)shared->remove_session(outcome->sid);
        }
        print_line("disconnected", nlohmann::json::object());
        status = 0;
        break;
      }
      if (const auto* shown = std::get_if<Shown>(&*note)) {
        // "all" is every display the host has now: one that comes back
        // (privacy mode ended, a monitor plugged in again) is asked for
        // again, as the page does with its "show all".
        if (opt.view_all && entry) {
          auto wanted = all_displays(shown->displays, channel->max_streams->load());
          if (!std::ranges::equal(wanted, shown->shown, {}, &proto::StreamView::display)) {
            (void)entry->commands->push(proto::ControllerMsg{proto::ControllerMsg::View{std::move(wanted)}});
          }
        }
        continue;
      }
      const auto& type = std::get<std::string>(*note);
      if (type == "hello" && opt.demo_input && !demo_sent && entry) {
        push_demo_input(*entry->commands);
        demo_sent = true;
        print_line("demo", nlohmann::json{{"input", 6}, {"settings", 1}});
      }
      if (type == "hello" && opt.copy && !copy_sent && entry) {
        // As the console's "clipboard" command.
        auto bulk = entry->bulk_tx;
        controller::send_clipboard_update(bulk, *opt.copy);
        copy_sent = true;
        print_line("copied", nlohmann::json{{"bytes", opt.copy->size()}});
      }
      if (type == "hello" && !opt.offer.empty() && !offer_sent && entry && entry->files) {
        // As copying them here: the host learns the top-level items. After
        // --copy's text, a moment later, as a user copies one thing after
        // another: at once, the files would replace the text on the host's
        // clipboard before anything there saw it.
        const auto after = opt.copy ? kOfferAfterCopy : std::chrono::milliseconds(0);
        offering = base::spawn(
            ex,
            [](std::shared_ptr<link::files::Files> files, std::vector<std::string> paths,
               std::chrono::milliseconds after) -> base::Awaitable<void> {
              if (after.count() > 0) co_await pause(after);
              print_line("offered", nlohmann::json{{"paths", paths}});
              auto offered = link::files::offer_copied_files(std::move(files), std::move(paths));
              co_await std::move(offered);
            }(entry->files, opt.offer, after),
            "quillet-connect offer");
        offer_sent = true;
      }
      if (type == "clipboardFiles" && (opt.list || opt.fetch) && entry && entry->remote_offer) {
        std::optional<link::files::PeerOffer> offer;
        {
          std::lock_guard lock(entry->remote_offer->mutex);
          offer = entry->remote_offer->offer;
        }
        // A newer offer replaces the listing of the one before.
        if (offer && opt.list) lister = base::spawn(ex, list_offer(*offer), "quillet-connect listing");
        if (offer && opt.fetch) (void)fetch_tx.try_send(std::move(*offer));
      }
      if (type == "closed") {
        status = 0;
        break;
      }
    }
    // A copy under way ends with the session: its reads fail at once, each
    // item that failed is told, then its `fetched` line.
    fetch_tx = {};
    if (fetcher.valid()) {
      auto finishing = base::with_timeout(base::system_clock(), kFetchEndWait, fetcher.wait());
      // A copy that never said it was done didn't come whole either.
      if (!co_await std::move(finishing)) *fetched_whole = false;
    }
    if (!*fetched_whole) status = kFetchFailedStatus;
  }
  boost::system::error_code ignored;
  signals.close(ignored);
  singer = {};
  printer = {};
  audio_printer = {};
  if (audio) {
    auto totals = audio_json(audio->totals());
    totals["audio"] = true;
    print_line("summary", totals);
  }
  if (decoding) {
    decoding->stop();
    print_summaries(*decoding, opt.latency);
  }
  if (replies) replies->detach();
  shared.reset();
  state.reset();
  // The relay link's task and the session's unwind.
  co_await pause(200ms);
  static_cast<asio::io_context&>(ex.context()).stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask.
  const sigset_t stops = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  base::log::init_logging_desktop();
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::optional<std::string> v;
    if (a == "--help" || a == "-h") {
      print_help(stdout);
      return 0;
    } else if (a == "--demo-input") {
      opt.demo_input = true;
      continue;
    } else if (a == "--decode") {
      opt.decode = true;
      continue;
    } else if (a == "--audio") {
      opt.audio = true;
      continue;
    } else if (a == "--latency") {
      opt.latency = true;
      continue;
    } else if (a == "--clipboard") {
      opt.clipboard = true;
      continue;
    } else if (a == "--list") {
      opt.list = true;
      continue;
    } else if (a == "--offer") {
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) opt.offer.emplace_back(argv[++i]);
      if (opt.offer.empty()) {
        print_help(stderr);
        return 2;
      }
      continue;
    }
    v = take_value(i, argc, argv);
    if (!v) {
      print_help(stderr);
      return 2;
    }
    if (a == "--server") {
      opt.server = *v;
    } else if (a == "--fp") {
      opt.fp = *v;
    } else if (a == "--code") {
      opt.code = *v;
    } else if (a == "--pairing") {
      opt.pairing = *v;
    } else if (a == "--host-key") {
      opt.host_key = *v;
    } else if (a == "--identity") {
      opt.identity = *v;
    } else if (a == "--copy") {
      opt.copy = *v;
    } else if (a == "--fetch") {
      opt.fetch = *v;
    } else if (a == "--view") {
      auto view = parse_view(*v);
      if (!view) {
        std::fputs("quillet-connect: --view takes up to four different display indexes, such as 0,1, or all\n",
                   stderr);
        return 2;
      }
      opt.view = std::move(*view);
      opt.view_all = *v == "all";
    } else if (a == "--snapshot") {
      opt.snapshot_dir = *v;
    } else if (a == "--codec") {
      const std::array<proto::Codec, 3> codecs{proto::Codec::H264, proto::Codec::H265, proto::Codec::AV1};
      const auto named = std::ranges::find(codecs, *v, [](proto::Codec c) { return *proto::codec_name(c); });
      if (named == codecs.end()) {
        std::fputs("quillet-connect: --codec takes h264, h265 or av1\n", stderr);
        return 2;
      }
      opt.codec = *named;
    } else if (a == "--mic-tone") {
      double hz = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), hz);
      if (ec != std::errc{} || end != v->data() + v->size() || !(hz >= 20 && hz <= 20000)) {
        std::fputs("quillet-connect: --mic-tone takes a frequency from 20 to 20000 Hz\n", stderr);
        return 2;
      }
      opt.mic_tone = hz;
    } else if (a == "--fps") {
      int fps = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), fps);
      if (ec != std::errc{} || end != v->data() + v->size() || fps < 1 || fps > 120) {
        std::fputs("quillet-connect: --fps takes a frame rate from 1 to 120\n", stderr);
        return 2;
      }
      opt.fps = static_cast<std::uint8_t>(fps);
    } else {
      print_help(stderr);
      return 2;
    }
  }
  if (opt.server.empty() || opt.code.empty()) {
    print_help(stderr);
    return 2;
  }
  if ((opt.latency || opt.snapshot_dir) && !opt.decode) {
    std::fputs("quillet-connect: --snapshot and --latency need --decode\n", stderr);
    return 2;
  }
  // Left out of the offer without a word otherwise.
  for (const auto& path : opt.offer) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "quillet-connect: can't offer %s: %s\n", path.c_str(),
                   ec ? ec.message().c_str() : "No such file or directory");
      return 2;
    }
  }
  if (opt.snapshot_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*opt.snapshot_dir, ec);
    if (ec) {
      std::fprintf(stderr, "quillet-connect: can't make %s: %s\n", opt.snapshot_dir->c_str(), ec.message().c_str());
      return 1;
    }
  }
  auto credentials = tools::connect::load_credentials("quillet-connect", opt.fp, opt.identity);
  if (!credentials) return credentials.error();
  asio::io_context io;
  asio::thread_pool blocking(1);  // interface enumeration
  int status = 1;
  asio::co_spawn(io, run(std::move(opt), std::move(credentials->identity), credentials->fp, blocking.get_executor(), status),
                 asio::detached);
  io.run();
  blocking.join();
  // The host's files pasted here go with the program.
  clipboard::end_pasting();
  return status;
}
