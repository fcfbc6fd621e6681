#include "tools/relay/code_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <sqlite3.h>

#include "quillet/base/log.hpp"

namespace quillet::tools::relay {
namespace {

const base::log::Target kLog{"quillet_relay"};

// Marks the file as a relay's directory, and the layout of its table.
constexpr int kApplicationId = 0x51524c44;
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
  if (id == 0 && version == 0 && tables == 0) {
    QUILLET_TRY(exec(db, "BEGIN"));
    QUILLET_TRY(exec(db, kSchema));
    QUILLET_TRY(exec(db, fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {}", kApplicationId,
                                     kVersion)
                             .c_str()));
    return exec(db, "COMMIT");
  }
  if (id != kApplicationId) return base::fail("it is no relay's directory");
  if (version != kVersion) return base::fail("its layout is version {}, this relay reads {}", version, kVersion);
  const auto check = QUILLET_TRY(quick_check(db));
  if (check != "ok") return base::fail("it is damaged: {}", check);
  return {};
}

std::int64_t wall_ms(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<std::unique_ptr<CodeStore>> CodeStore::open(const std::filesystem::path& path, base::Clock& clock) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<CodeStore> store(new CodeStore(db, clock));
  if (rc != SQLITE_OK) return base::fail("can't open {}: {}", path.string(), db ? sqlite_text(db) : "out of memory");
  // One relay alone on the file, holding its lock from the first read on.
  // Each change is a transaction in the write-ahead log: a crash mid-write
  // leaves the last one committed. A crash of the process loses none; one
  // of the machine may lose the last few, never the file.
  auto opened = exec(db,
                     "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     " BEGIN EXCLUSIVE; COMMIT");
  if (opened) opened = make_or_check(db);
  if (opened) opened = store->prepare();
  if (!opened) return base::fail(std::move(opened).error().context(fmt::format("can't use {}", path.string())));
  return store;
}

base::Result<void> CodeStore::prepare() {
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

CodeStore::~CodeStore() {
  if (in_batch_) commit();
  sqlite3_finalize(upsert_);
  sqlite3_finalize(erase_);
  sqlite3_close(db_);
}

base::Result<std::vector<HeldCode>> CodeStore::load() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT code, secret_hash, network, past_bound, persistent, hold_end FROM codes", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return base::fail("can't read the codes: {}", sqlite_text(db_));
  }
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
  const std::uint64_t failed_before = failed_writes_;
  begin();
  directory.set_sink(this);
  directory.restore(codes, clock_.now());
  commit();
  if (failed_writes_ != failed_before) return base::fail("can't write the codes restored: {}", sqlite_text(db_));
  return {};
}

void CodeStore::begin() { in_batch_ = true; }

void CodeStore::commit() {
  if (!in_batch_) return;
  in_batch_ = false;
  if (pending_.empty()) return;
  if (auto r = exec(db_, "BEGIN"); !r) {
    failed("begin a transaction");
  } else {
    for (const auto& [code, c] : pending_) {
      if (c) {
        write(*c);
      } else {
        erase(code);
      }
    }
    if (auto done = exec(db_, "COMMIT"); !done) {
      failed("commit");
      if (!sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
    }
  }
  pending_.clear();
}

void CodeStore::held(const HeldCode& code) {
  if (in_batch_) {
    pending_[code.code] = code;
  } else {
    write(code);
  }
}

void CodeStore::forgotten(std::uint32_t code) {
  if (in_batch_) {
    pending_[code] = std::nullopt;
  } else {
    erase(code);
  }
}

void CodeStore::write(const HeldCode& code) {
  sqlite3_reset(upsert_);
  std::array<std::uint8_t, 16> network{};
  std::size_t network_size = 16;
  if (code.network.is_v4()) {
    const auto bytes = code.network.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.begin());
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
    const auto wall = clock_.system_now() + std::chrono::duration_cast<base::SystemTime::duration>(
                                                *code.hold_end - clock_.now());
    sqlite3_bind_int64(upsert_, 6, wall_ms(wall));
  } else {
    sqlite3_bind_null(upsert_, 6);
  }
  if (sqlite3_step(upsert_) != SQLITE_DONE) failed("write a code");
  sqlite3_reset(upsert_);
}

void CodeStore::erase(std::uint32_t code) {
  sqlite3_reset(erase_);
  sqlite3_bind_int64(erase_, 1, code);
  if (sqlite3_step(erase_) != SQLITE_DONE) failed("forget a code");
  sqlite3_reset(erase_);
}

void CodeStore::failed(const char* what) {
  ++failed_writes_;
  // A disk that stays full would write a line per change: one at each
  // power of two.
  if (std::has_single_bit(failed_writes_)) {
    QLOG_ERROR(kLog, "the relay's directory can't {} ({} failed writes so far): {}", what, failed_writes_,
               sqlite_text(db_));
  }
}

}  // namespace quillet::tools::relay
