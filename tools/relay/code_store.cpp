/*
 * Keeps a map from codes to their holds in one SQLite table, so that it outlives the process.
 * Reported changes come in through held() and forgotten(), go straight to a prepared statement or
 * gather in a batch for commit(), and land in a waiting map when the file refuses them. The rest
 * hangs on a call order: open() yields a store, restore() feeds the stored rows to a directory and
 * makes this store its sink, and upkeep() must then be called regularly, as only it retries, makes
 * a lost file again and settles the clock. stop_writing() ends it, after which changes are
 * dropped. Nothing here takes a lock.
 */
#include "tools/relay/code_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <sqlite3.h>

#include "quillet/base/log.hpp"

namespace quillet::tools::relay {
namespace {

const base::log::Target kLog{"quillet_relay"};

// Marks the file as a relay's directory, and the layout of its table.
constexpr int kApplicationId = 0x51524c44;
// Written to the file's user_version. make_or_check refuses any other number and converts nothing,
// so a changed kSchema needs a new number here, and older files are then turned away.
constexpr int kVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE codes("
    " code INTEGER PRIMARY KEY,"
    " secret_hash BLOB NOT NULL,"     // SHA-256 of the secret
    " network BLOB NOT NULL,"         // 4 or 16 bytes: the network that asked for it
    " past_bound INTEGER NOT NULL,"   // 0: kept; else a short hold, why (kPastBound)
    " persistent INTEGER NOT NULL,"
    " hold_end INTEGER)";             // milliseconds since 1970 on the wall clock; null while online

// The reasons a short hold is stored by: their place here, from 1. Only
// append, the file keeps the numbers.
constexpr const char* kPastBound[] = {kNewCodesTooFast, kNetworkFull, kPrefixFull, kRelayFull};

// Compares the text, not the pointer, so an equal string from elsewhere finds its number too. Null
// gives 0. kNetworkFull stands second and gives 2, which load() turns back with kPastBound[2 - 1].
int past_bound_number(const char* why) {
  if (!why) return 0;
  for (std::size_t i = 0; i < std::size(kPastBound); ++i) {
    if (std::strcmp(kPastBound[i], why) == 0) return static_cast<int>(i + 1);
  }
  return static_cast<int>(std::size(kPastBound));  // an unknown bound: the relay's, as good as any
}

// SQLite's message for its last error, saying so when the file is damaged.
std::string sqlite_text(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  // SQLite may answer with an extended code, whose low byte is the primary one:
  // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) text = "it is damaged: " + text;
  return text;
}

base::Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return base::fail("{}", sqlite_text(db));
  return {};
}

// The first column of a statement's first row, as a whole number.
base::Result<std::int64_t> query_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return base::fail("{}", sqlite_text(db));
  const int rc = sqlite3_step(stmt);
  // The value must be read before the finalize, which ends the row. A statement that yields no row
  // counts as 0, not as an error.
  const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::fail("{}", sqlite_text(db));
  return value;
}

// What PRAGMA quick_check says: "ok", or its first finding.
base::Result<std::string> quick_check(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return base::fail("{}", sqlite_text(db));
  }
  const int rc = sqlite3_step(stmt);
  // Copied into a string here, as SQLite's text is gone once the statement is finalized.
  std::string found = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return base::fail("{}", sqlite_text(db));
  return found;
}

// Makes the table in a new file, or checks that an existing one is a
// relay's directory this relay reads.
base::Result<void> make_or_check(sqlite3* db) {
  const auto id = QUILLET_TRY(query_int(db, "PRAGMA application_id"));
  const auto version = QUILLET_TRY(query_int(db, "PRAGMA user_version"));
  const auto tables = QUILLET_TRY(query_int(db, "SELECT count(*) FROM sqlite_schema"));
  // SQLite reports 0 for both numbers in a file that never set them, so only a database without
  // tables as well is taken as new. Another program's database with tables but no id fails the id
  // check below instead of getting a table added.
  if (id == 0 && version == 0 && tables == 0) {
    // The table and both numbers go in together: a crash before the commit leaves a file that
    // still reads as 0, 0 and no tables, and the next start makes it afresh.
    QUILLET_TRY(exec(db, "BEGIN"));
    QUILLET_TRY(exec(db, kSchema));
    QUILLET_TRY(exec(db, fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {}", kApplicationId,
                                     kVersion)
                             .c_str()));
    return exec(db, "COMMIT");
  }
  if (id != kApplicationId) return base::fail("it is no relay's directory");
  if (version != kVersion) return base::fail("its layout is version {}, this relay reads {}", version, kVersion);
  // Last, as it is the costly check: it reads through the whole database, while the two numbers
  // come from its header.
  const auto check = QUILLET_TRY(quick_check(db));
  if (check != "ok") return base::fail("it is damaged: {}", check);
  return {};
}

