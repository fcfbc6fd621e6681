// Real windows on an X server of the test's own: the pages' scheme and
// policy, the bridge's answers, events by label and the close requests. The
// test's pages check what they see and report it through the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <sstream>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The inline script sets window.inlineRan, and checks.js reports whether that took effect. The
// text "bridge-root" is what the same script looks for when it fetches "/".
constexpr std::string_view kPage = R"(<!doctype html><html><body>bridge-root
<div data-drag-region><span id="drag">drag</span><button data-no-drag>b</button></div>
<script>window.inlineRan = true;</script>
<script type="module" src="/checks.js"></script></body></html>)";

// Runs in every window: what the page sees, then the bridge, then events.
constexpr std::string_view kChecks = R"js(
const shell = window.__QUILLET_SHELL__;
const until = async (test) => {
  for (const started = Date.now(); Date.now() - started < 10000; await new Promise((r) => setTimeout(r, 10))) {
    if (await test()) return true;
  }
  return false;
};
const out = { label: await shell.invoke("whoami", {}) };
out.inline = window.inlineRan === true;
out.secure = window.isSecureContext;
out.lang = window.__QUILLET_LANG__;
out.value = await shell.invoke("echo", { a: [1, "x"] });
out.error = await shell.invoke("fail", {}).then(() => "resolved", (e) => e);
out.unknown = await shell.invoke("nope", {}).then(() => "resolved", (e) => e);
const blob = new Blob(["postMessage(7)"], { type: "text/javascript" });
out.blobWorker = await new Promise((r) => {
  const w = new Worker(URL.createObjectURL(blob));
  w.onmessage = (e) => r(e.data);
  w.onerror = () => r("error");
});
out.moduleWorker = await new Promise((r) => {
  const w = new Worker("/worker.js", { type: "module" });
  w.onmessage = (e) => r(e.data);
  w.onerror = () => r("error");
});
out.ws = await new Promise((r) => {
  try {
    const ws = new WebSocket("ws://localhost:9/");
    ws.onerror = () => r("error");
    ws.onopen = () => r("open");
  } catch (e) { r("blocked"); }
});
out.wsOrigin = await new Promise((r) => {
  const ws = new WebSocket(`ws://127.0.0.1:${window.__TEST_PORT__}/`);
  ws.onerror = () => r("error");
  ws.onclose = () => r("closed");
});
out.missing = await fetch("/missing.js").then((r) => r.status, () => "error");
out.root = await fetch("/").then((r) => r.text()).then((t) => t.includes("bridge-root"), () => "error");
const got = [];
const remove = await shell.listen("ping", (p) => got.push(p));
await shell.invoke("ready", {});
// "b" looks once "a" has heard the event meant for it alone.
if (out.label === "a") {
  await until(() => got.length > 0);
  await shell.invoke("heard", {});
} else {
  await until(() => shell.invoke("a_heard", {}));
}
out.first = got.slice();
remove();
await shell.invoke("ping_again", {});
await shell.invoke("whoami", {});
await new Promise((r) => setTimeout(r, 100));
out.afterRemove = got.length;
await shell.invoke("report", out);
)js";

// The script is a file of its own because the page is served with the release policy, under which
// the first test expects inline scripts not to run.
constexpr std::string_view kClosePage = R"(<!doctype html><html><body>
<script type="module" src="/close.js"></script></body></html>)";

// Listens for the close request and says so instead of closing.
constexpr std::string_view kCloseChecks = R"js(
const shell = window.__QUILLET_SHELL__;
await shell.listen("window:closeRequested", () => { shell.invoke("asked", {}); });
await shell.invoke("listening", {});
)js";

constexpr std::string_view kMediaPage = R"(<!doctype html><html><body>
<script type="module" src="/media.js"></script></body></html>)";

