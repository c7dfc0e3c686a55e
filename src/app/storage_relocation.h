// Moving the journal data to a folder the trader chooses: the folder dialog, the copy of the
// journal and the media folders into that folder's "KavrelData", and the settings that point the
// next start at it. The running process keeps its paths until it is restarted.
#pragma once

#include <functional>
#include <string>

#include <boost/json/object.hpp>

#include "app/paths.h"

namespace kavrel::app {

// Shows a folder dialog with this title and waits until it is closed. Answers the chosen folder, or
// the empty text when the dialog was cancelled; throws what ends the dialog otherwise.
using ChooseFolder = std::function<std::string(const std::string& title)>;

// Asks for a folder (titled for Google Drive when `provider` is "google_drive") and copies the data
// into its "KavrelData" folder: the journal as one consistent online-backup copy (other connections
// may write meanwhile), the media, clips and snapshots trees merged over what is there. Then the
// settings file is replaced atomically by exactly `storage_path` and `storage_provider`, so any
// other key it held is dropped. The old data folder is left as it is.
//
// Answers, keys in this order: `cancelled` true when the dialog was cancelled; `cancelled` false,
// `path`, `restart_required` false when the folder already holds the current data (nothing is
// copied or written); else `cancelled` false, `path` (the new data folder), `restart_required`
// true, `provider`. Throws what the dialog throws, DatabaseError for a failed journal copy and
// FileError (or a filesystem_error) for a failed folder copy or settings write; the settings are
// written only after every copy succeeded. Takes no lock; called on a request thread, which it
// keeps waiting while the dialog is open.
boost::json::object choose_storage_folder(const std::string& provider, const Paths& paths,
                                          const ChooseFolder& choose_folder);

// The folder dialog on Linux: `zenity --file-selection --directory --title=<title>` as a child
// process, waited for without a time-out; its output without surrounding white space is the chosen
// folder. zenity's cancel (exit status 1 and no output) answers the empty text. Throws ProcessError
// when no display is set (DISPLAY or WAYLAND_DISPLAY), when zenity is not installed or cannot be
// started, and for any other exit. Any thread may call it.
std::string zenity_choose_folder(const std::string& title);

}  // namespace kavrel::app