std::int64_t wall_ms(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// For these two names SQLite opens a database of its own that no path leads to, so there is no
// file to check, narrow or watch.
bool in_memory(const std::filesystem::path& path) { return path.empty() || path == ":memory:"; }

std::filesystem::path log_of(const std::filesystem::path& path) { return path.string() + "-wal"; }

// Device and inode tell a file from another one put at the same path, which the name alone can't.
// Nothing is returned when stat fails, as for a missing file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

// Why the relay can't write at `path`, said plainly, before SQLite says
// "disk I/O error": a read-only file or folder (WAL mode makes its log
// beside the file).
base::Result<void> check_writable(const std::filesystem::path& path) {
  // A bare file name such as "codes.db" has no parent path; its folder is the working directory.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto refused = [](const std::filesystem::path& p, const char* what, int err) {
    const char* why = err == EROFS ? "is on a read-only filesystem" : "is read-only to the relay's user";
    return base::fail("the {} {} {} ({}): the relay writes its directory and its log there", what, p.string(), why,
                      std::system_category().message(err));
  };
  // Making a file in a folder takes both write and search permission on it. Other errors pass: a
  // missing file is normal on a first start, and make_private reports what else keeps it from
  // being opened.
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return refused(folder, "folder", errno);
  }
  if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return refused(path, "file", errno);
  }
  return {};
}

// The file and its log private to the relay's user: they map hosts'
// networks to their codes. A new file is made so; SQLite gives the log
// the file's mode. An older, wider file is narrowed.
base::Result<void> make_private(const std::filesystem::path& path) {
  bool made = true;
  // O_EXCL tells a file made here from one found, and the mode given at creation means that a new
  // file is at no moment readable by others.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    return std::unexpected(base::Error::last_os("open").context(fmt::format("can't open {}", path.string())));
  }
  struct stat st {};
  // Works on the open descriptor, so the file checked is the file changed. Mode 0644 & 077 leaves
  // 044 and is cut to 0600; 0600 & 077 is 0 and stays untouched.
  const bool narrowed = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  const auto size = st.st_size;
  ::close(fd);
  if (!narrowed) return base::fail("can't make {} private to the relay's user", path.string());
  // A missing log is the usual case after an orderly close, so ENOENT is no failure.
  if (::chmod(log_of(path).c_str(), 0600) != 0 && errno != ENOENT) {
    return base::fail("can't make {} private to the relay's user", log_of(path).string());
  }
  if (size == 0 && !made) {
    QLOG_WARN(kLog, "the relay's directory {} is empty: it starts as a new directory, holding no code", path.string());
  }
  return {};
}

}  // namespace

base::Result<sqlite3*> CodeStore::open_db(const std::filesystem::path& path, const char* vfs) {
  if (!in_memory(path)) {
    QUILLET_TRY(check_writable(path));
    // Must come before SQLite opens the file: it opens and closes a descriptor of its own, and on
    // POSIX closing any descriptor of a file drops the locks the process holds on it.
    QUILLET_TRY(make_private(path));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even when the open fails, for its message, and that handle still
    // has to be closed. It is null only when memory ran out, and closing null does nothing.
    const std::string text = db ? sqlite_text(db) : "out of memory";
    sqlite3_close(db);
    return base::fail("can't open {}: {}", path.string(), text);
  }
  // One relay alone on the file, holding its lock from the first read on.
  // Each change is a transaction in the write-ahead log: a crash mid-write
  // leaves the last one committed. A crash of the process loses none; one
  // of the machine may lose the last few, never the file. The log is
  // checkpointed every 256 pages and cut back to 1 MiB, not left at the
  // 4 MB a default checkpoint reaches: a small disk holds it.
  auto opened = exec(db,
                     "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     " PRAGMA wal_autocheckpoint = 256; PRAGMA journal_size_limit = 1048576;"
                     " BEGIN EXCLUSIVE; COMMIT");
  // Runs only once the exclusive lock is held, so no second relay can come between finding the
  // file empty and making the table.
  if (opened) opened = make_or_check(db);
  if (!opened) {
    sqlite3_close(db);
    return base::fail(std::move(opened).error().context(fmt::format("can't use {}", path.string())));
  }
  return db;
}