// What the console needs of the web engine's media: H.264 decoding, Opus
// both ways and an audio worklet from the page's own assets.
constexpr std::string_view kMediaChecks = R"js(
const shell = window.__QUILLET_SHELL__;
const out = {};
const settle = (p) => p.then((v) => v, (e) => `error: ${e}`);
out.avc1 = await settle(VideoDecoder.isConfigSupported({ codec: "avc1.42001f" }).then((r) => r.supported));
// A red frame through the engine's own H.264 encoder and back.
out.h264 = await settle((async () => {
  const canvas = new OffscreenCanvas(64, 64);
  const g = canvas.getContext("2d");
  g.fillStyle = "rgb(255,0,0)";
  g.fillRect(0, 0, 64, 64);
  const chunks = [];
  let config = null;
  const encoder = new VideoEncoder({
    output: (c, meta) => {
      chunks.push(c);
      if (meta?.decoderConfig) config = meta.decoderConfig;
    },
    error: () => {},
  });
  encoder.configure({ codec: "avc1.42001f", width: 64, height: 64 });
  encoder.encode(new VideoFrame(canvas, { timestamp: 0 }), { keyFrame: true });
  await encoder.flush();
  let pixel = null;
  const decoder = new VideoDecoder({
    output: (frame) => {
      const c = new OffscreenCanvas(64, 64).getContext("2d");
      c.drawImage(frame, 0, 0);
      pixel = Array.from(c.getImageData(32, 32, 1, 1).data);
      frame.close();
    },
    error: () => {},
  });
  decoder.configure(config ?? { codec: "avc1.42001f" });
  for (const c of chunks) decoder.decode(c);
  await decoder.flush();
  return pixel;
})());
out.opus = await settle((async () => {
  const packets = [];
  const encoder = new AudioEncoder({ output: (c) => packets.push(c), error: () => {} });
  encoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 1, bitrate: 64000 });
  const tone = new Float32Array(48000 / 5);
  tone.forEach((_, i) => { tone[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48000); });
  encoder.encode(new AudioData({ format: "f32", sampleRate: 48000, numberOfFrames: tone.length,
                                 numberOfChannels: 1, timestamp: 0, data: tone }));
  await encoder.flush();
  let energy = 0;
  const decoder = new AudioDecoder({
    output: (d) => {
      const s = new Float32Array(d.numberOfFrames);
      d.copyTo(s, { planeIndex: 0, format: "f32-planar" });
      s.forEach((v) => { energy += v * v; });
      d.close();
    },
    error: () => {},
  });
  decoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 1 });
  for (const p of packets) decoder.decode(p);
  await decoder.flush();
  return energy > 100;
})());
out.worklet = await settle((async () => {
  const context = new AudioContext();
  await context.audioWorklet.addModule("/worklet.js");
  const node = new AudioWorkletNode(context, "probe");
  return await new Promise((r) => { node.port.onmessage = (e) => r(e.data); });
})());
await shell.invoke("report", out);
)js";

// Only documents carry the policy; scripts and workers get none. The bytes are copied, so the
// result doesn't refer to the caller's text.
shell::PageAsset asset(std::string_view bytes, std::string_view type, bool html) {
  return {.bytes = std::string(bytes), .media_type = type, .csp = html ? std::optional(shell::release_csp()) : std::nullopt};
}

// Each load of this page invokes "loaded" once, so counting that command counts the loads.
constexpr std::string_view kLoadedPage = R"(<!doctype html><html><body>
<script type="module" src="/loaded.js"></script></body></html>)";

// The web engine's page processes of this test's windows.
std::vector<pid_t> page_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also lists entries that aren't processes, such as "self" and "meminfo". Only names
    // made of digits are process ids, which also lets std::stoi below take the name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end between the listing and this read. The text is then empty, has no
    // parentheses and is skipped.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so it is
    // cut from the first "(" to the last ")". For "12 (a) b) S 7" that gives the name "a) b",
    // state S and parent 7.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The offset of 2 skips the ")" and the space after it, so the first word read is the state
    // and the second the parent's id.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Linux keeps 15 characters of a command name, so this is all that shows of WebKitWebProcess.
    // The parent check leaves out other programs' pages, and state Z is a process already dead but
    // not yet reaped, which a test must not count as a page it can still kill.
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces") && state != "Z") {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// "/" and "/index.html" give the same page: windows open the second, and the checks fetch the
// first.
base::Result<shell::PageAsset> test_assets(std::string_view path) {
  if (path == "/loaded.html") return asset(kLoadedPage, "text/html", true);
  if (path == "/loaded.js") return asset("window.__QUILLET_SHELL__.invoke(\"loaded\", {});", "text/javascript", false);
  if (path == "/" || path == "/index.html") return asset(kPage, "text/html", true);
  if (path == "/checks.js") return asset(kChecks, "text/javascript", false);
  if (path == "/close.html") return asset(kClosePage, "text/html", true);
  if (path == "/close.js") return asset(kCloseChecks, "text/javascript", false);
  if (path == "/media.html") return asset(kMediaPage, "text/html", true);
  if (path == "/media.js") return asset(kMediaChecks, "text/javascript", false);
  // The constructor posts its message, so "ran" reaches the page as soon as the node exists, with
  // no audio needed. Returning false from process says the processor has no need to be kept going.
  if (path == "/worklet.js") {
    return asset(R"(registerProcessor("probe", class extends AudioWorkletProcessor {
  constructor() { super(); this.port.postMessage("ran"); }
  process() { return false; }
});)", "text/javascript", false);
  }
  if (path == "/worker.js") return asset("postMessage(8);", "text/javascript", false);
  // The error's type matters: the checks fetch /missing.js and expect status 404 rather than a
  // failed fetch.
  return base::fail(base::Error::typed(shell::AssetNotFound{}, "not found"));
}

