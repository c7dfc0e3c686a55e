// The journal's tables and indexes, and the one column migration for databases made before the
// monitor layout of a video existed.
#pragma once

#include "journal/database.h"

namespace kavrel::journal {

// Creates every table and index that is missing (existing ones and their rows are left as they
// are), then adds the columns an older database lacks, and records the schema level in the file's
// user_version. A file already at this level is only read. Runs in one transaction of its own
// unless the connection is already inside one. Safe to call on every open. Throws DatabaseError.
void apply_schema(Connection& connection);

}  // namespace kavrel::journal
