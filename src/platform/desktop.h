// The desktop around the program: the default browser and error messages.
#pragma once

#include <string>

namespace kavrel::platform {

// Opens the URL in the default browser (xdg-open) without waiting; any failure is ignored.
void open_url(const std::string& url);

// Tells the user about an error that ends the program: the text goes to standard error and, when a
// display and zenity are available, into an error dialog that this call waits on.
void show_error_message(const std::string& caption, const std::string& text);

}  // namespace kavrel::platform
