// The journal state through the program: the answer's keys, the period, the trade records with
// their recording settings and snapshots, the signed-out analysis views, the review save and the
// dataset download.
#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "journal/database.h"
#include "market/feature_layer.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using boost::json::object;

// One row for add_trades. The constructor's defaults let a test leave out the direction and the
// recording; an empty video_id is stored as NULL, not as an empty text.
struct Trade {
  Trade(std::string id, std::string symbol, std::string entry_at, std::string exit_at, double net_pnl,
        std::string direction = "LONG", std::string video_id = "")
      : id(std::move(id)), symbol(std::move(symbol)), entry_at(std::move(entry_at)),
        exit_at(std::move(exit_at)), net_pnl(net_pnl), direction(std::move(direction)),
        video_id(std::move(video_id)) {}
  std::string id;
  std::string symbol;
  std::string entry_at;
  std::string exit_at;
  double net_pnl;
  std::string direction;
  std::string video_id;
};

// Compared as a list with keys_of, so the order counts as well as the names. A key added to the
// answer has to be added here at the same position.
const std::vector<std::string> kAnswerKeys = {
    "trades",      "period",       "storage", "summary",        "performance",  "instruments",
    "analytics",   "training",     "latest_model", "monitors",  "recording",    "watchlist",
    "moex_watchlist", "coach",     "consilium", "cscalp_risk",  "cscalp_auto", "journal_damage"};

// The keys of one entry of "trades", again in the order of the answer. Trades without a recording,
// a review or a snapshot must carry them too, with an empty or default value.
const std::vector<std::string> kRecordKeys = {
    "id",        "symbol",          "direction",      "qty",          "entry_price",      "exit_price",
    "entry_at",  "exit_at",         "gross_pnl",      "fee",          "net_pnl",          "source",
    "video_id",  "video_entry_sec", "video_exit_sec", "created_at",   "review",           "venue",
    "asset_class", "currency",      "profile",        "holding_seconds", "entry_hour",    "rapid_after_loss",
    "layers",    "context_after_sec", "monitor_layout", "snapshots",  "session",          "broker_pnl",
    "pnl_money", "money_currency",  "moex_futures",   "point_value"};

// Boost.JSON keeps an object's keys in the order of insertion, so for a parsed answer this is the
// order in which the program wrote them.
std::vector<std::string> keys_of(const object& value) {
  std::vector<std::string> keys;
  for (const auto& field : value) keys.emplace_back(field.key());
  return keys;
}

// Fixture that reaches the journal from both sides: tests put rows into the SQLite file directly,
// then read through the HTTP API, or send through the API and read the file. What the program
// answers is thus checked against what is stored, without using one to confirm itself.
class ProgramState : public ProgramTest {
 protected:
  // Must name the same file the program opens by default, or the rows put in by the tests would
  // not show up in its answers.
  fs::path db_path() { return workspace().default_data_dir() / "kavrel.sqlite3"; }

  // Opens (and creates) the workspace's journal; the program may run meanwhile.
  journal::Connection journal() {
    // Tests put in their rows before the program has run, when the data folder may not exist yet.
    // With the folder already there the call does nothing.
    fs::create_directories(db_path().parent_path());
    return journal::connect(db_path());
  }

  // Fills in what the tests do not vary: quantity 1, prices 100 and 101, fee 0. ?4 serves both
  // entry_at and created_at, and ?6 both gross_pnl and net_pnl, which agrees with the zero fee.
  // The result is independent of the prices, so a test may give a profit or a loss as it likes.
  void add_trades(const std::vector<Trade>& trades) {
    auto db = journal();
    auto insert = db.prepare(
        "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, exit_at, "
        "gross_pnl, fee, net_pnl, source, video_id, video_entry_sec, video_exit_sec, created_at) "
        "VALUES (?1, ?2, ?3, 1, 100, 101, ?4, ?5, ?6, 0, ?6, 'CSV', ?7, NULL, NULL, ?4)");
    for (const Trade& trade : trades) {
      // One prepared statement serves the whole list. SQLite refuses new values on a statement
      // that has been stepped until it is reset; on the first round the reset changes nothing.
      insert.reset();
      insert.bind(1, trade.id);
      insert.bind(2, trade.symbol);
      insert.bind(3, trade.direction);
      insert.bind(4, trade.entry_at);
      insert.bind(5, trade.exit_at);
      insert.bind(6, trade.net_pnl);
      if (trade.video_id.empty()) {
        insert.bind(7, nullptr);
      } else {
        insert.bind(7, trade.video_id);
      }
      insert.run();
    }
  }