base::Result<std::unique_ptr<CodeStore>> CodeStore::open(const std::filesystem::path& path, base::Clock& clock,
                                                         const char* vfs) {
  sqlite3* db = QUILLET_TRY(open_db(path, vfs));
  std::unique_ptr<CodeStore> store(new CodeStore(db, clock, path, vfs));
  // The store owns the connection by now, so on this early return its destructor closes it.
  if (auto prepared = store->prepare(); !prepared) {
    return base::fail(std::move(prepared).error().context(fmt::format("can't use {}", path.string())));
  }
  store->remember_file();
  return store;
}

// The statements belong to one connection: upkeep() calls this again after opening a new one. When
// the second prepare fails, the first statement stays set, and close_db() frees it.
base::Result<void> CodeStore::prepare() {
  // The code is the primary key, so a repeated report replaces its row. Writing the same change
  // twice is harmless, which retries and the rewriting of a lost file rely on.
  const char* upsert =
      "INSERT OR REPLACE INTO codes(code, secret_hash, network, past_bound, persistent, hold_end)"
      " VALUES(?, ?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v3(db_, upsert, -1, SQLITE_PREPARE_PERSISTENT, &upsert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, "DELETE FROM codes WHERE code = ?", -1, SQLITE_PREPARE_PERSISTENT, &erase_, nullptr) !=
          SQLITE_OK) {
    return base::fail("{}", sqlite_text(db_));
  }
  return {};
}

// Statements go first: sqlite3_close refuses to close a connection that still has any. The
// pointers are cleared so that the destructor may call this again after upkeep() has closed a lost
// file.
void CodeStore::close_db() {
  sqlite3_finalize(upsert_);
  sqlite3_finalize(erase_);
  upsert_ = erase_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

CodeStore::~CodeStore() {
  if (in_batch_) commit();
  close_db();
}

base::Result<std::vector<HeldCode>> CodeStore::load() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT code, secret_hash, network, past_bound, persistent, hold_end FROM codes", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return base::fail("can't read the codes: {}", sqlite_text(db_));
  }
  // Both clocks are read once, before the loop, so that every row is converted by the same pair.
  const base::TimePoint now = clock_.now();
  const std::int64_t wall_now = wall_ms(clock_.system_now());
  std::vector<HeldCode> codes;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    HeldCode c;
    const std::int64_t code = sqlite3_column_int64(stmt, 0);
    const int past_bound = sqlite3_column_int(stmt, 3);
    const void* hash = sqlite3_column_blob(stmt, 1);
    const int hash_size = sqlite3_column_bytes(stmt, 1);
    const auto* network = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 2));
    const int network_size = sqlite3_column_bytes(stmt, 2);
    const bool timed = sqlite3_column_type(stmt, 5) != SQLITE_NULL;
    // These checks guard the copies and the array index below: a short blob would be read past its
    // end. One bad row fails the whole load, so the relay never starts with part of its codes.
    if (code < Directory::kFirstCode || code > Directory::kLastCode || hash_size != 32 ||
        (network_size != 4 && network_size != 16) || past_bound < 0 ||
        past_bound > static_cast<int>(std::size(kPastBound)) ||
        (timed && sqlite3_column_type(stmt, 5) != SQLITE_INTEGER)) {
      sqlite3_finalize(stmt);
      return base::fail("the record of code {} is damaged", code);
    }
    c.code = static_cast<std::uint32_t>(code);
    std::memcpy(c.secret_hash.data(), hash, c.secret_hash.size());
    if (network_size == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), network, bytes.size());
      c.network = boost::asio::ip::address_v4(bytes);
    } else {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), network, bytes.size());
      c.network = boost::asio::ip::address_v6(bytes);
    }
    c.past_bound = past_bound == 0 ? nullptr : kPastBound[past_bound - 1];
    c.persistent = sqlite3_column_int(stmt, 4) != 0;
    // Carries over the time left, not the date. With the wall clock at 1,000,000 ms, a stored
    // 1,060,000 becomes now + 60 s, and a stored 940,000 becomes now - 60 s, a hold already past.
    if (timed) c.hold_end = now + std::chrono::milliseconds(sqlite3_column_int64(stmt, 5) - wall_now);
    codes.push_back(c);
  }
  if (rc != SQLITE_DONE) {
    const std::string text = sqlite_text(db_);
    sqlite3_finalize(stmt);
    return base::fail("can't read the codes: {}", text);
  }
  sqlite3_finalize(stmt);
  return codes;
}

