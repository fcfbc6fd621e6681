#include "sorvel/engine/download_game/download_game.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/platform/contained_folder.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "DownloadGame";
constexpr auto kPoll = 100ms;
constexpr auto kStartRetry = 2000ms;
constexpr auto kFailedRetry = 1000ms;
constexpr auto kStallRetry = 2000ms;
constexpr std::string_view kDefaultArchive = "Client.zip";

constexpr std::string_view kGiveUpText =
    "下载多次中断，可能是网络或下载链接不稳定。\n请稍后重试（已下载部分会保留，下次继续）。";
// No byte of the archive ever arrived: there is no part to keep.
constexpr std::string_view kNeverStartedText = "下载未能开始，可能是网络或下载链接不可用。\n请稍后重试。";
constexpr std::string_view kExtractFailedText =
    "解压失败，部分文件未能释放。\n可能原因：磁盘空间不足、杀毒软件拦截，或下载的安装包损坏。\n请关闭杀毒软件后重新下载。";
// The unpacker's output named the cause: a damaged archive is the
// download's (or the server's) fault, which no antivirus setting changes.
constexpr std::string_view kArchiveDamagedText =
    "解压失败：下载的安装包已损坏，已删除。\n请重新下载；如仍失败，请联系客服。";
constexpr std::string_view kWriteFailedText =
    "解压失败，部分文件未能写入游戏文件夹。\n可能原因：磁盘空间不足、没有写入权限，或杀毒软件拦截。\n"
    "请检查磁盘空间，必要时关闭杀毒软件后重新下载。";

constexpr std::string_view kUnpackerMissingText =
    "解压程序无法启动，安装包已保留。\n请检查启动器目录下的 soft 文件夹是否完整后重试。";

std::uint64_t size_or_zero(const std::string& path) {
  const auto size = platform::file_size(path);
  return size ? *size : 0;
}

// One click's run, from the tmp folder to the end of the task.
class DownloadRun {
 public:
  DownloadRun(GameTaskContext& ctx, const DownloadGameSteps& steps)
      : ctx_(ctx),
        steps_(steps),
        game_(ctx.state.currentGame),
        entry_(ctx.state.games[static_cast<std::size_t>(game_)]),
        tmp_(ctx.state.paths.tmpFolder) {}

  void Run() {
    std::error_code ec;
    std::filesystem::create_directories(tmp_, ec);
    Info("start game=" + entry_.name);
    Info("original_url=" + entry_.downloadLink);
    Info("tmp_dir=" + tmp_);
    // The archive and its resume record are ours: a link planted in their
    // place would take the download elsewhere.
    for (const std::string& link : platform::remove_links_leaving(tmp_)) {
      Error("removed a link out of the tmp folder: " + link);
    }
    // The bar follows the transfer directly: an earlier task's shared
    // percent must not pull it back.
    ctx_.state.progressPercent.store(0);
    ctx_.display.ResetProgress();
    ctx_.display.StartProgressTimer();

    url_ = entry_.downloadLink;
    archive_ = tmp_ + std::string(kDefaultArchive);
    if (Resolve()) {
      Info("resolve OK url=" + url_);
    } else {
      Error("resolve FAILED, using original url=" + url_);
    }

    if (IsCompleteArchive(archive_)) {
      Info("skip download, use existing archive: " + archive_);
      Info(fmt::format("existing archive bytes={}", size_or_zero(archive_)));
      ctx_.display.SetProgress(100, true);
      ctx_.display.SetProgressText("使用本地安装包");
      ctx_.display.ShowSpeed(0, 0, 0, false);
    } else {
      Info("no complete archive in tmp, will download to " + archive_);
      switch (Transfer()) {
        case Outcome::kDone: break;
        case Outcome::kGiveUp: return GiveUp();
        case Outcome::kStopped: return Retrying(false);
      }
    }
    Unpack();
  }

 private:
  enum class Outcome { kDone, kGiveUp, kStopped };

  void Info(std::string_view message) { ctx_.log.Write("INFO", kTag, message); }
  void Error(std::string_view message) { ctx_.log.Write("ERROR", kTag, message); }
  void Wait(quillet::base::Duration d) { ctx_.clock.sleep_thread_for(d); }
  [[nodiscard]] bool Stopped() const { return ctx_.stop.stop_requested(); }

  // The link's final URL and archive name, always from the configured link.
  bool Resolve() {
    std::string final_url;
    std::u16string name;
    if (!HttpClient::HttpResolve(entry_.downloadLink, final_url, name, ctx_.log) || final_url.empty() ||
        name.empty()) {
      return false;
    }
    std::string file = base::ToUtf8(name);
    // The name comes from the server: it must stay a file inside tmp/.
    if (file == "." || file == ".." || file.find('/') != std::string::npos) file = kDefaultArchive;
    url_ = std::move(final_url);
    archive_ = tmp_ + file;
    return true;
  }

