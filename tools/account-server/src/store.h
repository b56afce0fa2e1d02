// The server's SQLite database: one file in the data directory, reached only
// through prepared statements with bound parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ovra_account_server {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;

  void bind(int i, std::int64_t v);
  void bind(int i, std::string_view v);
  void bind(int i, std::span<const std::uint8_t> v);
  void bind_null(int i);

  // One step: true while a row is available.
  bool step();
  // Steps to the end (for statements that return no rows).
  void run();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  std::string text(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class Db {
 public:
  // Opens or creates the database file and its tables; throws DbError.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql);
  Stmt prepare(std::string_view sql);

  // prepare, then bind the arguments to ?1, ?2, ...
  template <class... A>
  Stmt q(std::string_view sql, const A&... args) {
    Stmt s = prepare(sql);
    int i = 1;
    (bind_one(s, i++, args), ...);
    return s;
  }
  // Runs a statement that returns no rows.
  template <class... A>
  void run(std::string_view sql, const A&... args) {
    q(sql, args...).run();
  }
  // Rows changed by the last statement.
  std::int64_t changes() const;

 private:
  template <class T>
  static void bind_one(Stmt& s, int i, const T& v) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      s.bind_null(i);
    } else if constexpr (std::is_integral_v<T>) {
      s.bind(i, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      s.bind(i, std::string_view(v));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
      s.bind(i, std::span<const std::uint8_t>(v));
    } else {
      // std::optional of one of the above
      if (v) {
        bind_one(s, i, *v);
      } else {
        s.bind_null(i);
      }
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace ovra_account_server