base::Result<void> CodeStore::restore(Directory& directory) {
  const auto codes = QUILLET_TRY(load());
  const base::TimePoint now = clock_.now();
  const base::SystemTime wall = clock_.system_now();
  std::size_t online = 0, past = 0;
  for (const auto& c : codes) {
    if (!c.hold_end) {
      ++online;
    } else if (*c.hold_end < now) {
      ++past;
    }
  }
  // The batch is opened before the directory gets its sink, so that all it reports while restoring
  // lands in one transaction.
  begin();
  directory.set_sink(this);
  directory.restore(codes, now);
  commit();
  // commit() returns nothing; a failed write shows as changes left waiting. While running that is
  // put up with, but at the start it is an error.
  if (!writable()) return base::fail("can't write the codes restored: {}", sqlite_text(db_));
  // Hold ends on disk are on the wall clock, which may be wrong at start:
  // the restored ones move with it until it has been seen to run.
  offset_at_load_ = std::chrono::duration_cast<base::Duration>(wall.time_since_epoch()) - now.time_since_epoch();
  last_steady_ = steady_since_ = now;
  last_wall_ = wall;
  // Only codes with a stored end depend on the wall clock. Of 5 codes with 5 online nothing is
  // left to settle; with 3 online, 2 are, and settle_clock() goes to work.
  settled_ = codes.size() == online;
  QLOG_INFO(kLog,
            "the relay's directory {}: restored {} codes ({} of hosts online as it stopped, held from now on); {} "
            "past their hold by this clock, held until it has run {} minutes",
            path_.string(), codes.size(), online, past,
            std::chrono::duration_cast<std::chrono::minutes>(kClockSettle).count());
  return {};
}

void CodeStore::begin() { in_batch_ = true; }

void CodeStore::commit() {
  if (!in_batch_) return;
  in_batch_ = false;
  Changes changes;
  changes.swap(pending_);
  if (changes.empty() || stopped_) return;
  // While older changes wait, newer ones must queue behind them. Were code 7 waiting as held and
  // then erased directly, the next retry would put it back. Queued, the erasure replaces the older
  // entry. A lost file also ends up here, having no connection.
  if (!writable()) {
    for (auto& [code, c] : changes) wait(code, std::move(c));
    return;
  }
  if (!write_all(changes)) {
    for (auto& [code, c] : changes) wait(code, std::move(c));
  }
}

