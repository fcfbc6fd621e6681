/*
 * Decides whether the launcher already sits in an installation folder and, if not, copies it to a
 * disk the user picks, starts the copy and removes the old file. Dialogs, the free space query,
 * the start and the exit go through RelocateDeps, while files are handled directly. The old file
 * is deleted only after the copy has started, so a failed copy or start leaves it in place. Since
 * exit_process may return, each call is followed by a return.
 */
#include "sorvel/engine/relocate/relocate.hpp"

#include <unistd.h>

#include <filesystem>

#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string title_for(const std::string& name) { return "请选择安装磁盘（将自动创建文件夹：" + name + "）"; }

}  // namespace

std::string InstallFolderName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  // Only the first character is changed here: "../x" has become ".._x" above and ends as "_._x".
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out;
}

bool IsInstalled(const std::string& exePath, const std::string& name) {
  if (name.empty()) return true;
  const auto sep = exePath.rfind('/');
  if (sep == std::string::npos) return true;
  const std::string folder = exePath.substr(0, sep);
  const auto inner = folder.rfind('/');
  const std::string own = inner == std::string::npos ? folder : folder.substr(inner + 1);
  // Compared with the name the folder would get, so that a moved launcher stays.
  if (own == InstallFolderName(name) || own == "Release" || own == "Debug") return true;
  for (const char* beside : {"/Game", "/soft", "/tmp"}) {
    if (platform::is_directory(folder + beside)) return true;
  }
  return false;
}

bool CopyDirectoryTree(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return false;
  fs::directory_iterator it(source, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    const std::string target = destination + "/" + entry.path().filename().string();
    // The entry's own type is asked for, not that of a link's target, so a link to a folder is not
    // descended into.
    if (entry.symlink_status(ec).type() == fs::file_type::directory) {
      if (!CopyDirectoryTree(entry.path().string(), target)) return false;
    } else if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec) || ec) {
      return false;
    }
  }
  return true;
}

bool RelocateOnFirstRun(const std::string& exePath, const std::string& name, const RelocateDeps& deps) {
  if (IsInstalled(exePath, name)) return false;
  // IsInstalled returned false, so the path is known to contain a '/' and the name is not empty.
  const auto sep = exePath.rfind('/');
  const std::string exeFolder = exePath.substr(0, sep);
  const std::string exeFileName = exePath.substr(sep + 1);
  std::string answer;
  for (;;) {
    answer = deps.choose_folder(title_for(name));
    if (answer.empty()) {
      deps.exit_process(0);
      return true;
    }
    while (!answer.empty() && answer.back() == '/') answer.pop_back();
    // Choosing "/" leaves an empty answer once the slashes are stripped. That counts as unknown
    // space, and unknown space is handled like too little: the box appears and the picker opens
    // again.
    const auto free = answer.empty() ? std::nullopt : deps.free_bytes(answer);
    if (free && *free >= kInstallFreeBytes) break;
    deps.box({"磁盘空间不足 60GB，请换一块更大的盘。", name, base::MessageIcon::kWarning, true});
  }
  const std::string target = answer + "/" + InstallFolderName(name);
  const std::string newExe = target + "/" + exeFileName;
  // Letter case ignored, as on the system the layout comes from.
  if (lower_ascii(newExe) == lower_ascii(exePath)) return false;

  std::error_code ec;
  // The result is not checked here, because a folder that couldn't be created makes the copy below
  // fail.
  fs::create_directories(target, ec);
  if (!fs::copy_file(exePath, newExe, fs::copy_options::overwrite_existing, ec) || ec) {
    deps.box({"安装失败：无法复制程序文件。", name, base::MessageIcon::kError, false});
    deps.exit_process(0);
    return true;
  }
  // Without soft/ the copy unpacks its own tools archive.
  if (platform::is_directory(exeFolder + "/soft")) (void)CopyDirectoryTree(exeFolder + "/soft", target + "/soft");
  if (!deps.spawn({newExe}, target)) {
    deps.box({"安装完成，但无法自动启动新程序。请手动运行安装目录中的登录器。", name, base::MessageIcon::kWarning, false});
    deps.exit_process(0);
    return true;
  }
  // A running program's file can go: the old launcher leaves nothing behind.
  ::unlink(exePath.c_str());
  deps.exit_process(0);
  return true;
}

}  // namespace sorvel::engine
