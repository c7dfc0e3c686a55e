/*
 * Walks the stored fills in symbol and time order and folds them into one running position,
 * writing a row to trades whenever that position closes or flips. Fills on the side of the
 * position move its average price; opposite fills realise profit against that average and leave it
 * unchanged. The Position state carries the sums between fills, and TradeWriter turns them into a
 * row at the closing fill. Video linking and profiles run only once all trades are in place.
 */
#include "journal/rebuild.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/hex_id.h"
#include "common/local_time.h"
#include "journal/profiles.h"
#include "journal/readers.h"
#include "recording/linking.h"

namespace kavrel::journal {
namespace {

// Sums of doubles rarely cancel exactly: 0.1 + 0.2 - 0.3 leaves about 5.6e-17. A remainder below
// this counts as closed.
constexpr double kFlat = 1e-12;

// The loop relies on this order: each symbol's fills must be contiguous, and id settles the order
// of fills with equal times.
constexpr std::string_view kSelectFills = R"(
  SELECT symbol, side, qty, price, executed_at, fee, source, pnl_money
  FROM executions ORDER BY symbol, executed_at, id)";

constexpr std::string_view kInsertTrade = R"(
  INSERT OR REPLACE INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at,
    exit_at, gross_pnl, fee, net_pnl, source, video_id, video_entry_sec, video_exit_sec, created_at,
    broker_pnl)
  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, NULL, NULL, ?13, ?14))";

// The open position of one symbol, followed fill by fill.
struct Position {
  double position = 0;
  double average_price = 0;
  std::string entry;
  double fee = 0;
  // Peak size, not the sum of closes: buy 2, sell 1, buy 1, sell 2 gives 2 here and 3 in
  // closed_quantity.
  double max_quantity = 0;
  std::string source;
  double realized = 0;
  double closed_quantity = 0;
  double exit_value = 0;
  // The broker's own money result of the trade's fills, when any of them carried one.
  std::optional<double> broker_pnl;

  // Stays empty until a fill carries a result, so "no broker figure" remains distinct from a
  // result of zero.
  void add_broker_pnl(std::optional<double> fill_pnl) {
    if (fill_pnl) broker_pnl = broker_pnl.value_or(0) + *fill_pnl;
  }
};

int side_sign(const std::string& side) {
  // Stored sides are "BUY" and "SELL"; anything else goes through the side words.
  if (side == "BUY") return 1;
  if (side == "SELL") return -1;
  return signed_side(side);
}

class TradeWriter {
 public:
  TradeWriter(Connection& db, std::string created_at)
      : insert_(db.prepare(kInsertTrade)), created_at_(std::move(created_at)) {}

  void write(const std::string& symbol, const Position& state, std::string_view direction,
             double closing, const std::string& exit_at) {
    // The id is derived from these four values alone, so rebuilding from the same executions gives
    // a trade the same id again.
    const std::string name = symbol + "|" + state.entry + "|" + exit_at + "|" + std::string(direction);
    insert_.reset();
    insert_.bind(1, uuid5_hex(name));
    insert_.bind(2, symbol);
    insert_.bind(3, direction);
    insert_.bind(4, state.max_quantity != 0 ? state.max_quantity : closing);
    insert_.bind(5, state.average_price);
    // The quantity-weighted mean of the closing prices; the lower bound keeps the division away
    // from zero.
    insert_.bind(6, state.exit_value / std::max(state.closed_quantity, kFlat));
    insert_.bind(7, state.entry);
    insert_.bind(8, exit_at);
    insert_.bind(9, state.realized);
    insert_.bind(10, state.fee);
    insert_.bind(11, state.realized - state.fee);
    insert_.bind(12, state.source);
    insert_.bind(13, created_at_);
    insert_.bind(14, state.broker_pnl);
    insert_.run();
  }

 private:
  Statement insert_;
  std::string created_at_;
};

}  // namespace

