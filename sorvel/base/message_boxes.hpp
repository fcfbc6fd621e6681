// Message boxes: the launcher's user-facing notices.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sorvel::base {

enum class MessageIcon { kInformation, kWarning, kError };

struct MessageBoxSpec {
  std::string text;
  std::string caption;
  MessageIcon icon = MessageIcon::kInformation;
  bool topmost = true;
  bool operator==(const MessageBoxSpec&) const = default;
};

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows the box and returns once the user closed it. UI thread only.
  virtual void show(const MessageBoxSpec& spec) = 0;
};

// Keeps what would have been shown, for tests.
class RecordedMessageBoxes final : public MessageBoxes {
 public:
  void show(const MessageBoxSpec& spec) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(spec);
  }
  [[nodiscard]] std::vector<MessageBoxSpec> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MessageBoxSpec> shown_;
};

}  // namespace sorvel::base
