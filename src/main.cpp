// The entry point: the start-up sequence, the hand-over to a running instance, the local server
// with the desktop window (or the default browser when there is none), and the shutdown that
// closing the window, POST /api/shutdown, Ctrl+C and SIGTERM all end in.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/access_token.h"
#include "api/frame.h"
#include "api/routes.h"
#include "api/server.h"
#include "app/error_log.h"
#include "app/journal_backups.h"
#include "app/journal_check.h"
#include "app/lifecycle.h"
#include "app/storage_relocation.h"
#include "common/errors.h"
#include "cloud/account.h"
#include "cloud/analysis.h"
#include "cloud/updates.h"
#include "journal/cscalp_import.h"
#include "journal/database.h"
#include "market/collector.h"
#include "market/point_values.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/window.h"
#include "recording/session.h"
#include "web/assets.h"
#include "web/page.h"

namespace {

using namespace kavrel;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads may still run; no static destructor may run under them.
  std::_Exit(status);
}

[[noreturn]] void fail_start(const std::string& what, const std::exception& error) {
  std::fprintf(stderr, "Kavrel Studio не может запуститься: %s.\n%s\n", what.c_str(), error.what());
  end_process(1);
}

void print_launch_link(const std::string& link) {
  std::printf("Kavrel Studio %s: %s\n", std::string(app::kAppVersion).c_str(), link.c_str());
  std::fflush(stdout);
}

// Opens the launch link in the default browser after a delay, unless the program is already
// shutting down by then.
class BrowserOpener {
 public:
  explicit BrowserOpener(std::string link)
      : thread_([this, link = std::move(link)] {
          std::unique_lock lock(mutex_);
          if (!cancel_.wait_for(lock, app::kBrowserOpenDelay, [this] { return cancelled_; })) {
            platform::open_url(link);
          }
        }) {}