  void Retrying(bool on) {
    if (on == retrying_) return;
    retrying_ = on;
    ctx_.display.ShowRetrying(on);
  }

  // Counts a stall; true when that was the last one allowed.
  bool CountStall() { return ++stalls_ >= kMaxStalls; }

  Outcome Transfer() {
    HttpClient& client = ctx_.client;
    StallWatch watch;
    bool re_resolve = false;
    int last_logged = -1;
    for (;;) {
      if (Stopped()) return Outcome::kStopped;
      if (re_resolve) {
        re_resolve = false;
        if (Resolve()) {
          Info("re-resolve OK url=" + url_);
        } else {
          Error("re-resolve FAILED, using url=" + url_);
        }
      }
      // Within tmp/: a link planted there never takes the archive or its
      // record elsewhere.
      if (!client.StartFileDownload(url_, archive_, PlainHttp::kAllowed, tmp_)) {
        Error("StartUrlDownloadToFile failed");
        Retrying(true);
        // A round that can't start brings no bytes: it counts as a stall,
        // so that a dead link ends the run too.
        if (CountStall()) return Outcome::kGiveUp;
        Wait(kStartRetry);
        continue;
      }
      Info("WinINet download started file=" + archive_);
      const std::uint64_t round_start = size_or_zero(archive_);
      if (watch.bestSize == 0) watch.bestSize = round_start;
      partKept_ = partKept_ || round_start > 0;

      bool stalled = false;
      while (client.result.load() == DownloadResult::Pending) {
        if (Stopped()) {
          client.Cancel();
          return Outcome::kStopped;
        }
        const int percent = client.Percent();
        const std::uint64_t size = size_or_zero(archive_);
        partKept_ = partKept_ || size > 0;
        if (size > round_start) Retrying(false);
        const auto now = ctx_.clock.now();
        watch.Observe(percent, size, now);
        if (watch.Stalled(now)) {
          Error(fmt::format("stalled 60s without progress at {}%, will re-resolve", percent));
          client.Cancel();
          if (CountStall()) return Outcome::kGiveUp;
          re_resolve = true;
          watch.lastProgress = now;
          Retrying(true);
          Wait(kStallRetry);
          stalled = true;
          break;
        }
        if (percent >= 0 && (percent >= last_logged + 10 || (percent == 100 && last_logged != 100))) {
          Info(fmt::format("progress={}%", percent));
          last_logged = percent;
        }
        ctx_.display.SetProgress(percent, false);
        ctx_.display.ShowSpeed(static_cast<std::int64_t>(client.bytesPerSecond.load()),
                               static_cast<std::int64_t>(client.downloaded.load()),
                               static_cast<std::int64_t>(client.total.load()), true);
        Wait(kPoll);
      }
      if (stalled) continue;

      switch (client.result.load()) {
        case DownloadResult::Done:
          Retrying(false);
          ctx_.display.SetProgress(100, true);
          ctx_.display.ShowSpeed(static_cast<std::int64_t>(client.bytesPerSecond.load()),
                                 static_cast<std::int64_t>(client.downloaded.load()),
                                 static_cast<std::int64_t>(client.total.load()), true);
          return Outcome::kDone;
        case DownloadResult::Failed:
          Info(fmt::format("download interrupted at {}%, resume", client.Percent()));
          // A failed round without a single new byte counts as a stall: a
          // server that always fails would otherwise be retried forever.
          // Until bytes flow again the box says that it retries, not a bare 0 %.
          Retrying(true);
          if (size_or_zero(archive_) <= round_start) {
            if (CountStall()) return Outcome::kGiveUp;
            re_resolve = true;
          }
          Wait(kFailedRetry);
          break;
        case DownloadResult::Cancelled:
        case DownloadResult::Pending:
          break;
      }
    }
  }

  void GiveUp() {
    Retrying(false);
    Error("download FAILED after max attempts");
    ctx_.display.StopProgressTimer();
    ctx_.display.SetProgressText("下载失败");
    ctx_.display.ShowSpeed(0, 0, 0, false);
    partKept_ = partKept_ || size_or_zero(archive_) > 0;
    (void)ctx_.port.MessageBox({std::string(partKept_ ? kGiveUpText : kNeverStartedText),
                                base::ToUtf8(ctx_.state.settings.displayName), base::MessageIcon::kError, true});
    // The partial archive stays for the next click; the button comes back.
    ctx_.display.ShowDownloadBox();
    ctx_.state.busy.store(0);
  }

