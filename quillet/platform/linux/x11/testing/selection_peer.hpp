// Another X client on the clipboard, for tests: it owns CLIPBOARD with
// content of the test's choosing (with INCR, late or never answering), reads
// it the way other clients do, and watches its owner. Plain Xlib on a
// connection of its own, apart from the program's clipboard layer, so that
// each checks the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::x11::testing {

struct OwnOptions {
  // Target name → (type name, bytes). Every target is answered with format 8.
  std::map<std::string, std::pair<std::string, std::string>> targets;
  // Replies longer than this go by INCR; 0 never.
  std::size_t incr_chunk = 0;
  std::chrono::milliseconds answer_after{0};
  bool never_answer = false;
  // Claims this INCR size whatever the content's; none for the true one.
  std::optional<std::uint32_t> claimed_size;
  // Stops after this many INCR chunks, as an owner dying mid-transfer.
  std::optional<std::size_t> chunks_then_stop;
};

// The usual text targets, all holding `text` as UTF-8.
[[nodiscard]] OwnOptions text_targets(const std::string& text);
// Both list forms of `paths`, written as file managers write them.
[[nodiscard]] OwnOptions file_targets(const std::vector<std::string>& paths);

// An owner on a thread of its own until it goes, which ends its connection
// as a program's exit would.
class SelectionOwner {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<SelectionOwner>> start(const std::string& display,
                                                                           OwnOptions options);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  // Requests seen so far, and whether the owner has lost the selection.
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] bool lost() const { return lost_.load(); }
  // Ends the connection at once (the thread ends with it).
  void exit();

 private:
  SelectionOwner() = default;
  void run(void* display, OwnOptions options);

  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> lost_{false};
  int wake_fd_ = -1;
  std::thread thread_;
};

struct Converted {
  std::string type;
  std::string bytes;
};
// Reads `target` of CLIPBOARD on a connection of its own, with INCR; none
// when the owner refuses it; an error after `timeout` without an answer.
[[nodiscard]] base::Result<std::optional<Converted>> read_selection(const std::string& display,
                                                                     const std::string& target,
                                                                     std::chrono::milliseconds timeout);

// Calls `changed` with each new owner of CLIPBOARD (0 for none) until it
// returns false.
[[nodiscard]] base::Result<void> watch_owner(const std::string& display,
                                             const std::function<bool(unsigned long owner)>& changed);

}  // namespace quillet::platform::x11::testing
