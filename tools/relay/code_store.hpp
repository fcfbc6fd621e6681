// The relay's held codes on disk, in an SQLite database, so that a restart
// forgets no code and gives no number away: written as the directory
// reports each change, one transaction each (or a batch), read back at
// start. Times on disk are on the wall clock, as the steady clock starts
// again at boot.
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
  [[nodiscard]] static base::Result<std::unique_ptr<CodeStore>> open(const std::filesystem::path& path,
                                                                     base::Clock& clock);
  CodeStore(const CodeStore&) = delete;
  CodeStore& operator=(const CodeStore&) = delete;
  ~CodeStore() override;

  // Every code stored, its hold's end on `clock`'s steady time.
  [[nodiscard]] base::Result<std::vector<HeldCode>> load();
  // Loads the codes into a new directory, which then reports its changes
  // here; what the restore changes (codes whose hosts were connected when the
  // relay stopped go offline, those past their hold go) is written at once.
  [[nodiscard]] base::Result<void> restore(Directory& directory);

  // Changes between begin() and commit() are written in one transaction at
  // commit(), each code's last alone: many at once (the expiry sweep) cost
  // one write. Without begin(), each change is a transaction of its own.
  void begin();
  void commit();

  // HeldCodeSink: a write that fails is logged (the relay goes on with what
  // it holds in memory) and counted.
  void held(const HeldCode& code) override;
  void forgotten(std::uint32_t code) override;
  [[nodiscard]] std::uint64_t failed_writes() const { return failed_writes_; }

 private:
  CodeStore(sqlite3* db, base::Clock& clock) : db_(db), clock_(clock) {}
  [[nodiscard]] base::Result<void> prepare();
  void write(const HeldCode& code);
  void erase(std::uint32_t code);
  void failed(const char* what);

  sqlite3* db_;
  base::Clock& clock_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  bool in_batch_ = false;
  // A batch's changes: each code's last, nothing when it was forgotten.
  std::map<std::uint32_t, std::optional<HeldCode>> pending_;
  std::uint64_t failed_writes_ = 0;
};

}  // namespace quillet::tools::relay