  // The connection is a temporary that ends with this statement, so no handle stays open while the
  // program starts.
  void execute(const std::string& sql) { journal().execute(sql); }

  // Checks the status and the cache header on each use, so the tests need not repeat it. EXPECT is
  // used because GoogleTest's ASSERT macros cannot leave a function that returns a value; after a
  // failed status the parse below may still throw, which also fails the test.
  object get_state(Program& program, const std::string& query = "") {
    const auto answer = request(port(), "GET", "/api/state" + query, {session_cookie(program.token())});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    return boost::json::parse(answer.body).as_object();
  }

  // Keeps the order of the answer, so a comparison with a list of ids checks the sorting too.
  std::vector<std::string> trade_ids(const object& state) {
    std::vector<std::string> ids;
    for (const auto& trade : state.at("trades").as_array()) ids.emplace_back(trade.at("id").as_string());
    return ids;
  }

  // Hands back the answer unchecked, since the tests send reviews that must be refused as well as
  // ones that must be saved.
  HttpResponse put_review(Program& program, const std::string& id, const std::string& body) {
    return request(port(), "PUT", "/api/reviews/" + id, {session_cookie(program.token())}, body);
  }

  // Reads through a connection of its own, so it sees what the program has committed. The rows are
  // copied into objects keyed by column name, with NULL as JSON null, and outlive the connection.
  std::vector<object> rows(const std::string& sql) {
    auto db = journal();
    auto select = db.prepare(sql);
    std::vector<object> out;
    while (select.step()) out.push_back(select.row_object());
    return out;
  }
};

// No rows are put in first, so the program starts on a journal it has to create itself. The lists
// must be present and empty, not left out, and latest_model is null.
TEST_F(ProgramState, EmptyJournalAnswersEveryKeyWithItsEmptyForm) {
  Program& program = start_healthy();
  const object state = get_state(program);
  EXPECT_EQ(keys_of(state), kAnswerKeys);
  EXPECT_TRUE(state.at("trades").as_array().empty());
  EXPECT_EQ(state.at("period"), "all");
  EXPECT_EQ(keys_of(state.at("storage").as_object()),
            (std::vector<std::string>{"path", "provider", "bytes", "server_available", "migration"}));
  EXPECT_EQ(state.at("storage").at("provider"), "local");
  EXPECT_GT(state.at("storage").at("bytes").to_number<double>(), 0);  // the journal file itself
  // Boost.JSON tells integers from doubles when it compares: 0 does not equal 0.0. Here pnl and
  // win_rate must therefore come as integers, while the sums by currency must come as 0.0. The
  // order of the keys does not matter in this comparison.
  EXPECT_EQ(state.at("summary"), boost::json::parse(R"({"count": 0, "pnl": 0, "win_rate": 0,
                                     "with_video": 0, "moex": 0, "crypto": 0,
                                     "pnl_by_currency": {"RUB": 0.0, "USDT": 0.0}, "points_only": 0})"));
  EXPECT_TRUE(state.at("performance").at("groups").as_array().empty());
  EXPECT_TRUE(state.at("instruments").as_array().empty());
  for (const char* list : {"daily", "sessions", "hours", "directions", "setups"}) {
    EXPECT_TRUE(state.at("analytics").at(list).as_array().empty()) << list;
  }
  EXPECT_TRUE(state.at("latest_model").is_null());
  EXPECT_TRUE(state.at("monitors").as_array().empty());  // no display in the tests
  const object& recording = state.at("recording").as_object();
  // Order matters here too, as keys_of gives a list. The record is complete even though nothing is
  // being recorded.
  EXPECT_EQ(keys_of(recording), (std::vector<std::string>{"active", "video_id", "started_at", "monitors",
                                                          "monitor_layout", "elapsed", "disk", "market",
                                                          "fell_behind"}));
  EXPECT_EQ(recording.at("active"), false);
  EXPECT_GT(recording.at("disk").at("free_bytes").to_number<double>(), 0);
  EXPECT_EQ(recording.at("market").at("events"), 0);
  EXPECT_TRUE(state.at("watchlist").as_array().empty());
  EXPECT_TRUE(state.at("moex_watchlist").as_array().empty());
  EXPECT_EQ(state.at("cscalp_auto").as_object().size(), 2u);

  // Signed out: each analysis view holds its fallback and names the reason.
  EXPECT_EQ(state.at("training").at("message"), "Готовность рассчитывается закрытым сервером");
  EXPECT_EQ(state.at("training").at("ready"), false);
  EXPECT_EQ(state.at("coach").at("readiness"), "Сервер недоступен");
  EXPECT_EQ(state.at("coach").at("insights").at(0).at("text"), "Войдите в аккаунт Kavrel");
  EXPECT_EQ(state.at("consilium").at("verdict"), "Войдите в аккаунт Kavrel");
  EXPECT_EQ(state.at("consilium").at("mode"), "server_blackbox_unavailable");

  // The status route answers the same record.
  const auto status = request(port(), "GET", "/api/recording/status", {session_cookie(program.token())});
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(boost::json::parse(status.body).at("active"), false);
}

