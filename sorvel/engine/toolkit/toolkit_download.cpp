/*
 * Starts the toolkit from the soft folder, downloading it first when it is there under neither its
 * current nor its older name. DownloadToolkit does all of this on the calling thread: it shows the
 * pop-up over a shared ToolProgressState, polls its HttpClient every 100 ms, renames the finished
 * file into place and spawns it. The two texts change under the state's mutex, while the percent
 * and the indeterminate flag are atomics, so the pop-up can read them all from another thread
 * meanwhile.
 */
#include "sorvel/engine/toolkit/toolkit_download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

// A folder with the toolkit's name does not count as an installed toolkit.
bool is_file(const std::string& path) { return platform::path_exists(path) && !platform::is_directory(path); }

void wait(const ToolkitDeps& deps, std::chrono::milliseconds d) {
  if (deps.sleep) {
    deps.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

void ToolProgressState::SetTexts(std::string title, std::string status) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
  status_ = std::move(status);
}

void ToolProgressState::SetStatus(std::string status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

std::pair<std::string, std::string> ToolProgressState::Texts() const {
  std::lock_guard lock(mutex_);
  return {title_, status_};
}

int ToolkitPercent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  if (downloaded >= total) return 100;
  // Rounds down: 199 of 200 gives 99, so 100 is left to the check above.
  return static_cast<int>(std::clamp<std::uint64_t>(downloaded * 100 / total, 0, 100));
}

void DownloadToolkit(const ToolkitDeps& deps, std::stop_token stop) {
  const std::string& soft = deps.softFolder;
  (void)platform::create_parent_dirs(soft + "x");
  const std::string installed = soft + std::string(kToolkitFile);
  const std::string older = soft + std::string(kOlderToolkitFile);
  const std::string temporary = soft + std::string(kToolkitDownloadFile);
  const auto start = [&] { (void)deps.spawn({installed}, soft); };
  auto state = std::make_shared<ToolProgressState>();
  const auto fail = [&](const char* text) {
    deps.popup->Close(state);
    deps.box({text, deps.caption, base::MessageIcon::kError, true});
  };

  if (is_file(installed)) return start();
  // A failed rename is not reported; it falls through to the download.
  if (is_file(older) && std::rename(older.c_str(), installed.c_str()) == 0) return start();

  state->SetTexts(deps.caption, "正在获取下载地址...");
  deps.popup->Show(state);
  if (deps.url.empty()) return fail("配置中没有工具下载地址！\n\n请在 Config.ini 的 [Launcher] tool= 填入直链。");

  state->SetStatus("正在下载 " + std::string(kToolkitFile));
  state->indeterminate = false;
  state->percent = 0;
  ::unlink(temporary.c_str());
  // A client of its own: the window's may be running a game download.
  HttpClient client(deps.log != nullptr ? *deps.log : base::LauncherLog::Process());
  // The toolkit is run once here: it never comes over plain http.
  if (!client.StartFileDownload(deps.url, temporary, PlainHttp::kRefused)) return fail("工具下载启动失败，请稍后重试。");
  // If the stop came earlier, the callback runs right here, so it is not lost. Declared after
  // `client`, it is unregistered before the client is destroyed.
  std::stop_callback cancel(stop, [&client] { client.Cancel(); });
  while (client.result.load() == DownloadResult::Pending) {
    state->percent = ToolkitPercent(client.downloaded.load(), client.total.load());
    wait(deps, 100ms);
  }
  const bool done = client.result.load() == DownloadResult::Done;
  state->indeterminate = false;
  state->percent = done ? 100 : 0;
  // Tested before `done`, so a stop that arrives just as the download completes still installs and
  // starts nothing.
  if (stop.stop_requested()) {
    // The launcher is closing: nobody is left to read a box.
    deps.popup->Close(state);
    return;
  }
  if (!done) return fail("工具下载失败，请稍后重试。");
  ::unlink(installed.c_str());
  // Only a finished download gets the installed name, so the check at the top never takes a
  // partial file for the toolkit.
  if (std::rename(temporary.c_str(), installed.c_str()) != 0) return fail("工具文件重命名失败，请检查权限或杀毒软件。");
  state->SetStatus("下载完成，正在启动...");
  wait(deps, 600ms);
  deps.popup->Close(state);
  start();
}

}  // namespace sorvel::engine