  [[nodiscard]] std::string Destination() const {
    std::string root = ctx_.state.paths.gameRoot;
    if (entry_.folderName.empty()) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      return root;
    }
    return root + entry_.folderName;
  }

  void Unpack() {
    if (platform::path_exists(archive_)) {
      Info(fmt::format("archive ready bytes={}", size_or_zero(archive_)));
    } else {
      Error("archive missing after download: " + archive_);
    }
    const std::string dest = Destination();
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    // The unpacker follows the links it meets: one that leads out of the
    // game folder would take the game's files elsewhere. Only the links go.
    for (const std::string& link : platform::remove_links_leaving(dest)) {
      Error("removed a link out of the game folder: " + link);
    }
    Info("7z extract from=" + archive_);
    Info("7z extract to=" + dest);
    SevenZipRunner& runner = ctx_.runner;
    ctx_.display.ShowSpeed(0, 0, 0, false);
    if (!runner.Extract(archive_, dest)) {
      // Nothing was unpacked: the archive is fine and stays for the next try.
      Error("extract could not start the unpacker: " + runner.sevenZipPath);
      return ExtractFailed(kUnpackerMissingText);
    }
    while (runner.result.load() == 0) {
      if (Stopped()) {
        runner.Kill();
        return;
      }
      if (runner.progressSeen.load() == 1) {
        ctx_.display.SetProgress(runner.percent.load(), false);
      } else {
        ctx_.display.ResetProgress();
        ctx_.display.SetProgressText("准备解压");
      }
      Wait(kPoll);
    }
    const int status = runner.result.load();
    Info(fmt::format("extract finished status={} exitcode={}", runner.result.load(), runner.exitCode.load()));
    if (status == 1) {
      Extracted();
    } else {
      Error(fmt::format("extract FAILED exitcode={}, archive may be corrupt or disk full", runner.exitCode.load()));
      (void)std::remove(archive_.c_str());
      switch (runner.fault.load()) {
        case UnpackFault::kArchive: return ExtractFailed(kArchiveDamagedText);
        case UnpackFault::kWrite: return ExtractFailed(kWriteFailedText);
        case UnpackFault::kUnknown: return ExtractFailed(kExtractFailedText);
      }
    }
  }

  void Extracted() {
    ctx_.display.SetProgress(100, true);
    ctx_.display.ShowSpeed(0, 0, 0, false);
    auto& state = ctx_.state;
    if (!entry_.upgradeLink.empty() || !entry_.upgradePath.empty()) {
      Info("full pack extracted, force one game update");
      state.startAfterUpdate.store(false);
      state.forceUpdate.store(true);
      // The archive stays: a later download of this game reuses it.
      if (steps_.updateGame) steps_.updateGame();
      return;
    }
    const bool needs = steps_.needUpdate ? steps_.needUpdate(game_) : false;
    state.views[static_cast<std::size_t>(game_)].needsUpdate = needs;
    Info(fmt::format("post-extract update check needsUpdate={}", needs ? 1 : 0));
    ctx_.port.Post(WindowMessage::kGameTaskDone, game_);
    if (std::remove(archive_.c_str()) == 0) {
      Info("archive deleted after extract: " + archive_);
    } else {
      Error(fmt::format("archive delete failed: {} err={}", archive_, errno));
    }
  }

  void ExtractFailed(std::string_view text) {
    ctx_.display.SetProgressText("解压失败");
    ctx_.display.ShowSpeed(0, 0, 0, false);
    (void)ctx_.port.MessageBox({std::string(text), base::ToUtf8(ctx_.state.settings.displayName),
                                base::MessageIcon::kError, true});
    ctx_.display.StopProgressTimer();
    ctx_.display.ShowDownloadBox();
    ctx_.state.busy.store(0);
  }

  GameTaskContext& ctx_;
  const DownloadGameSteps& steps_;
  const int game_;
  const GameEntry& entry_;
  const std::string tmp_;
  std::string url_;
  std::string archive_;
  int stalls_ = 0;
  bool retrying_ = false;
  bool partKept_ = false;  // some archive bytes lie in tmp/ for the next click
};

}  // namespace

bool StallWatch::Observe(int percent, std::uint64_t size, quillet::base::TimePoint now) {
  if (percent <= bestPercent && size <= bestSize) return false;
  bestPercent = percent;
  bestSize = size;
  lastProgress = now;
  return true;
}

void DownloadGame(GameTaskContext& ctx, const DownloadGameSteps& steps) {
  const int game = ctx.state.currentGame;
  if (game < 0 || game >= kGameSlots) return;
  DownloadRun(ctx, steps).Run();
}

}  // namespace sorvel::engine