// Periods are counted back from the latest entry in the journal, not from today; these 2024 trades
// would otherwise drop out of the week. The latest is t4 on 10 March at 10:00:00, so the week
// begins on 3 March at 10:00:00. t2 stands exactly on that limit and is kept, while t3, a day and
// a second earlier, is dropped.
TEST_F(ProgramState, PeriodKeepsTheTradesBeforeTheLatestEntryAndSummarisesThem) {
  add_trades({{"t1", "SBER", "2024-03-01T10:00:00", "2024-03-01T10:05:00", 10},
              {"t2", "SBER", "2024-03-03T10:00:00", "2024-03-03T10:05:00", -5},
              {"t3", "SBER", "2024-03-02T09:59:59", "2024-03-02T10:05:00", 1},
              {"t4", "BTCUSDT", "2024-03-10T10:00:00", "2024-03-10T10:05:00", 20}});
  // The profiles give each symbol its venue and currency, which the summary below needs to split
  // the results into moex and crypto, RUB and USDT.
  execute(
      "INSERT INTO instrument_profiles (symbol, venue, asset_class, currency, updated_at) VALUES "
      "('SBER', 'MOEX', 'moex_shares', 'RUB', '2024-03-01T00:00:00'), "
      "('BTCUSDT', 'CRYPTO', 'crypto_futures', 'USDT', '2024-03-01T00:00:00')");
  Program& program = start_healthy();

  struct Case {
    std::string query;
    std::string period;
    std::vector<std::string> ids;
  };
  // The ids are expected newest entry first, which differs from the order they were put in. A
  // period without a value falls back to "all", and of two period parameters the first one counts.
  const std::vector<Case> cases = {
      {"", "all", {"t4", "t2", "t3", "t1"}},
      {"?period=", "all", {"t4", "t2", "t3", "t1"}},
      {"?period=week", "week", {"t4", "t2"}},
      {"?period=day&period=all", "day", {"t4"}},
      {"?period=year", "year", {"t4", "t2", "t3", "t1"}},
  };
  for (const Case& c : cases) {
    const object state = get_state(program, c.query);
    EXPECT_EQ(state.at("period").as_string(), c.period) << c.query;
    EXPECT_EQ(trade_ids(state), c.ids) << c.query;
    EXPECT_EQ(state.at("summary").at("count"), static_cast<std::int64_t>(c.ids.size())) << c.query;
  }
  const object week = get_state(program, "?period=week");
  // Worked from the two trades left in the week: 20 for t4 and -5 for t2 make 15.0, and one winner
  // out of two makes 50.0. Unlike in the empty journal, pnl and win_rate are doubles here.
  EXPECT_EQ(week.at("summary"), boost::json::parse(R"({"count": 2, "pnl": 15.0, "win_rate": 50.0,
                                     "with_video": 0, "moex": 1, "crypto": 1,
                                     "pnl_by_currency": {"RUB": -5.0, "USDT": 20.0}, "points_only": 0})"));
  // The week holds one instrument in RUB and one in USDT, and the answer has to say that their
  // results cannot be compared directly.
  EXPECT_EQ(week.at("performance").at("directly_comparable"), false);
}

