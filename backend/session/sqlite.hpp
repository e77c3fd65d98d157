// A thin RAII layer over the SQLite C API for the session index: a connection, prepared statements
// with bound values, and transactions. SQLite failures become SessionIndexError naming the action.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/session/session_index.hpp"

namespace qv::sqlite {

class Statement;

class Connection {
public:
    // Opens (creating) the database file with a busy time-out. Throws SessionIndexError.
    explicit Connection(const std::filesystem::path& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs statements that take no values (schema, BEGIN, COMMIT). Throws SessionIndexError.
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    sqlite3* handle() const noexcept { return db_; }

    // Throws SessionIndexError with the connection's last message, naming `action`.
    [[noreturn]] void fail(std::string_view action) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds by 1-based position.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_nullable(int index, const std::optional<std::string>& text);  // nothing binds NULL

    // Advances; true while a row is available. Throws SessionIndexError.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t integer(int column) const;

private:
    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    void commit();

private:
    Connection& conn_;
    bool done_ = false;
};

}  // namespace qv::sqlite