  void finish() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cancel_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cancel_;
  bool cancelled_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

int main() {
  // Before any thread or child: the journal, the media and everything else the program and its
  // children (FFmpeg) write is the trader's alone.
  platform::create_files_for_owner_only();
  std::signal(SIGPIPE, SIG_IGN);
  platform::block_interrupt_signals();
  platform::ensure_utf8_child_locale();
  platform::init_http_client();
  const app::EnvironmentLookup env = [](std::string_view name) { return platform::environment(name); };

  // Start-up steps 1-4: paths and settings, storage and migration, the access token.
  try {
    app::listening_port(env);
  } catch (const std::exception& error) {
    fail_start("переменная KVR_PORT задана неверно", error);
  }
  app::StartupState state;
  try {
    state = app::start_up(platform::executable_path().parent_path(), env);
  } catch (const std::exception& error) {
    fail_start("папка данных недоступна", error);
  }
  const app::Paths& paths = state.paths;
  const app::ErrorLog error_log(paths.app_log);
  std::string token;
  try {
    token = api::local_access_token(paths.config_dir, paths.access_token_file);
  } catch (const std::exception& error) {
    fail_start("не удалось сохранить ключ доступа", error);
  }
  const std::string link = app::launch_link(state.port, token);

  // The shared records: the collectors' status, the recording record, the CScalp import lock in
  // the importer and the background importer's state in the auto-importer.
  market::CollectorOptions market_options = market::collector_options_from_environment(paths.db);
  market_options.log_error = [&error_log](std::string_view operation, const std::exception& error) {
    error_log.log_app_error(operation, error);
  };
  // The rouble value of a futures point, asked of ISS after the imports that bring new fills.
  market::PointValueOptions point_value_options;
  point_value_options.db = paths.db;
  point_value_options.moex_iss_url = market_options.moex_iss_url;
  point_value_options.log_error = market_options.log_error;
  market::MarketCollector market(std::move(market_options));
  market::PointValueFetcher point_values(std::move(point_value_options));
  // The journal's daily backup, taken in the background after the day's first import.
  app::BackupKeeper::Options backup_options;
  backup_options.paths = paths;
  backup_options.log_error = market_options.log_error;
  app::BackupKeeper backups(std::move(backup_options));
  journal::JournalContext journal_context;
  journal_context.db = paths.db;
  journal_context.imported = [&point_values, &backups] {
    point_values.wake();
    backups.imported();
  };
  // The recorder imports the CScalp logs while it records and after each stop, through the
  // importer that is made below, once the recorder can tell it which video is live.
  journal::CscalpImporter* recording_importer = nullptr;
  recording::RecorderOptions recorder_options;
  recorder_options.folders = {paths.root, paths.media, paths.snapshots, paths.clips, paths.db};
  recorder_options.data_dir = paths.data;
  recorder_options.marker = paths.recording_marker;
  recorder_options.journal = journal_context;
  recorder_options.device = recording::CaptureDevice::x11grab;
  recorder_options.display = platform::environment("DISPLAY").value_or("");
  // The recorder ignores the import's failures (a missing log folder, a locked journal), but needs
  // to see them: a watcher round that failed is tried again even when the logs did not change.
  recorder_options.import_cscalp = [&recording_importer] {
    if (recording_importer != nullptr) recording_importer->import_cscalp_logs();
  };
  recorder_options.cscalp_log_dir = journal::cscalp_log_dir();
  recorder_options.start_market = [&market](const std::string& session_id, const std::vector<std::string>& symbols,
                                            const std::vector<std::string>& moex_symbols) {
    market.start_market_collector(session_id, symbols, moex_symbols);
  };
  recorder_options.stop_market = [&market] { market.stop_market_collector(); };
  recorder_options.log_error = [&error_log](std::string_view operation,
                                            const std::exception& error) {
    error_log.log_app_error(operation, error);
  };
  recording::Recorder recorder(std::move(recorder_options), market);
  journal_context = recorder.journal_context();
  journal::CscalpImporter cscalp(journal_context, journal::cscalp_log_dir());
  recording_importer = &cscalp;
  journal::CscalpAutoImporter cscalp_auto(cscalp);
  // The cloud account (device identifier and saved session), the analysis client that asks the
  // service with its tokens, and the views of the state answer built on it. Every sign-in and
  // sign-out empties the analysis cache, reached through a pointer set once the client exists.
  cloud::AnalysisClient* analysis_client_for_account = nullptr;
  cloud::AccountOptions account_options;
  account_options.config_dir = paths.config_dir;
  account_options.base_url = app::cloud_base_url(state.settings, env);
  account_options.device_name = platform::environment("COMPUTERNAME").value_or("Windows PC");
  account_options.on_sign_in_or_out = [&analysis_client_for_account] {
    if (analysis_client_for_account != nullptr) analysis_client_for_account->clear_cache();
  };
  std::optional<cloud::CloudAccount> account;
  try {
    account.emplace(std::move(account_options));
  } catch (const std::exception& error) {
    fail_start("не удалось сохранить идентификатор устройства", error);
  }
  cloud::AnalysisClient analysis_client(account->base_url(), *account);
  analysis_client_for_account = &analysis_client;
  const cloud::AnalysisViews analysis(analysis_client.call());
  cloud::Updater updater(cloud::updater_options(paths, env));

  // Before the journal is checked: the journal of an instance that runs now is not ours to move.
  if (app::another_instance_running(state.port)) {
    print_launch_link(link);
    platform::open_url(link);
    end_process(0);
  }

  // A damaged journal is kept aside and a fresh one made; the page says so and offers a backup.
  try {
    if (std::optional<app::JournalDamage> damage = app::check_journal(paths, Clock::now())) {
      boost::json::object details{{"damaged_copy", damage->damaged_copy}, {"backup", nullptr}};
      if (damage->backup) details["backup"] = *damage->backup;
      error_log.log_app_error("journal_check",
                              DatabaseError("the journal is damaged: " + damage->problem), details);
      app::JournalNotice::program().set(std::move(damage));
    }
  } catch (const std::exception& error) {
    error_log.log_app_error("journal_check", error);
  }

  // The journal is opened once so that its schema exists before anything uses it.
  try {
    journal::connect(paths.db).close();
  } catch (const std::exception& error) {
    fail_start("не удалось открыть журнал", error);
  }

  // A recording that a crash cut off gets its duration and its trades before anything serves
  // them; the recorder logs its own trouble as "recording_recovery" and keeps the marker. This
  // comes after the probe: the marker of an instance that is recording right now is not ours.
  // Media files without a row (an upload a crash cut off) are moved aside first, all but the
  // marker's recording.
  recorder.set_aside_unlinked_media();
  recorder.recover_interrupted_recording();

  // The page with its version and deployment addresses, stamped once and served unchanged.
  const std::string page = web::page_html(app::kAppVersion);
  api::Services services;
  services.paths = &paths;
  services.error_log = &error_log;
  services.token = token;
  services.port = state.port;
  services.page = page;
  services.logo_png = web::logo_png();
  services.journal = journal_context;
  services.cscalp = &cscalp;
  services.cscalp_auto = &cscalp_auto;
  services.settings_at_start = &state.settings;
  services.migration = &state.migration;
  services.recorder = &recorder;
  services.analysis = &analysis;
  services.account = &*account;
  services.analysis_client = &analysis_client;
  services.updater = &updater;
  services.choose_folder = app::zenity_choose_folder;
  services.recording_active = [&recorder] { return recorder.active(); };
  services.stop_recording = [&recorder] { recorder.stop_recording(); };
  const api::Router router = api::make_router(services);

  // Window mode needs a web view in the build and a display that opens; KVR_WINDOW=0 asks for the
  // browser instead.
  const bool window_mode = platform::environment("KVR_WINDOW").value_or("") != "0" &&
                           platform::open_window_display();

  std::unique_ptr<api::AppServer> server;
  try {
    server = std::make_unique<api::AppServer>(
        "127.0.0.1", static_cast<std::uint16_t>(state.port),
        [&router](api::Exchange& exchange) { api::handle_request(exchange, router); });
  } catch (const api::BindError&) {
    platform::show_error_message(
        "Kavrel Studio", "Порт " + std::to_string(state.port) +
                             " занят другой программой. Закройте старую версию Kavrel и запустите снова.");
    end_process(1);
  }

  api::AppServer* running = server.get();
  // Closing the application: the window goes first (on its own thread), then the server loop.
  const auto close_application = [running, window_mode] {
    if (window_mode) platform::close_window();
    running->shutdown();
  };
  services.close_application_later = [close_application] {
    std::thread([close_application] {
      std::this_thread::sleep_for(app::kShutdownDelay);
      close_application();
    }).detach();
  };
  platform::watch_interrupt_signals(close_application);
  cscalp_auto.start();
  point_values.start();

  print_launch_link(link);
  std::optional<BrowserOpener> opener;
  if (window_mode) {
    // The window's event loop owns this thread; the server loop gets one of its own, which the
    // process does not wait for.
    std::thread([running] { running->serve_forever(); }).detach();
    platform::WindowOptions window;
    window.title = "Kavrel Studio " + std::string(app::kAppVersion);
    window.start_url = link;
    window.home_origin = "http://127.0.0.1:" + std::to_string(state.port);
    window.icon_png = web::logo_png();
    window.on_first_load = [] {
      std::printf("Kavrel Studio %s: страница открыта в окне\n", std::string(app::kAppVersion).c_str());
      std::fflush(stdout);
    };
    window.on_download_failed = [&error_log](const std::string& url, const std::string& error) {
      error_log.log_app_error("window_download", Failure(url + ": " + error));
    };
    platform::run_window(window);
    server->shutdown();
  } else {
    // Browser mode: the link is opened shortly after the bind; the loop owns this thread.
    opener.emplace(link);
    server->serve_forever();
  }

  // Shutdown steps: stop background work and an active recording, close the listening socket.
  cscalp_auto.stop();
  if (services.recording_active()) {
    try {
      services.stop_recording();
    } catch (const std::exception&) {
    }
  }
  server->server_close();
  if (opener) opener->finish();
  end_process(0);
}