// Three trades for three cases: t1 has a recording with valid settings, t2 one whose layout JSON
// is cut off, and t3 has no recording. The answer lists the newest entry first, so t1 is at index
// 2 and t3 at index 0.
TEST_F(ProgramState, TradeRecordsCarryTheirRecordingSettingsSnapshotsAndSession) {
  add_trades({{"t1", "SBER", "2024-03-05T10:00:00", "2024-03-05T10:01:30", 5, "LONG", "v1"},
              {"t2", "SBER", "2024-03-05T11:00:00", "2024-03-05T11:00:10", 1, "SHORT", "v2"},
              {"t3", "SBER", "2024-03-05T12:00:00.250000", "2024-03-05T12:00:01", 1, "LONG", ""}});
  execute(R"(INSERT INTO video_settings (video_id, context_after_sec, monitor_layout_json) VALUES
             ('v1', 90, '[{"id": 0, "name": "Монитор 1", "x": 0, "y": 0}]'),
             ('v2', 30, '[{"id": 0,'))");
  // The exit is put in before the entry, so the expected order, entry first, cannot come from the
  // order of insertion.
  execute(R"(INSERT INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at) VALUES
             ('a2', 't1', 'exit', 95.5, 't1-exit.jpg', '2024-03-05T10:05:00'),
             ('a1', 't1', 'entry', 5.0, 't1-entry.jpg', '2024-03-05T10:05:00'))");
  Program& program = start_healthy();
  const object state = get_state(program);
  const auto& trades = state.at("trades").as_array();
  ASSERT_EQ(trades.size(), 3u);
  for (const auto& trade : trades) EXPECT_EQ(keys_of(trade.as_object()), kRecordKeys);

  const object& t1 = trades.at(2).as_object();
  EXPECT_EQ(t1.at("context_after_sec"), 90);
  EXPECT_EQ(t1.at("monitor_layout").at(0).at("name"), "Монитор 1");
  EXPECT_EQ(t1.at("snapshots"), boost::json::parse(R"([
      {"id": "a1", "kind": "entry", "offset_sec": 5.0, "url": "/snapshot/a1"},
      {"id": "a2", "kind": "exit", "offset_sec": 95.5, "url": "/snapshot/a2"}])"));
  // From 10:00:00 to 10:01:30 is 90 seconds. The literal is a double because the answer must hold
  // a double; an integer 90 would not compare equal.
  EXPECT_EQ(t1.at("holding_seconds"), 90.0);
  EXPECT_EQ(t1.at("entry_hour"), 10);
  // This test stores no instrument profile. The venue is then UNKNOWN, yet the record still
  // carries a profile, with a lot size of 1.
  EXPECT_EQ(t1.at("venue"), "UNKNOWN");
  EXPECT_EQ(t1.at("profile").at("lot_size"), 1);
  EXPECT_EQ(t1.at("session"), "Крипта Европа");
  EXPECT_EQ(t1.at("review"), object());
  EXPECT_EQ(t1.at("layers").at("market_data_available"), false);

  // The unreadable layout costs this trade nothing but its layout: the 30 seconds of context from
  // the same row still apply, and the whole state is still answered.
  const object& t2 = trades.at(1).as_object();  // malformed layout JSON
  EXPECT_EQ(t2.at("context_after_sec"), 30);
  EXPECT_TRUE(t2.at("monitor_layout").as_array().empty());

  const object& t3 = trades.at(0).as_object();  // no recording
  // Without a settings row the context is 60 seconds.
  EXPECT_EQ(t3.at("context_after_sec"), 60);
  EXPECT_TRUE(t3.at("monitor_layout").as_array().empty());
  EXPECT_TRUE(t3.at("snapshots").as_array().empty());
  // The entry carries a fraction and the exit does not: 12:00:01 minus 12:00:00.25 is 0.75.
  // Cutting the times to whole seconds would give 1.
  EXPECT_EQ(t3.at("holding_seconds"), 0.75);
}