// retry() passes unwritten_ itself, so nothing called from here may queue a change: wait() would
// alter the map being walked.
bool CodeStore::write_all(const Changes& changes) {
  if (auto r = exec(db_, "BEGIN"); !r) {
    failed("begin a transaction");
    return false;
  }
  bool ok = true;
  for (const auto& [code, c] : changes) {
    ok = c ? write(*c) : erase(code);
    if (!ok) break;
  }
  if (ok && !exec(db_, "COMMIT")) {
    failed("commit");
    ok = false;
  }
  // On some errors, a full disk among them, SQLite may roll back by itself. Autocommit is then on
  // again, and a second ROLLBACK would only fail.
  if (!ok && !sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
  return ok;
}

void CodeStore::wait(std::uint32_t code, std::optional<HeldCode> change) {
  // Only the first change to wait logs and starts the delay. Later ones join without resetting it,
  // so a busy relay can't keep pushing the next try away.
  if (unwritten_.empty()) {
    QLOG_ERROR(kLog,
               "the relay's directory {} can't be written: hosts are told their codes aren't kept past their "
               "connections until it can, and its changes wait in memory",
               path_.string());
    retry_wait_ = std::chrono::seconds(1);
    next_retry_ = clock_.now() + retry_wait_;
  }
  unwritten_[code] = std::move(change);
}

void CodeStore::held(const HeldCode& code) {
  if (stopped_) return;
  // Nothing touches the file inside a batch. A code held and then forgotten before the commit
  // leaves just the erasure.
  if (in_batch_) {
    pending_[code.code] = code;
  } else if (!writable() || !write(code)) {
    wait(code.code, code);
  }
}

void CodeStore::forgotten(std::uint32_t code) {
  if (stopped_) return;
  if (in_batch_) {
    pending_[code] = std::nullopt;
  } else if (!writable() || !erase(code)) {
    wait(code, std::nullopt);
  }
}

void CodeStore::retry() {
  if (unwritten_.empty() || lost_ || clock_.now() < next_retry_) return;
  if (write_all(unwritten_)) {
    QLOG_WARN(kLog, "the relay's directory {} takes writes again: {} changes that waited are written", path_.string(),
              unwritten_.size());
    unwritten_.clear();
    return;
  }
  // A disk that stays full: tried at most every 30 s.
  retry_wait_ = std::min<base::Duration>(retry_wait_ * 2, std::chrono::seconds(30));
  next_retry_ = clock_.now() + retry_wait_;
}

void CodeStore::remember_file() {
  if (in_memory(path_)) return;
  file_id_ = file_id(path_);
  log_id_ = file_id(log_of(path_));
}

bool CodeStore::file_in_place() {
  if (in_memory(path_) || !db_) return true;
  if (file_id(path_) != file_id_) return false;
  const auto log = file_id(log_of(path_));
  // Until a log has been seen, a missing one is no loss: both sides are empty and compare equal.
  // Once its identity is known, a missing or different log counts as gone.
  if (!log_id_) log_id_ = log;  // made at the first write
  return log == log_id_;
}

void CodeStore::upkeep(Directory& directory) {
  if (stopped_) return;
  if (!lost_ && !file_in_place()) {
    QLOG_ERROR(kLog,
               "the relay's directory {} or its log was removed while the relay ran: it is made again with every "
               "code the relay holds",
               path_.string());
    lost_ = true;
    // The old connection has to go before the path is opened again. From here until the file is
    // remade db_ is null, and lost_ keeps every write away from it.
    close_db();
  }
  if (lost_) {
    auto db = open_db(path_, vfs_);
    // lost_ stays set on this return and the next, so the following upkeep() tries again and
    // writable() says no until then.
    if (!db) {
      failed("be made again");
      return;
    }
    db_ = *db;
    if (!prepare()) {
      close_db();
      return;
    }
    remember_file();
    // Both this and the clearing of unwritten_ must precede the commit: it asks writable(), and
    // would otherwise queue the reported codes instead of writing them.
    lost_ = false;
    unwritten_.clear();  // all of it is written below
    begin();
    directory.report_all();
    commit();
  }
  retry();
  settle_clock(directory);
}

void CodeStore::settle_clock(Directory& directory) {
  if (settled_) return;
  const base::TimePoint now = clock_.now();
  const base::SystemTime wall = clock_.system_now();
  // Measured since the last call, not since the start, so slow drift between the clocks adds up to
  // no jump. Both times are stored before the test, so one jump is counted once.
  const auto ran = now - last_steady_;
  const auto wall_ran = std::chrono::duration_cast<base::Duration>(wall - last_wall_);
  last_steady_ = now;
  last_wall_ = wall;
  // The differences are signed, so both directions are tested. If the steady clock ran 1 s and the
  // wall clock 3,601 s, the gap of 3,600 s is over the 2 s allowed, and the waiting starts again
  // from now.
  if (wall_ran - ran > kClockJump || ran - wall_ran > kClockJump) {
    QLOG_WARN(kLog, "the wall clock jumped by {} s: the restored codes are held until it has run {} minutes",
              std::chrono::duration_cast<std::chrono::seconds>(wall_ran - ran).count(),
              std::chrono::duration_cast<std::chrono::minutes>(kClockSettle).count());
    steady_since_ = now;
    return;
  }
  if (now - steady_since_ < kClockSettle) return;
  settled_ = true;
  const auto offset = std::chrono::duration_cast<base::Duration>(wall.time_since_epoch()) - now.time_since_epoch();
  begin();
  // The shift that moves a steady end computed at load to where today's wall clock puts it. If the
  // wall clock has since been set forward by 3,600 s, wall less steady grew by as much and the
  // shift is -3,600 s: those holds end an hour sooner.
  const std::size_t gone = directory.settle(offset_at_load_ - offset, now);
  commit();
  QLOG_INFO(kLog, "the wall clock has run steadily for {} minutes: {} restored codes past their hold are let go",
            std::chrono::duration_cast<std::chrono::minutes>(kClockSettle).count(), gone);
}

void CodeStore::stop_writing() {
  if (stopped_) return;
  if (in_batch_) commit();
  // The zero time lies in the past, so the last try isn't put off by the backoff.
  next_retry_ = {};
  retry();
  if (!unwritten_.empty()) {
    QLOG_ERROR(kLog, "the relay's directory {} stops with {} changes it couldn't write", path_.string(),
               unwritten_.size());
  }
  // Set last, since commit() throws its changes away once this is true.
  stopped_ = true;
}

// Each call binds all six parameters anew, as a reset keeps the old bindings. SQLITE_STATIC makes
// SQLite read the caller's bytes in place; they need to last only through the step below.
bool CodeStore::write(const HeldCode& code) {
  sqlite3_reset(upsert_);
  std::array<std::uint8_t, 16> network{};
  std::size_t network_size = 16;
  if (code.network.is_v4()) {
    const auto bytes = code.network.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.begin());
    // 4 for an IPv4 network, so that only the filled part of the array is stored. load() tells the
    // two families apart by this length alone.
    network_size = bytes.size();
  } else {
    network = code.network.to_v6().to_bytes();
  }
  sqlite3_bind_int64(upsert_, 1, code.code);
  sqlite3_bind_blob(upsert_, 2, code.secret_hash.data(), static_cast<int>(code.secret_hash.size()), SQLITE_STATIC);
  sqlite3_bind_blob(upsert_, 3, network.data(), static_cast<int>(network_size), SQLITE_STATIC);
  sqlite3_bind_int(upsert_, 4, past_bound_number(code.past_bound));
  sqlite3_bind_int(upsert_, 5, code.persistent ? 1 : 0);
  if (code.hold_end) {
    // The reverse of the conversion in load(): the time left on the steady clock is added to the
    // wall clock. A hold with 90 s to go at 12:00:00 is stored as 12:01:30.
    const auto wall = clock_.system_now() + std::chrono::duration_cast<base::SystemTime::duration>(
                                                *code.hold_end - clock_.now());
    sqlite3_bind_int64(upsert_, 6, wall_ms(wall));
  } else {
    sqlite3_bind_null(upsert_, 6);
  }
  // Outside a transaction this step commits by itself, so success here means the row is in the
  // log.
  const bool ok = sqlite3_step(upsert_) == SQLITE_DONE;
  if (!ok) failed("write a code");
  sqlite3_reset(upsert_);
  return ok;
}

// Deleting a code that has no row also ends in SQLITE_DONE, so forgetting one that was never
// written succeeds.
bool CodeStore::erase(std::uint32_t code) {
  sqlite3_reset(erase_);
  sqlite3_bind_int64(erase_, 1, code);
  const bool ok = sqlite3_step(erase_) == SQLITE_DONE;
  if (!ok) failed("forget a code");
  sqlite3_reset(erase_);
  return ok;
}

void CodeStore::failed(const char* what) {
  ++failed_writes_;
  // A disk that stays full would write a line per change: one at each
  // power of two.
  if (std::has_single_bit(failed_writes_)) {
    QLOG_ERROR(kLog, "the relay's directory {} can't {} ({} failed writes so far): {}", path_.string(), what,
               failed_writes_, db_ ? sqlite_text(db_) : "it isn't open");
  }
}

}  // namespace quillet::tools::relay
