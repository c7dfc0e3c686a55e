// The route table of the local server and the services its routes call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/frame.h"
#include "app/error_log.h"
#include "app/paths.h"
#include "app/storage.h"
#include "journal/context.h"

namespace kavrel::journal {
class CscalpImporter;
class CscalpAutoImporter;
}  // namespace kavrel::journal
namespace kavrel::recording {
class Recorder;
}
namespace kavrel::cloud {
class AnalysisViews;
class AnalysisClient;
class CloudAccount;
class Updater;
}  // namespace kavrel::cloud

namespace kavrel::api {

// What the routes reach. Everything referenced lives as long as the server.
struct Services {
  const app::Paths* paths = nullptr;
  const app::ErrorLog* error_log = nullptr;
  std::string token;
  int port = 8765;
  std::string_view page;  // the page, assembled once at start
  std::string_view logo_png;
  journal::JournalContext journal;
  journal::CscalpImporter* cscalp = nullptr;
  const journal::CscalpAutoImporter* cscalp_auto = nullptr;
  // The settings and the migration record as start-up left them.
  const app::Settings* settings_at_start = nullptr;
  const app::MigrationState* migration = nullptr;
  // The recording record; start and stop change it, everything else only reads it.
  recording::Recorder* recorder = nullptr;
  const cloud::AnalysisViews* analysis = nullptr;
  // The cloud account, the analysis client (training) and the updater; null until made.
  cloud::CloudAccount* account = nullptr;
  cloud::AnalysisClient* analysis_client = nullptr;
  cloud::Updater* updater = nullptr;
  // Shows the folder dialog with this title; answers the chosen folder, empty when cancelled.
  std::function<std::string(const std::string& title)> choose_folder = {};
  // Whether a recording is running now.
  std::function<bool()> recording_active = [] { return false; };
  // Stops a running recording before the program ends; throws what the stop throws.
  std::function<void()> stop_recording = [] {};
  // Schedules close_application 0.2 seconds from now.
  std::function<void()> close_application_later = [] {};
};

// The routes in the order they are tried.
Router make_router(const Services& services);

}  // namespace kavrel::api
