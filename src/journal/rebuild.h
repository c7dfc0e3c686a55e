// Trade reconstruction: the whole executions table turned into round-trip trades.
#pragma once

#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::journal {

// Replaces every row of `trades` by the trades that the executions make (average-cost accounting
// per symbol, one trade each time a position returns to zero or reverses), then links them to
// their videos and refreshes the instrument profiles, committing the caller's transaction there.
// Throws Refusal "Неизвестное направление: …" for a stored side that is not a side word, and
// DatabaseError; before the linking step the caller's transaction is then left to roll back.
void rebuild_trades(Connection& db, const JournalContext& context);

// The number of rows of `trades`.
std::int64_t trade_count(Connection& db);

}  // namespace kavrel::journal