// One X server and one GTK start-up serve the whole suite, while each test makes its own shell,
// windows and folder.
class GtkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = platform::x11::testing::Xvfb::start("1280x800x24");
    ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
    // The raw static pointer owns the server until TearDownTestSuite. DISPLAY has to be set before
    // gtk_init_check, which opens the display it names.
    xvfb_ = std::move(*xvfb).release();
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // If the server never started the pointer is still null, and deleting null does nothing.
  static void TearDownTestSuite() { delete xvfb_; }

  // A folder per test: the web engine's helpers of a window just destroyed
  // may still write into its data folder for a moment, so one test's
  // leftovers never reach the next, and the removal tries again a while.
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart:
    // the second test of process 4711 uses quillet-gtk-window-4711-2.
    static int tests = 0;
    dir_ = fs::temp_directory_path() / fmt::format("quillet-gtk-window-{}-{}", ::getpid(), ++tests);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code failed;
    // Sixty tries 50 ms apart give the helpers about three seconds. The error_code form reports a
    // folder that filled up again during the removal instead of throwing.
    for (int attempt = 0; attempt < 60; ++attempt) {
      fs::remove_all(dir_, failed);
      if (!failed) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "can't remove " << dir_ << ": " << failed.message();
  }

  // Windows of one test get separate data folders, and each start-up script sets the language to
  // the window's label, so a page can prove which script it got. The label is pasted into
  // JavaScript and a path as it stands, so use plain words without quotes or slashes.
  shell::WindowSpec spec(const std::string& label) {
    fs::create_directories(dir_ / label);
    return {.label = label, .page = "index.html", .title = "test " + label, .inner_size = {320, 200},
            .background = {9, 11, 16, 255}, .data_dir = dir_ / label,
            .scripts = {"window.__QUILLET_LANG__ = \"" + label + "\";"}};
  }

  // The shell's loop, ended with 1 if the page under test never ends it.
  static int run_bounded(GtkShell& shell) {
    const guint limit = g_timeout_add_seconds(60, [](gpointer p) {
      static_cast<GtkShell*>(p)->exit(1);
      return G_SOURCE_REMOVE;
    }, &shell);
    const int code = shell.run();
    // The source holds a plain pointer to the caller's shell. Left on the default context, it
    // would call exit on a shell that is gone by the time a later test turns the loop.
    g_source_remove(limit);
    return code;
  }

  static platform::x11::testing::Xvfb* xvfb_;
  fs::path dir_;
};

platform::x11::testing::Xvfb* GtkWindowTest::xvfb_ = nullptr;

// A loopback listener that keeps the Origin header of each WebSocket
// handshake it gets, and closes.
class OriginRecorder {
 public:
  OriginRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one on bind, and getsockname reads it back for
    // port_. Tests running side by side thus don't compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 4);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses fd_, which must be listening by then.
    thread_ = std::thread([this] {
      // One handshake is expected from each of the two windows; a test with more windows needs a
      // higher count here.
      for (int i = 0; i < 2; ++i) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request(4096, '\0');
        const ssize_t n = ::recv(c, request.data(), request.size(), 0);
        request.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto at = request.find("\r\nOrigin: ");
        std::lock_guard lock(mutex_);
        if (at != std::string::npos) origins_.push_back(request.substr(at + 10, request.find("\r\n", at + 2) - at - 10));
        ::close(c);
      }
    });
  }
  // On Linux the shutdown makes a blocked accept fail, which ends the thread. Without it the join
  // would wait forever whenever fewer than two connections came.
  ~OriginRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  // Returns a copy made under the lock, as the thread may still be adding to the list.
  [[nodiscard]] std::vector<std::string> origins() {
    std::lock_guard lock(mutex_);
    return origins_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> origins_;
  std::thread thread_;
};

