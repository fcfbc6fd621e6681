// A clipboard of the test's own behind the facility: its change counter,
// content, failures and held writes are the test's to set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "quillet/app/clipboard/clipboard_content.hpp"

namespace quillet::clipboard::testing {

using Files = ClipboardContent::Files;

#define QUILLET_FAKE_CLIPBOARD_FAIL()                                               \
  if (throwing_) throw std::runtime_error("the owner's bytes");  \
  if (failing_) return base::fail("the owner went away")

class FakeClipboard final : public ClipboardFacility {
 public:
  std::uint32_t sequence() override { return seq_.load(); }
  base::Result<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    QUILLET_FAKE_CLIPBOARD_FAIL();
    if (const auto* t = std::get_if<std::string>(&content_)) return *t;
    return base::fail(base::Error::typed(ContentNotAvailable{}, "no text"));
  }
  base::Result<std::optional<Files>> read_copied_paths() override {
    std::lock_guard lock(mutex_);
    QUILLET_FAKE_CLIPBOARD_FAIL();
    if (const auto* f = std::get_if<Files>(&content_)) return *f;
    return std::nullopt;
  }
  base::Result<bool> has_private_target() override {
    std::lock_guard lock(mutex_);
    return private_target_;
  }
  base::Result<void> write_text(std::string text) override {
    std::unique_lock lock(mutex_);
    written_.push_back(text);
    released_.wait(lock, [&] { return !holding_; });
    content_ = std::move(text);
    ++seq_;
    return {};
  }
  base::Result<void> offer_file_list(std::vector<std::string>, bool) override { return {}; }
  void release_if_unchanged(std::uint32_t) override {}

  // Another program takes the clipboard.
  void copy(std::variant<std::monostate, std::string, Files> content, bool private_target = false) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    private_target_ = private_target;
    ++seq_;
  }
  void fail_reads(bool fail, bool throwing = false) {
    std::lock_guard lock(mutex_);
    failing_ = fail;
    throwing_ = throwing;
  }
  // Writes wait in the owner until let go.
  void hold_writes(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    released_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::atomic<std::uint32_t> seq_{7};
  std::variant<std::monostate, std::string, Files> content_;  // guarded by mutex_
  bool private_target_ = false;                              // guarded by mutex_
  bool failing_ = false;                                     // guarded by mutex_
  bool throwing_ = false;                                    // guarded by mutex_
  bool holding_ = false;                                     // guarded by mutex_
  std::vector<std::string> written_;                         // guarded by mutex_
};

#undef QUILLET_FAKE_CLIPBOARD_FAIL

// Runs every blocking job at once on the caller's thread.
inline ClipboardDeps inline_deps(std::shared_ptr<ClipboardFacility> facility, base::Clock& clock) {
  return ClipboardDeps{std::move(facility), &clock, [](std::function<void()> job) { job(); }};
}

}  // namespace quillet::clipboard::testing