// Each trade is judged by the one before it. after30 enters 30 seconds after a loss closed and is
// flagged; after61 enters 61 seconds after one and is not. overlap enters at 10:03:30, before the
// losing trade ends at 10:04:00, so the gap is negative and does not count. The last two follow a
// zero result and a win, by 10 and 20 seconds.
TEST_F(ProgramState, RapidReentryFollowsOnlyALossWithinAMinute) {
  // Pairs of (previous, current): the flag of the current trade.
  add_trades({{"loss", "SBER", "2024-03-05T10:00:00", "2024-03-05T10:01:00", -10},
              {"after30", "SBER", "2024-03-05T10:01:30", "2024-03-05T10:02:00", -1},
              {"after61", "SBER", "2024-03-05T10:03:01", "2024-03-05T10:04:00", -1},
              {"overlap", "SBER", "2024-03-05T10:03:30", "2024-03-05T10:05:00", 0},
              {"after_even", "SBER", "2024-03-05T10:05:10", "2024-03-05T10:06:00", 5},
              {"after_win", "SBER", "2024-03-05T10:06:20", "2024-03-05T10:07:00", 1}});
  Program& program = start_healthy();
  // Collected by id, because the answer runs from the newest trade to the oldest while the cases
  // above read forwards in time.
  std::map<std::string, bool> flags;
  const object state = get_state(program);
  for (const auto& trade : state.at("trades").as_array()) {
    flags[std::string(trade.at("id").as_string())] = trade.at("rapid_after_loss").as_bool();
  }
  EXPECT_EQ(flags, (std::map<std::string, bool>{{"loss", false}, {"after30", true}, {"after61", false},
                                                {"overlap", false}, {"after_even", false},
                                                {"after_win", false}}));
}

// Compares two routes to the same result: the layers the program works out for the whole list, and
// market::feature_layer called here for one trade at a time on the same file. Changing how the
// list is computed must not change a single record.
TEST_F(ProgramState, ManyTradesGetTheMarketContextTheJournalItselfGives) {
  // Enough trades for several workers; three days, trades that begin at the same moment, and a
  // result missing here and there, so that the day so far is worked out in every form.
  std::vector<Trade> trades;
  for (int n = 0; n < 700; ++n) {
    char entry[32];
    char exit[32];
    const int day = 4 + n % 3;
    // Dividing by 3 and then by 2 lets n and n + 3 share a day and an entry. For example, 0 and 3
    // both enter on 4 March at 10:00:00, and 6 is the first to enter at 10:00:07. One of the two
    // numbers is even and the other odd, so the symbols differ.
    const int second = (n / 3) / 2 * 7;  // pairs of trades share their entry
    std::snprintf(entry, sizeof entry, "2024-03-%02dT10:%02d:%02d", day, second / 60 % 60, second % 60);
    std::snprintf(exit, sizeof exit, "2024-03-%02dT11:%02d:%02d", day, second / 60 % 60, second % 60);
    // The results run from -3.25 to 2.75 and are never zero, so each day has both wins and losses.
    trades.emplace_back("t" + std::to_string(n), n % 2 ? "SBER" : "BTCUSDT", entry, exit, (n % 7) - 3.25);
  }
  add_trades(trades);
  // Trade holds a plain double and cannot express a missing result, so the NULLs are set after the
  // insert, before the program starts.
  execute("UPDATE trades SET net_pnl = NULL WHERE id IN ('t10', 't11', 't500')");
  Program& program = start_healthy();
  const object state = get_state(program);
  const auto& records = state.at("trades").as_array();
  ASSERT_EQ(records.size(), trades.size());

  auto db = journal();
  auto select = db.prepare("SELECT * FROM trades WHERE id = ?1");
  // Sorts after each timestamp used here, so the first record passes the check below. The times
  // have a fixed width from year down to second, so comparing them as text compares them in time.
  std::string previous_entry = "9999";
  for (const auto& record : records) {
    const std::string entry_at(record.at("entry_at").as_string());
    // Less or equal, not less, because pairs of trades share an entry.
    EXPECT_LE(entry_at, previous_entry);
    previous_entry = entry_at;
    select.reset();
    select.bind(1, std::string_view(record.at("id").as_string()));
    ASSERT_TRUE(select.step());
    EXPECT_EQ(record.at("layers"), boost::json::value(market::feature_layer(db, select.row_object())))
        << record.at("id");
  }
}