TEST_F(GtkWindowTest, PagesSeeTheirPolicyTheBridgeAndTheirOwnEvents) {
  // Made before the shell, because the windows' start-up scripts need its port, and so destroyed
  // after it.
  OriginRecorder server;
  GtkShell shell({.assets = test_assets, .icon_pngs = shell::window_icon_pngs()});
  std::map<std::string, json> reports;
  int ready = 0;
  bool a_heard = false;
  // Commands with no answer of their own fall through to "null", which is still a JSON text the
  // page's side can parse.
  shell.set_command_handler(shell::answer_now([&](const shell::Command& c) -> shell::CommandResult {
    if (c.name == "whoami") return json(c.label).dump();
    if (c.name == "echo") return c.args_json;
    if (c.name == "fail") return std::unexpected(R"({"kind":"failed","detail":"on purpose"})");
    // "ready" is invoked after the page's listen call. Sent at the first "ready", the ping might
    // go out before "b" listens, and its empty list would prove nothing about labels.
    if (c.name == "ready" && ++ready == 2) {
      // Both listen now: "a" alone hears this one.
      shell.emit("a", "ping", R"({"n":1})");
    }
    if (c.name == "heard") a_heard = true;
    if (c.name == "a_heard") return json(a_heard).dump();
    // Comes after the page removed its listener, so its count must stay as it was. The page's
    // later whoami call and 100 ms pause give a stray event time to show up.
    if (c.name == "ping_again") shell.emit(c.label, "ping", R"({"n":2})");
    // Reports are kept by label, so the loop ends only once two different windows have reported; a
    // repeat from one window doesn't count twice.
    if (c.name == "report") {
      reports[c.label] = json::parse(c.args_json);
      if (reports.size() == 2) shell.exit(0);
    }
    // Dumped to a JSON string, because an error is read as JSON on its way to the page just as a
    // result is.
    if (c.name == "nope") return std::unexpected(json("unknown command: nope").dump());
    return std::string("null");
  }));
  int requests = 0;
  // Counts how often the shell asks before ending; the one exit(0) above must ask exactly once.
  shell.set_run_event_handler([&](const shell::RunEvent& e) {
    if (std::holds_alternative<shell::ExitRequested>(e)) ++requests;
  });
  for (const std::string label : {"a", "b"}) {
    shell::WindowSpec s = spec(label);
    s.scripts.push_back(fmt::format("window.__TEST_PORT__ = {};", server.port()));
    ASSERT_TRUE(shell.build_window(std::move(s)));
  }
  // The first window "a" is still there at this point, so the label is taken.
  EXPECT_FALSE(shell.build_window(spec("a"))) << "a label is one window";
  ASSERT_EQ(run_bounded(shell), 0) << "the pages didn't report in time";
  EXPECT_EQ(requests, 1);

  ASSERT_EQ(reports.size(), 2u);
  for (const std::string label : {"a", "b"}) {
    SCOPED_TRACE(label);
    const json& r = reports.at(label);
    EXPECT_EQ(r["label"], label) << "calls are told apart by window";
    EXPECT_EQ(r["lang"], label) << "each window's own start-up script";
    EXPECT_EQ(r["inline"], false) << "inline scripts are blocked";
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["value"], json::parse(R"({"a":[1,"x"]})"));
    EXPECT_EQ(r["error"], json::parse(R"({"kind":"failed","detail":"on purpose"})")) << "rejected with the value";
    EXPECT_EQ(r["unknown"], "unknown command: nope");
    EXPECT_EQ(r["blobWorker"], 7);
    EXPECT_EQ(r["moduleWorker"], 8);
    // The page may see "blocked" or "error" depending on where the engine stops the connection,
    // and either will do.
    EXPECT_NE(r["ws"], "open");
    EXPECT_EQ(r["missing"], 404);
    EXPECT_EQ(r["root"], true);
    // For "a" both counts are 1 and for "b" both are 0, as only "a" was sent the first ping.
    EXPECT_EQ(r["afterRemove"], r["first"].size()) << "no call after the remover";
  }
  // The handshakes may arrive in either order, which doesn't matter because both windows share one
  // origin.
  EXPECT_EQ(server.origins(), (std::vector<std::string>{"quillet://app", "quillet://app"}));
  EXPECT_EQ(reports["a"]["first"], json::parse(R"([{"n":1}])"));
  EXPECT_EQ(reports["b"]["first"], json::array()) << "an event reaches its label only";
}

