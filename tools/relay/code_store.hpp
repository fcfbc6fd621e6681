// The relay's held codes on disk, in an SQLite database, so that a restart
// forgets no code and gives no number away: written as the directory
// reports each change, one transaction each (or a batch), read back at
// start. Times on disk are on the wall clock, as the steady clock starts
// again at boot. A change that can't be written (a full disk, a file gone)
// waits, each code's last, and is written once the file takes writes again;
// meanwhile writable() says no, so that no host is told its code is kept.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "tools/relay/directory.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillet::tools::relay {

class CodeStore final : public HeldCodeSink {
 public:
  // Opens the database at `path`, made when missing (":memory:" for one
  // that lives only with this object), and locks it for this relay alone: a
  // second relay on the same file would give away the first one's numbers.
  // A file that is no such database, or is damaged, is an error.
  // The file and its log are private to the relay's user. `vfs` names an
  // SQLite VFS other than the default (tests fill a disk with one).
  [[nodiscard]] static base::Result<std::unique_ptr<CodeStore>> open(const std::filesystem::path& path,
                                                                     base::Clock& clock, const char* vfs = nullptr);
  CodeStore(const CodeStore&) = delete;
  CodeStore& operator=(const CodeStore&) = delete;
  ~CodeStore() override;

  // Every code stored, its hold's end on `clock`'s steady time.
  [[nodiscard]] base::Result<std::vector<HeldCode>> load();
  // Loads the codes into a new directory, which then reports its changes
  // here; what the restore changes (codes whose hosts were connected when the
  // relay stopped go offline from now) is written at once. No code is let
  // go before the clock has been seen to run (settle_clock).
  [[nodiscard]] base::Result<void> restore(Directory& directory);

  // Once a second or so, with the directory's lock held: writes the
  // changes that wait when the file takes writes again (backing off while
  // it doesn't), notices the file or its log gone and makes it again with
  // every code `directory` holds, and settles the restored codes once the
  // wall clock has run beside the steady one for kClockSettle.
  void upkeep(Directory& directory);
  // The wall clock must run this long without a jump before codes restored
  // past their hold are let go.
  static constexpr base::Duration kClockSettle = std::chrono::minutes(10);
  // A jump: the wall clock moving this much more or less than the steady one.
  static constexpr base::Duration kClockJump = std::chrono::seconds(2);

  // Changes between begin() and commit() are written in one transaction at
  // commit(), each code's last alone: many at once (the expiry sweep) cost
  // one write. Without begin(), each change is a transaction of its own.
  void begin();
  void commit();

  // HeldCodeSink: a write that fails is logged (the relay goes on with what
  // it holds in memory), counted, and waits.
  void held(const HeldCode& code) override;
  void forgotten(std::uint32_t code) override;
  [[nodiscard]] bool writable() const override { return unwritten_.empty() && !lost_; }
  [[nodiscard]] std::uint64_t failed_writes() const { return failed_writes_; }
  // Changes waiting to be written.
  [[nodiscard]] std::size_t unwritten() const { return unwritten_.size(); }

  // Ends every write from now on, keeping the file as it is: a planned stop
  // leaves the codes of hosts still connected online in it, held from the
  // next start on, as a crash does. What waits is tried once more first.
  void stop_writing();

 private:
  using Changes = std::map<std::uint32_t, std::optional<HeldCode>>;
  CodeStore(sqlite3* db, base::Clock& clock, std::filesystem::path path, const char* vfs)
      : db_(db), clock_(clock), path_(std::move(path)), vfs_(vfs) {}
  [[nodiscard]] static base::Result<sqlite3*> open_db(const std::filesystem::path& path, const char* vfs);
  [[nodiscard]] base::Result<void> prepare();
  void close_db();
  [[nodiscard]] bool write(const HeldCode& code);
  [[nodiscard]] bool erase(std::uint32_t code);
  // Writes `changes` in one transaction; false (nothing written) when any fails.
  [[nodiscard]] bool write_all(const Changes& changes);
  void failed(const char* what);
  // Queues a change that couldn't be written.
  void wait(std::uint32_t code, std::optional<HeldCode> change);
  void retry();
  // Whether the file and its log are those this store opened.
  [[nodiscard]] bool file_in_place();
  void remember_file();
  void settle_clock(Directory& directory);

  sqlite3* db_;
  base::Clock& clock_;
  const std::filesystem::path path_;
  const char* vfs_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  bool in_batch_ = false;
  bool stopped_ = false;
  // A batch's changes: each code's last, nothing when it was forgotten.
  Changes pending_;
  // Changes not written, each code's last: written at once when they can be.
  Changes unwritten_;
  base::TimePoint next_retry_{};
  base::Duration retry_wait_{};
  // The file or its log was removed while the relay ran and isn't made again yet.
  bool lost_ = false;
  // The file and its log this store writes (device, inode), once seen.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id_, log_id_;
  std::uint64_t failed_writes_ = 0;
  // The wall clock watched against the steady one, from the restore on.
  base::Duration offset_at_load_{};  // wall less steady, at the restore
  base::TimePoint last_steady_{}, steady_since_{};
  base::SystemTime last_wall_{};
  bool settled_ = true;  // no restored codes to settle
};

}  // namespace quillet::tools::relay
