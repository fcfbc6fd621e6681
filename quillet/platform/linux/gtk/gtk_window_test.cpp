// Real windows on an X server of the test's own: the pages' scheme and
// policy, the bridge's answers, events by label and the close requests. The
// test's pages check what they see and report it through the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

constexpr std::string_view kClosePage = R"(<!doctype html><html><body>
<script type="module" src="/close.js"></script></body></html>)";

// Listens for the close request and says so instead of closing.
constexpr std::string_view kCloseChecks = R"js(
const shell = window.__QUILLET_SHELL__;
await shell.listen("window:closeRequested", () => { shell.invoke("asked", {}); });
await shell.invoke("listening", {});
)js";

shell::PageAsset asset(std::string_view bytes, std::string_view type, bool html) {
  return {.bytes = std::string(bytes), .media_type = type, .csp = html ? std::optional(shell::release_csp()) : std::nullopt};
}

base::Result<shell::PageAsset> test_assets(std::string_view path) {
  if (path == "/" || path == "/index.html") return asset(kPage, "text/html", true);
  if (path == "/checks.js") return asset(kChecks, "text/javascript", false);
  if (path == "/close.html") return asset(kClosePage, "text/html", true);
  if (path == "/close.js") return asset(kCloseChecks, "text/javascript", false);
  if (path == "/worker.js") return asset("postMessage(8);", "text/javascript", false);
  return base::fail(base::Error::typed(shell::AssetNotFound{}, "not found"));
}

class GtkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = platform::x11::testing::Xvfb::start("1280x800x24");
    ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
    xvfb_ = std::move(*xvfb).release();
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete xvfb_; }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("quillet-gtk-window-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  shell::WindowSpec spec(const std::string& label) {
    fs::create_directories(dir_ / label);
    return {.label = label, .page = "index.html", .title = "test " + label, .inner_size = {320, 200},
            .background = {9, 11, 16, 255}, .data_dir = dir_ / label,
            .scripts = {"window.__QUILLET_LANG__ = \"" + label + "\";"}};
  }

  static platform::x11::testing::Xvfb* xvfb_;
  fs::path dir_;
};

platform::x11::testing::Xvfb* GtkWindowTest::xvfb_ = nullptr;

TEST_F(GtkWindowTest, PagesSeeTheirPolicyTheBridgeAndTheirOwnEvents) {
  GtkShell shell({.assets = test_assets, .icon_pngs = shell::window_icon_pngs()});
  std::map<std::string, json> reports;
  int ready = 0;
  bool a_heard = false;
  shell.set_command_handler([&](const shell::Command& c) -> shell::CommandResult {
    if (c.name == "whoami") return json(c.label).dump();
    if (c.name == "echo") return c.args_json;
    if (c.name == "fail") return std::unexpected(R"({"kind":"failed","detail":"on purpose"})");
    if (c.name == "ready" && ++ready == 2) {
      // Both listen now: "a" alone hears this one.
      shell.emit("a", "ping", R"({"n":1})");
    }
    if (c.name == "heard") a_heard = true;
    if (c.name == "a_heard") return json(a_heard).dump();
    if (c.name == "ping_again") shell.emit(c.label, "ping", R"({"n":2})");
    if (c.name == "report") {
      reports[c.label] = json::parse(c.args_json);
      if (reports.size() == 2) shell.exit(0);
    }
    if (c.name == "nope") return std::unexpected(json("unknown command: nope").dump());
    return std::string("null");
  });
  int requests = 0;
  shell.set_run_event_handler([&](const shell::RunEvent& e) {
    if (std::holds_alternative<shell::ExitRequested>(e)) ++requests;
  });
  ASSERT_TRUE(shell.build_window(spec("a")));
  ASSERT_TRUE(shell.build_window(spec("b")));
  EXPECT_FALSE(shell.build_window(spec("a"))) << "a label is one window";
  const guint limit = g_timeout_add_seconds(60, [](gpointer s) {
    static_cast<GtkShell*>(s)->exit(1);
    return G_SOURCE_REMOVE;
  }, &shell);
  ASSERT_EQ(shell.run(), 0) << "the pages didn't report in time";
  g_source_remove(limit);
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
    EXPECT_NE(r["ws"], "open");
    EXPECT_EQ(r["missing"], 404);
    EXPECT_EQ(r["root"], true);
    EXPECT_EQ(r["afterRemove"], r["first"].size()) << "no call after the remover";
  }
  EXPECT_EQ(reports["a"]["first"], json::parse(R"([{"n":1}])"));
  EXPECT_EQ(reports["b"]["first"], json::array()) << "an event reaches its label only";
}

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
  shell.set_command_handler([&](const shell::Command& c) -> shell::CommandResult {
    seen.push_back(c.name);
    if (c.name == "listening") (void)shell.close(c.label);
    // The page keeps its window; the program then destroys it.
    if (c.name == "asked") later([&shell] { (void)shell.destroy("a"); });
    return std::string("null");
  });
  std::vector<std::optional<int>> requests;
  bool exited = false;
  shell.set_run_event_handler([&](const shell::RunEvent& e) {
    if (const auto* r = std::get_if<shell::ExitRequested>(&e)) {
      requests.push_back(r->code);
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
  const guint limit = g_timeout_add_seconds(60, [](gpointer p) {
    static_cast<GtkShell*>(p)->exit(1);
    return G_SOURCE_REMOVE;
  }, &shell);
  ASSERT_EQ(shell.run(), 0);
  g_source_remove(limit);
  EXPECT_EQ(seen, (std::vector<std::string>{"listening", "asked"}));
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_TRUE(exited);
  EXPECT_FALSE(shell.exists("a"));
}

}  // namespace
}  // namespace quillet::gtk
