/*
 * Turns the JSON release list into UpdateRelease values and picks the one to offer. read_feed
 * checks the size and the outer shape, then passes the entries to release_of, where one malformed
 * entry fails the whole list. newer_release works on the resulting vector and orders it by parsed
 * version, not by position. site_prefix stands apart and works on a bare address.
 */
#include "quillet/app/update/feed.hpp"

#include <nlohmann/json.hpp>

#include "quillet/app/update/version.hpp"

namespace quillet::update {
namespace {

using Json = nlohmann::json;

// A missing key and a null are treated alike: an error when the text is required, otherwise an
// empty text.
base::Result<std::string> text_of(const Json& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return base::fail("a release has no {}", key);
    return std::string();
  }
  if (!it->is_string()) return base::fail("a release's {} isn't a text", key);
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > kMaxFeedText) return base::fail("a release's {} is over {} bytes", key, kMaxFeedText);
  return s;
}

// Reads exactly 64 hex digits of either case, the high half of each byte first: "a7" becomes 10 *
// 16 + 7 = 167. Another length or character gives nothing.
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

base::Result<UpdateRelease> release_of(const Json& r) {
  if (!r.is_object()) return base::fail("a release isn't an object");
  UpdateRelease out;
  out.version = QUILLET_TRY(text_of(r, "version", true));
  out.page = QUILLET_TRY(text_of(r, "page", false));
  auto notes = QUILLET_TRY(text_of(r, "notes", false));
  // Absent, null and empty notes all leave out.notes unset.
  if (!notes.empty()) out.notes = std::move(notes);
  if (const auto p = r.find("prerelease"); p != r.end()) {
    if (!p->is_boolean()) return base::fail("a release's prerelease isn't true or false");
    out.prerelease = p->get<bool>();
  }
  const auto file = r.find("file");
  if (file == r.end() || !file->is_object()) return base::fail("release {} has no file", out.version);
  out.file_url = QUILLET_TRY(text_of(*file, "url", true));
  out.file_name = QUILLET_TRY(text_of(*file, "name", false));
  const auto size = file->find("size");
  // Refuses a negative or fractional size, and one written as a text.
  if (size == file->end() || !size->is_number_unsigned()) return base::fail("release {} has no file size", out.version);
  out.size = size->get<std::uint64_t>();
  const std::string sha = QUILLET_TRY(text_of(*file, "sha256", false));
  // A release without a checksum is listed, but can't be installed.
  if (!sha.empty()) {
    out.sha256 = hex32(sha);
    // A checksum may be left out, but one that is given must be readable.
    if (!out.sha256) return base::fail("release {} has a bad sha256", out.version);
  }
  return out;
}

}  // namespace

base::Result<std::vector<UpdateRelease>> read_feed(std::string_view text) {
  if (text.size() > kMaxFeedBytes) return base::fail("the release list is over {} bytes", kMaxFeedBytes);
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line checks.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("the release list isn't a JSON object");
  const auto list = doc.find("releases");
  if (list == doc.end() || !list->is_array()) return base::fail("the release list has no releases");
  if (list->size() > kMaxReleases) return base::fail("the release list has over {} releases", kMaxReleases);
  std::vector<UpdateRelease> out;
  for (const Json& r : *list) {
    auto release = QUILLET_TRY(release_of(r));
    // A version that can't be parsed can't be ordered, so the entry is dropped without failing the
    // list.
    if (parse_version(release.version)) out.push_back(std::move(release));
  }
  return out;
}

std::optional<UpdateRelease> newer_release(const std::vector<UpdateRelease>& releases, std::string_view current,
                                           config::UpdateChannel channel) {
  const auto now = parse_version(current);
  // Without a readable current version nothing can be called newer, so no release is offered.
  if (!now) return std::nullopt;
  const UpdateRelease* best = nullptr;
  std::optional<Version> best_version;
  for (const auto& r : releases) {
    const auto v = parse_version(r.version);
    if (!v) continue;
    // Either the feed's flag or the version itself can mark a prerelease, and one mark is enough
    // to hide it from the other channels.
    if ((r.prerelease || v->prerelease()) && channel != config::UpdateChannel::Prerelease) continue;
    // Updates only go forward.
    if (compare(*v, *now) != std::strong_ordering::greater) continue;
    // Strictly greater, so the first of two equal versions stays. With 1.2.0 running, a list of
    // 1.3.0, 1.4.0 and 1.1.0 first picks 1.3.0, then 1.4.0, and skips 1.1.0.
    if (best_version && compare(*v, *best_version) != std::strong_ordering::greater) continue;
    best = &r;
    best_version = v;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string site_prefix(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const std::size_t slash = address.find('/', scheme + 3);
  if (slash == scheme + 3) return {};
  return std::string(address.substr(0, slash == std::string_view::npos ? address.size() : slash)) + "/";
}

}  // namespace quillet::update
