// A journal in a temporary folder with a fixed clock, and helpers to write rows straight into it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::journal::testing {

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder,
// database and clock value.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : db_(connect(folder_ / "kavrel.sqlite3")) {
    context_.db = folder_ / "kavrel.sqlite3";
    // Both callbacks capture this and read the member when called, so a test moves the journal's
    // time by assigning now_, with no need to touch the context again.
    context_.now = [this] { return now_; };
    context_.live_video = [this] { return live_; };
  }

  // The side and time go in as given, with no check here, which lets a test store a word such as
  // HOLD.
  void add_execution(const std::string& id, const std::string& symbol, const std::string& side,
                     double qty, double price, const std::string& at, double fee = 0,
                     const std::string& source = "CSV", const std::string& raw_json = "{}") {
    auto insert = db_.prepare(
        "INSERT INTO executions (id, source, symbol, side, qty, price, executed_at, fee, raw_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bind(1, id);
    insert.bind(2, source);
    insert.bind(3, symbol);
    insert.bind(4, side);
    insert.bind(5, qty);
    insert.bind(6, price);
    insert.bind(7, at);
    insert.bind(8, fee);
    insert.bind(9, raw_json);
    insert.run();
  }

  std::vector<boost::json::object> rows(const std::string& sql) {
    std::vector<boost::json::object> out;
    auto select = db_.prepare(sql);
    while (select.step()) out.push_back(select.row_object());
    return out;
  }

  // Declared before db_ because members are built in this order and destroyed in reverse: the
  // database file needs the folder to exist first, and the connection closes before the folder
  // object goes.
  kavrel::testing::TempFolder folder_;
  JournalContext context_;
  Clock::time_point now_ = Clock::now();
  LiveVideo live_;
  Connection db_;
};

}  // namespace kavrel::journal::testing