// Runs `f` once on a later turn of the loop, so that a handler can return before its window is
// destroyed or the loop is ended. `f` lives on the heap and belongs to the source: the destroy
// notify frees it even if the source goes without having run. The default priority, instead of the
// lower idle one, keeps busy sources from holding it back.
template <class F>
void later(F f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(f)), [](gpointer p) { delete static_cast<F*>(p); });
}

TEST_F(GtkWindowTest, ACloseRequestGoesToThePageAndTheLastWindowsEndIsRefused) {
  GtkShell shell({.assets = test_assets, .icon_pngs = {}});
  std::vector<std::string> seen;
  shell.set_command_handler(shell::answer_now([&](const shell::Command& c) -> shell::CommandResult {
    seen.push_back(c.name);
    // Asked for only now, since a page that doesn't listen yet couldn't answer the close request
    // itself.
    if (c.name == "listening") (void)shell.close(c.label);
    // The page keeps its window; the program then destroys it.
    if (c.name == "asked") later([&shell] { (void)shell.destroy("a"); });
    return std::string("null");
  }));
  std::vector<std::optional<int>> requests;
  bool exited = false;
  shell.set_run_event_handler([&](const shell::RunEvent& e) {
    if (const auto* r = std::get_if<shell::ExitRequested>(&e)) {
      requests.push_back(r->code);
      // An empty code means the last window's end asked for the exit, while exit(0) brings its
      // code along. Refusing only the empty one keeps the second request from being refused too.
      if (!r->code) {
        r->prevent();
        later([&shell] { shell.exit(0); });
      }
    } else {
      exited = true;
    }
  });
  shell::WindowSpec s = spec("a");
  s.page = "close.html";
  ASSERT_TRUE(shell.build_window(std::move(s)));
  ASSERT_EQ(run_bounded(shell), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"listening", "asked"}));
  // The destroyed last window gives the empty code, which is refused; the exit(0) queued in reply
  // gives 0 and goes through.
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_TRUE(exited);
  EXPECT_FALSE(shell.exists("a"));
}

// Work handed over from another thread refers to that caller's locals: when
// the loop doesn't take it in time the caller hears so, and the loop never
// runs it afterwards.
TEST_F(GtkWindowTest, WorkTheLoopDidNotTakeInTimeNeverRuns) {
  // The short bound lets the other thread's call give up after about 50 ms, while this thread sits
  // in join and turns nothing.
  GtkShell shell({.assets = test_assets, .icon_pngs = {}, .loop_bound = std::chrono::milliseconds(50)});
  // A label of its own: what earlier tests left on the loop may still act on theirs.
  ASSERT_TRUE(shell.build_window(spec("untaken")));
  base::Result<void> titled;
  // The loop isn't turning while the other thread asks.
  std::thread([&] { titled = shell.set_title("untaken", "late"); }).join();
  EXPECT_FALSE(titled);
  // Turns the loop until nothing is ready, 200 turns at most. If the abandoned call were still
  // queued it would run here and change the title to "late".
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  const auto look = shell.look("untaken");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->title, "test untaken");
}

