/*
 * Finds out a game's installed and published versions and turns them into the panel's two texts.
 * An unknown version is an empty string throughout, so a failed read, a failed download and a
 * missing tag look the same to the caller. The remote version is looked for in the file list first
 * and in a separate version.txt second.
 */
#include "sorvel/engine/update/versions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/platform/contained_folder.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kTag = ";VERSION=";
constexpr std::size_t kLocalVersionLimit = 127;

}  // namespace

std::string TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

void Trim(std::string& text) { text = TrimSpaces(text); }

std::string ParseVersionTag(std::string_view text) {
  // A tag with nothing after it counts as no tag.
  if (text.size() <= kTag.size() || !text.starts_with(kTag)) return {};
  const std::string_view rest = text.substr(kTag.size());
  // Without a '|', find gives npos and substr keeps the whole rest.
  return TrimSpaces(rest.substr(0, rest.find('|')));
}

std::u16string ReadLocalVersion(const std::string& folder) {
  // Read as the update writes it: never through a link out of the folder.
  auto game = platform::ContainedFolder::open(folder);
  if (!game) return {};
  auto fd = game->open_file("version.txt", O_RDONLY);
  if (!fd) return {};
  std::string bytes(kLocalVersionLimit, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so it is repeated until the limit, the end of the
  // file or an error; bytes read before an error are kept.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return base::ToWide(TrimSpaces(bytes), base::CodePage::kUtf8);
}

std::string FetchRemoteVersion(const std::string& upgradeLink, const std::string& upgradePath,
                               base::LauncherLog& log, quillet::base::Clock& clock) {
  HttpClient client(log, clock);
  std::string version;
  if (!upgradeLink.empty() && client.HttpDownload(upgradeLink)) version = ParseVersionTag(client.TakeBody());
  // Also taken when the list did arrive but carries no version.
  if (version.empty() && !upgradePath.empty()) {
    std::string url = upgradePath;
    if (url.back() != '/') url += '/';
    if (client.HttpDownload(url + "version.txt")) version = TrimSpaces(client.TakeBody());
  }
  return version;
}

void FormatVersionTexts(const std::u16string& local, const std::u16string& remote, std::u16string& current,
                        std::u16string& latest) {
  current.clear();
  latest.clear();
  if (local.empty() && remote.empty()) return;
  // One known version is enough to fill both texts.
  current = u"当前版本:" + (local.empty() ? std::u16string(u"--") : local);
  latest = u"最新版本:" + (remote.empty() ? std::u16string(u"--") : remote);
}

}  // namespace sorvel::engine