// Follows one review through the API and reads the tables after each step. Text must be stored as
// it came, down to the spaces around the emotion, while a field that does not belong to the save,
// ai_pattern here, is ignored and stays NULL.
TEST_F(ProgramState, ReviewIsStoredAsSentAndFreezesTheTradeSnapshot) {
  add_trades({{"t1", "SBER", "2024-03-05T10:00:00", "2024-03-05T10:01:30", 5}});
  Program& program = start_healthy();

  const auto saved = put_review(program, "t1", R"({"pattern": "пробой", "setup_quality": 7,
      "execution_quality": 2.5, "emotion": " спокойно ", "mistake": "", "notes": "n",
      "tags": "a,b", "ai_pattern": "ignored"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(boost::json::parse(saved.body), boost::json::parse(R"({"ok": true})"));
  auto review = rows("SELECT * FROM reviews WHERE trade_id = 't1'");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0].at("setup_quality"), 7);
  EXPECT_EQ(review[0].at("execution_quality"), 2.5);
  EXPECT_EQ(review[0].at("emotion"), " спокойно ");
  EXPECT_EQ(review[0].at("tags"), "a,b");
  EXPECT_TRUE(review[0].at("ai_pattern").is_null());
  // Read before the state is asked for, so the snapshot must have been written by the save itself
  // and not by a later view.
  auto snapshot = rows("SELECT * FROM feature_snapshots WHERE trade_id = 't1'");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(boost::json::parse(snapshot[0].at("label_json").as_string()).at("pattern"), "пробой");
  EXPECT_EQ(snapshot[0].at("feature_version"), 1);

  // The state shows it, and a second save with only notes clears the other six.
  EXPECT_EQ(get_state(program).at("trades").at(0).at("review").at("pattern"), "пробой");
  // A save replaces the whole review; it does not merge. A client that sends just the changed
  // field loses the others, so it has to send the complete review each time.
  ASSERT_EQ(put_review(program, "t1", R"({"notes": "только заметка"})").status, 200);
  review = rows("SELECT * FROM reviews WHERE trade_id = 't1'");
  for (const char* column : {"pattern", "setup_quality", "execution_quality", "emotion", "mistake", "tags"}) {
    EXPECT_TRUE(review[0].at(column).is_null()) << column;
  }
  EXPECT_EQ(review[0].at("notes"), "только заметка");

  // A review of an id without a trade is stored; no snapshot is written for it.
  ASSERT_EQ(put_review(program, "nobody", R"({"pattern": "x"})").status, 200);
  EXPECT_EQ(rows("SELECT * FROM reviews WHERE trade_id = 'nobody'").size(), 1u);
  EXPECT_TRUE(rows("SELECT * FROM feature_snapshots WHERE trade_id = 'nobody'").empty());

  // A value the journal cannot store is the generic failure, and nothing changes.
  for (const char* body : {R"({"pattern": ["a"]})", R"({"notes": {"a": 1}})", "[1, 2]"}) {
    const auto refused = put_review(program, "t1", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(boost::json::parse(refused.body).at("error"),
              "Операция не выполнена. Подробности сохранены локально.");
  }
  // The first refused body has no notes, so a save that was carried out even partly would have
  // cleared them.
  EXPECT_EQ(rows("SELECT notes FROM reviews WHERE trade_id = 't1'")[0].at("notes"), "только заметка");
  // Text that is not JSON gets a message of its own. The test fixes its beginning and leaves the
  // parser's detail after it free.
  const auto malformed = put_review(program, "t1", "{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(boost::json::parse(malformed.body).at("error").as_string().starts_with("Некорректный JSON: "));
}

// The trades are put in with the later entry first, so a file in order of insertion would begin
// with t1. The file runs from the oldest entry, the opposite of the state answer.
TEST_F(ProgramState, DatasetDownloadStoresEverySnapshot) {
  add_trades({{"t1", "SBER", "2024-03-05T10:00:00", "2024-03-05T10:01:30", 5},
              {"t2", "SBER", "2024-03-05T09:00:00", "2024-03-05T09:00:30", -2}});
  Program& program = start_healthy();
  const auto answer = request(port(), "GET", "/api/dataset.csv", {session_cookie(program.token())});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=kvr-personal-dataset.csv");
  expect_security_headers(answer);
  // The file begins with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. A C++ hex escape takes in each hex digit that follows, so if the first column began
  // with a letter from a to f, the literal would have to be split after the mark.
  ASSERT_TRUE(answer.body.starts_with("\xEF\xBB\xBFtrade_id,venue,asset_class,currency,symbol,"));
  // Header and two rows, oldest entry first, each line ended by CR LF.
  const std::size_t first_line = answer.body.find("\r\n");
  ASSERT_NE(first_line, std::string::npos);
  EXPECT_TRUE(answer.body.substr(first_line + 2).starts_with("t2,"));
  EXPECT_TRUE(answer.body.ends_with("\r\n"));
  // No review was saved in this test, so it is the download that stores a snapshot for each of the
  // two trades.
  EXPECT_EQ(rows("SELECT trade_id FROM feature_snapshots").size(), 2u);
}

}  // namespace
}  // namespace kavrel::e2e