// Once the loop has ended nothing will take work: a caller on another thread
// hears so at once instead of waiting out the bound (the program's status
// task made several such calls while it ended).
TEST_F(GtkWindowTest, AfterTheLoopEndsWorkFailsAtOnce) {
  // The bound is far above the 15 seconds allowed below, so an answer within those can't come from
  // the bound running out.
  GtkShell shell({.assets = test_assets, .icon_pngs = {}, .loop_bound = std::chrono::seconds(45)});
  ASSERT_TRUE(shell.build_window(spec("ended")));
  // One caller already waiting when the loop ends, one after.
  auto waiting = std::async(std::launch::async, [&] { return shell.set_title("ended", "late").has_value(); });
  shell.exit(0);
  ASSERT_EQ(shell.run(), 0);
  // Both futures come from std::async and are declared after the shell, so even if an assertion
  // leaves the test early, their destructors wait for the callers before the shell is destroyed.
  auto after = std::async(std::launch::async, [&] { return shell.set_title("ended", "later").has_value(); });
  ASSERT_EQ(after.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(after.get());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  (void)waiting.get();  // the loop may have taken it before it ended
}

// Turns the loop until `done` holds or `seconds` have passed.
template <class F>
bool spin_until(F done, int seconds) {
  // The steady clock keeps the limit right when the system time changes. `done` is asked before
  // each look at the clock, so a condition that already holds succeeds even with a limit of 0.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Doesn't block when nothing is ready, so the limit is still checked on a quiet loop; the
    // short sleep keeps the wait from using a whole core.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A page whose process dies loads again; a second death soon after is not
// met with another load: the window says that its page stopped.
TEST_F(GtkWindowTest, APageWhoseProcessDiesLoadsAgainOnce) {
  // Spaced wide, so that a loaded machine's slow load still counts as soon.
  GtkShell shell({.assets = test_assets, .icon_pngs = {}, .page_reload_spacing = std::chrono::minutes(10)});
  int loads = 0;
  shell.set_command_handler(shell::answer_now([&](const shell::Command& c) -> shell::CommandResult {
    if (c.name == "loaded") ++loads;
    return std::string("null");
  }));
  shell::WindowSpec s = spec("dies");
  s.page = "loaded.html";
  ASSERT_TRUE(shell.build_window(std::move(s)));
  ASSERT_TRUE(spin_until([&] { return loads == 1; }, 60));
  // Gives false when no page process was found, so the test fails there instead of waiting for a
  // reload that nothing set off.
  const auto kill_pages = [] {
    const auto pages = page_processes();
    for (const pid_t pid : pages) ::kill(pid, SIGKILL);
    return !pages.empty();
  };
  ASSERT_TRUE(kill_pages());
  ASSERT_TRUE(spin_until([&] { return loads == 2; }, 60)) << "the page didn't load again";
  ASSERT_TRUE(kill_pages());
  std::optional<std::string> text;
  // The answer comes through a callback on the loop, so the loop is turned here until it arrives.
  // The text is kept outside the lambda for the failure message to show the last one seen.
  const auto stopped = [&] {
    bool answered = false;
    shell.evaluate_text("dies", "document.body.innerText", [&](std::optional<std::string> t) {
      text = std::move(t);
      answered = true;
    });
    spin_until([&] { return answered; }, 10);
    return text && text->find("stopped working") != std::string::npos;
  };
  EXPECT_TRUE(spin_until(stopped, 30)) << text.value_or("(no text)");
  // Still 2: the notice took the place of a third load, and the window outlives its page.
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(shell.exists("dies"));
}

TEST_F(GtkWindowTest, MediaDecodesAndAWorkletRuns) {
  GtkShell shell({.assets = test_assets, .icon_pngs = {}});
  json report;
  shell.set_command_handler(shell::answer_now([&](const shell::Command& c) -> shell::CommandResult {
    if (c.name == "report") {
      // A probe that failed reports a string starting "error:" in place of its value, so the
      // dumped report shows the cause.
      report = json::parse(c.args_json);
      shell.exit(0);
    }
    return std::string("null");
  }));
  shell::WindowSpec s = spec("m");
  s.page = "media.html";
  // Nobody clicks in this page, and web engines commonly hold audio back until a user does unless
  // autoplay is allowed.
  s.autoplay = true;
  ASSERT_TRUE(shell.build_window(std::move(s)));
  ASSERT_EQ(run_bounded(shell), 0);
  EXPECT_EQ(report["avc1"], true) << report.dump();
  // Checked before indexing, since a failed probe leaves a string here and a decoder that gave no
  // frame leaves null.
  ASSERT_TRUE(report["h264"].is_array()) << report.dump();
  // The frame was pure red, 255,0,0, but H.264 is lossy and converts colours, so red need only be
  // above 200 and green below 50.
  EXPECT_GT(report["h264"][0].get<int>(), 200) << report.dump();
  EXPECT_LT(report["h264"][1].get<int>(), 50) << report.dump();
  // The tone has 9600 samples of amplitude 0.5, an energy of about 9600 * 0.125 = 1200. The page's
  // limit of 100 leaves room for coding loss, yet silence fails it.
  EXPECT_EQ(report["opus"], true) << report.dump();
  EXPECT_EQ(report["worklet"], "ran") << report.dump();
}

}  // namespace
}  // namespace quillet::gtk
