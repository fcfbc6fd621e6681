// Input on an Xvfb: a MouseMove from the session's send to the recording
// window's motion event, beside a bare XTest motion and flush to the same
// event in the same run; and a 512-character piece of 40 distinct
// characters to its last key press. Figures: median and 95th percentile.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

// The message types before Xlib, whose macros (CursorShape…) they would meet.
#include "quillet/app/host/input/injector.hpp"
#include "quillet/app/host/input/input_thread.hpp"
#include "quillet/platform/linux/x11/root_screen.hpp"
#include "quillet/platform/linux/x11/testing/event_recorder.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "quillet/platform/linux/x11/xtest_injector.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::input {
namespace {

using namespace std::chrono_literals;
using platform::x11::testing::EventRecorder;
using platform::x11::testing::RecordedEvent;
using platform::x11::testing::Xvfb;
using Micros = std::chrono::duration<double, std::micro>;

// If the server or the recorder fails to start, `recorder` stays null, so that one pointer tells
// whether the whole setup worked.
struct Setup {
  std::unique_ptr<Xvfb> server;
  std::unique_ptr<EventRecorder> recorder;
};

// Built on the first call and shared by the three benchmarks, which therefore read events from one
// recorder. A failed start is remembered too: later calls return null without another try. The
// Setup is never freed, so the server outlives the static sessions connected to it.
Setup* setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    auto server = Xvfb::start("3840x1080x24");
    if (!server) return out;
    out->server = std::move(*server);
    if (auto r = EventRecorder::open(out->server->display_name())) out->recorder = std::move(*r);
    return out;
  }();
  return s->recorder ? s : nullptr;
}

// Waits for the next event of `kind`; false after a second without one.
bool wait_event(EventRecorder& recorder, RecordedEvent::Kind kind) {
  // Events of other kinds are taken off the recorder and dropped, and each one starts a fresh
  // one-second wait.
  for (;;) {
    auto e = recorder.next(1000ms);
    if (!e || !*e) return false;
    if ((*e)->kind == kind) return true;
  }
}

// Sorts the caller's samples in place. With 2000 samples the median is index 1000 and the 95th
// percentile index 1900; the index n * 95 / 100 stays below n for any non-empty set.
void report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p95_us"] = samples[samples.size() * 95 / 100];
}

void BM_BareXTestMotionToMotionNotify(benchmark::State& state) {
  auto* s = setup();
  if (s == nullptr) return state.SkipWithError("no X server");
  auto c = platform::x11::Connection::open(s->server->display_name());
  if (!c) return state.SkipWithError("no connection");
  std::vector<double> samples;
  int x = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // x runs from 100 to 1099 and wraps, so each motion goes to a different pixel from the one
    // before and has a move to report.
    XTestFakeMotionEvent(c->display(), -1, 100 + (x++ % 1000), 500, CurrentTime);
    // Xlib buffers requests on the client side; without the flush the motion could stay there
    // while the wait below runs out.
    XFlush(c->display());
    if (!wait_event(*s->recorder, RecordedEvent::Kind::motion)) return state.SkipWithError("no motion");
    samples.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  report(state, samples);
}
BENCHMARK(BM_BareXTestMotionToMotionNotify)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The input thread is given a pointer to `injector`, so a Session must stay at the address it was
// built at. `injector` is declared first because members are destroyed in reverse order, the
// sender before it.
struct Session {
  Injector injector;
  std::unique_ptr<InputSender> sender;
  explicit Session(const std::string& display)
      : injector([display] { return platform::x11::xtest_injection_backend(display); }, base::system_clock()) {
    auto started = start_input_thread(
        1, InputThreadParts{.injector = &injector,
                            .screen = [display] { return platform::x11::root_window_screen(display); }});
    if (started) sender = std::move(*started);
  }
};

void BM_SendInputMoveToMotionNotify(benchmark::State& state) {
  auto* s = setup();
  if (s == nullptr) return state.SkipWithError("no X server");
  static Session* session = new Session(s->server->display_name());  // its threads live on
  const std::vector<proto::DisplayInfo> view{{0, "", 0, 0, 3840, 1080, true}};
  std::vector<double> samples;
  int x = 0;
  for (auto _ : state) {
    // Aims at the same columns as the bare benchmark, as a fraction of the last column: 100 / 3839
    // is about 0.026, and each round adds one pixel's width.
    const float fx = static_cast<float>(100 + (x++ % 1000)) / 3839.0F;
    const auto start = std::chrono::steady_clock::now();
    session->sender->send_input({proto::InputEvent{proto::InputEvent::MouseMove{fx, 0.25F, 0}}}, view);
    if (!wait_event(*s->recorder, RecordedEvent::Kind::motion)) return state.SkipWithError("no motion");
    samples.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  report(state, samples);
}
BENCHMARK(BM_SendInputMoveToMotionNotify)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_TextPieceToLastKeyPress(benchmark::State& state) {
  auto* s = setup();
  if (s == nullptr) return state.SkipWithError("no X server");
  // Made before the timed loop and kept if the function is called again, so starting the input
  // thread is in no sample.
  static Session* session = new Session(s->server->display_name());
  std::string text;
  // 7 and 40 share no factor, so the offsets 0, 7, 14, 21, 28, 35, 2 and so on visit all 40
  // characters from 'A' to 'h' before repeating, and neighbours always differ.
  for (int i = 0; i < 512; ++i) text += static_cast<char>('A' + (i * 7) % 40);  // 40 distinct characters
  const std::vector<proto::DisplayInfo> view{{0, "", 0, 0, 3840, 1080, true}};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    session->sender->send_input({proto::InputEvent{proto::InputEvent::Text{text}}}, view);
    int presses = 0;
    while (presses < 512) {
      auto e = s->recorder->next(2000ms);
      if (!e || !*e) return state.SkipWithError("the text stopped");
      // Releases arrive on the same recorder and are passed over; only key-down events count
      // towards the 512.
      if ((*e)->kind == RecordedEvent::Kind::key && (*e)->down) ++presses;
    }
    // Taken before the drain below, so the percentiles leave out its 50 ms of silence, which
    // Google Benchmark's own time per iteration includes.
    samples.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    // Let every release arrive before the next round.
    while (true) {
      auto e = s->recorder->next(50ms);
      if (!e || !*e) break;
    }
  }
  report(state, samples);
}
// With 20 samples the 95th percentile is index 19, the slowest round. The unit set here applies to
// the benchmark's own time; the counters stay in microseconds.
BENCHMARK(BM_TextPieceToLastKeyPress)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillet::input
