// The fills of an import that the journal holds already, whatever route brought them there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "journal/database.h"

namespace kavrel::journal {

// Recognises the fills of one import that the journal holds already, whatever source label or
// way of writing the time brought them there. A fill's key is its symbol, side, quantity, price
// and the second of its time; the import's n-th fill of a key is stored already when the journal
// held at least n fills of that key before the import. So two equal fills within one second stay
// two, and the same two brought again by any route add none.
//
// The journal is asked once per distinct key, on its first fill, through the index on symbol and
// time; the tallies (a few dozen bytes per distinct key) live as long as the object. Use it on the
// import's connection and within its transaction, noting every fill of the import in order before
// it is inserted. Not thread-safe.
class KnownFills {
 public:
  // Prepares the count on `db`, which must outlive this object. Throws DatabaseError.
  explicit KnownFills(Connection& db);

  struct Seen {
    // The journal held as many fills of the key as this import has brought so far.
    bool stored = false;
    // Which fill of this import with this key and this very time text it is: 1, 2, ...
    std::uint32_t repeat = 1;
  };

  // Notes the import's next fill. `executed_at` is local ISO text as to_iso writes it. Throws
  // DatabaseError.
  Seen note(std::string_view symbol, std::string_view side, double qty, double price,
            std::string_view executed_at);

 private:
  struct Key {
    std::uint32_t symbol_side = 0;  // index into symbol_sides_
    double qty = 0;
    double price = 0;
    std::uint64_t second = 0;  // the digits of YYYY-MM-DDTHH:MM:SS
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Tally {
    std::uint32_t stored = 0;         // fills of the key in the journal before the import
    std::uint32_t seen = 0;           // fills of the key noted so far
    std::uint32_t first_fraction = 0;  // the digits after the second of the first one's time
  };
  struct Repeat {
    Key key;
    std::uint32_t fraction = 0;
    bool operator==(const Repeat&) const = default;
  };
  struct RepeatHash {
    std::size_t operator()(const Repeat& repeat) const;
  };

  Statement count_;
  std::unordered_map<std::string, std::uint32_t> symbol_sides_;  // "SIDE SYMBOL" → index
  std::unordered_map<Key, Tally, KeyHash> tallies_;
  // Fills per key and time text, kept only for the keys that occur more than once.
  std::unordered_map<Repeat, std::uint32_t, RepeatHash> repeats_;
};

}  // namespace kavrel::journal
