/*
 * Writes the virtual display driver's XML settings and reads back the mode they start with. The
 * writer puts the wanted mode first and common ones after it, checks or makes the folder, and
 * swaps the finished text in by a rename. The reader starts at the first resolution, so the order
 * in mode_list() decides which mode comes back. Failures are returned with the step and the path.
 */
#include "quillet/app/host/virtual_display/settings_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "quillet/platform/linux/process/install_root.hpp"

namespace quillet::host::virtual_display {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 10> kCommonModes{{
    {1920, 1080}, {2560, 1440}, {3840, 2160}, {1366, 768}, {1280, 720},
    {1600, 900}, {1920, 1200}, {2560, 1600}, {1280, 800}, {3440, 1440},
}};

constexpr std::string_view kHead =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<!-- Written by Quillet before it enables its virtual display: edits are overwritten. -->\n"
    "<vdd_settings>\n"
    "    <monitors>\n"
    "        <count>1</count>\n"
    "    </monitors>\n"
    "    <gpu>\n"
    "        <friendlyname>default</friendlyname>\n"
    "    </gpu>\n"
    "    <resolutions>\n";

// Picks up inside the resolutions element that kHead leaves open; the two only make sense
// together.
constexpr std::string_view kTail =
    "    </resolutions>\n"
    "    <options>\n"
    "        <CustomEdid>false</CustomEdid>\n"
    "        <PreventSpoof>false</PreventSpoof>\n"
    "        <EdidCeaOverride>false</EdidCeaOverride>\n"
    "        <HardwareCursor>true</HardwareCursor>\n"
    "        <SDR10bit>false</SDR10bit>\n"
    "        <HDRPlus>false</HDRPlus>\n"
    "        <logging>false</logging>\n"
    "        <debuglogging>false</debuglogging>\n"
    "    </options>\n"
    "</vdd_settings>\n";

// Pins the exact byte counts, so an edit that changes the length of either text has to change them
// here too.
static_assert(kHead.size() == 284 && kTail.size() == 385);

constexpr std::string_view kFileName = "vdd_settings.xml";
// A settings file is a few kilobytes; anything much larger isn't ours.
constexpr std::size_t kLongestFile = 64 * 1024;
// The largest screen side X allows.
constexpr std::uint32_t kLargestSide = 32767;

base::Error io_error(std::string_view step, const fs::path& path, int err) {
  return base::Error::os(err).context(fmt::format("{} {}", step, path.string()));
}

// An absolute HOME comes first, then the user's passwd entry, then the root folder. A relative
// HOME is passed over.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// A folder that is ours to write in: a real folder (not a link) owned by us.
base::Result<bool> usable_dir(const fs::path& dir) {
  // lstat looks at a link itself, where stat would look at its target and miss it. False means
  // nothing is there, which the caller may fix; everything else unusable is an error.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::fail(io_error("creating", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::fail("creating {}: it is a link", dir.string());
  if (!S_ISDIR(st.st_mode)) return base::fail("creating {}: it isn't a folder", dir.string());
  if (st.st_uid != ::geteuid()) return base::fail("creating {}: it belongs to another user", dir.string());
  return true;
}

// Reads the digits right after the first opening tag and wants a closing tag right behind them:
// 1920 is read, but a leading space, a sign or a value beyond 32 bits gives none.
std::optional<std::uint32_t> number_in(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + open.size();
  const char* last = text.data() + text.size();
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end == first || std::string_view(end, last).substr(0, 2) != "</") return std::nullopt;
  return value;
}

}  // namespace

std::vector<ModeEntry> mode_list(Mode wanted) {
  std::vector<ModeEntry> list;
  // The rate is held to 24 to 240 and 60 is offered besides: 300 gives 240 and 60, 0 gives 24 and
  // 60. As 60 lies inside the range, no rate appears twice.
  ModeEntry first{wanted.width, wanted.height, {std::clamp<std::uint32_t>(wanted.hz, 24, 240)}};
  if (wanted.hz != 60) first.rates.push_back(60);
  list.push_back(std::move(first));
  for (const auto& [w, h] : kCommonModes) {
    // A wanted 2560x1440 isn't listed again, which leaves 10 entries; a size outside the common
    // ones makes 11.
    const bool known = std::ranges::any_of(list, [&](const ModeEntry& e) { return e.width == w && e.height == h; });
    if (!known) list.push_back({w, h, {60}});
  }
  return list;
}

std::string driver_settings_text(Mode wanted) {
  std::string text(kHead);
  auto out = std::back_inserter(text);
  for (const ModeEntry& e : mode_list(wanted)) {
    fmt::format_to(out, "        <resolution>\n            <width>{}</width>\n            <height>{}</height>\n",
                   e.width, e.height);
    for (const std::uint32_t rate : e.rates) fmt::format_to(out, "            <refresh_rate>{}</refresh_rate>\n", rate);
    text += "        </resolution>\n";
  }
  text += kTail;
  return text;
}

fs::path driver_settings_dir() {
  if (::geteuid() == 0) return platform::machine_state_dir() / "virtual-display";
  const char* data = std::getenv("XDG_DATA_HOME");
  const fs::path base = data != nullptr && *data == '/' ? fs::path(data) : home_dir() / ".local/share";
  return base / "quillet/virtual-display";
}

base::Result<void> write_driver_settings(Mode wanted) { return write_driver_settings_in(driver_settings_dir(), wanted); }

base::Result<void> write_driver_settings_in(const fs::path& dir, Mode wanted) {
  if (!QUILLET_TRY(usable_dir(dir))) {
    if (dir.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return base::fail(io_error("creating", dir.parent_path(), ec.value()));
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(io_error("creating", dir, errno));
    // Made by another at the same moment, or a link put there: looked at again.
    if (!QUILLET_TRY(usable_dir(dir))) return base::fail("creating {}: it disappeared", dir.string());
  }
  const fs::path path = dir / kFileName;
  // In the same folder, so the rename stays within one file system; the process id keeps two
  // processes from sharing it.
  const fs::path temporary = dir / fmt::format(".{}.{}", kFileName, ::getpid());
  const std::string text = driver_settings_text(wanted);
  // O_NOFOLLOW makes the open fail if the temporary name is a link; O_TRUNC empties one left
  // behind by an earlier process.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(io_error("writing", path, errno));
  std::string_view left = text;
  int err = 0;
  // write() may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is repeated.
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The first error is the one reported; a failed close counts too, and then the old file stays in
  // place.
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename replaces the old file in one step, so a reader finds the old text or the new, not
  // half of one.
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return base::fail(io_error("writing", path, err));
  }
  return {};
}

base::Result<Mode> read_driver_settings_mode(const fs::path& dir) {
  const fs::path path = dir / kFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("reading {}: can't open it", path.string());
  // One byte more than allowed: 65536 bytes pass, and a 65537th shows that the file is too long.
  std::string text(kLongestFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kLongestFile) return base::fail("reading {}: it is too long", path.string());
  const auto at = text.find("<resolution>");
  if (at == std::string::npos) return base::fail("reading {}: it has no resolution", path.string());
  const std::string_view first = std::string_view(text).substr(at);
  const auto width = number_in(first, "width");
  const auto height = number_in(first, "height");
  const auto rate = number_in(first, "refresh_rate");
  if (!width || !height || *width == 0 || *height == 0 || *width > kLargestSide || *height > kLargestSide) {
    return base::fail("reading {}: its first resolution is unreadable", path.string());
  }
  // A missing or unreadable rate counts as 60. A file written for 300 Hz comes back as 240.
  return Mode{*width, *height, rate.value_or(60)};
}

}  // namespace quillet::host::virtual_display