void rebuild_trades(Connection& db, const JournalContext& context) {
  db.begin();
  db.execute("DELETE FROM trades");
  TradeWriter writer(db, to_iso(to_local(context.now())));

  auto fills = db.prepare(kSelectFills);
  // Fills come ordered by symbol, so one position at a time is enough.
  std::string symbol;
  Position state;
  bool first = true;
  while (fills.step()) {
    std::string fill_symbol = fills.text(0).value_or("");
    const std::string executed_at = fills.text(4).value_or("");
    const std::string fill_source = fills.text(6).value_or("");
    // A new symbol discards the previous state, so a position still open at its last fill yields
    // no trade.
    if (first || fill_symbol != symbol) {
      symbol = std::move(fill_symbol);
      state = Position{};
      state.source = fill_source;
      first = false;
    }
    const int sign = side_sign(fills.text(1).value_or(""));
    // Direction comes from the side alone; the sign of a stored quantity is ignored.
    const double quantity = std::fabs(fills.real(2).value_or(0));
    const double price = fills.real(3).value_or(0);
    const double fee = fills.real(5).value_or(0);
    const std::optional<double> fill_pnl = fills.real(7);
    const double before = state.position;
    const double delta = sign * quantity;

    // The exact test against zero works because a flat close stores 0 rather than the rounding
    // remainder.
    if (before == 0 || (before > 0) == (delta > 0)) {
      // A fill of no quantity cannot open a position (its average price would be 0/0); it is
      // left out rather than failing every later rebuild.
      if (before == 0 && quantity == 0) continue;
      // Buying 2 at 100 and then 2 at 110 gives (100 * 2 + 110 * 2) / 4 = 105.
      state.average_price = (state.average_price * std::fabs(before) + price * quantity) /
                            (std::fabs(before) + quantity);
      if (before == 0) {
        state.entry = executed_at;
        state.fee = 0;
        state.max_quantity = 0;
        state.realized = 0;
        state.closed_quantity = 0;
        state.exit_value = 0;
        state.broker_pnl.reset();
        state.source = fill_source;
      }
      state.position = before + delta;
      state.max_quantity = std::max(state.max_quantity, std::fabs(state.position));
      state.fee += fee;
      state.add_broker_pnl(fill_pnl);
      continue;
    }

    // Only the part that meets the open position closes. With 4 long at 105, selling 6 at 120
    // closes 4, realises 60 and leaves after at -2.
    const double closing = std::min(std::fabs(before), quantity);
    const std::string_view direction = before > 0 ? "LONG" : "SHORT";
    state.realized += (price - state.average_price) * closing * (before > 0 ? 1 : -1);
    state.closed_quantity += closing;
    state.exit_value += price * closing;
    state.fee += fee;
    state.add_broker_pnl(fill_pnl);
    const double after = before + delta;

    const bool flat = std::fabs(after) < kFlat;
    if (flat || (before > 0) != (after > 0)) {
      writer.write(symbol, state, direction, closing, executed_at);
      if (flat) {
        state.position = 0;
        state.average_price = 0;
        state.entry.clear();
        state.max_quantity = 0;
      } else {
        // The excess of a reversing fill opens the opposite position at that fill's price and
        // time. The fill's whole fee has already gone to the closed trade, so the new one starts
        // at zero.
        state.position = after;
        state.average_price = price;
        state.entry = executed_at;
        state.max_quantity = std::fabs(after);
      }
      state.fee = 0;
      state.realized = 0;
      state.closed_quantity = 0;
      state.exit_value = 0;
      state.broker_pnl.reset();
    } else {
      // A partial close keeps the average price, entry time and running sums for the fills that
      // follow.
      state.position = after;
    }
  }

  recording::sync_videos(db, context);
  ensure_profiles(db, context);
}

std::int64_t trade_count(Connection& db) {
  auto count = db.prepare("SELECT COUNT(*) FROM trades");
  count.step();
  return count.integer(0).value_or(0);
}

}  // namespace kavrel::journal
