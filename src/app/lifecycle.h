// The program's life cycle pieces that do not depend on the server: the first start-up steps, the
// listening port, the launch link and the single-instance probe.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "app/error_log.h"
#include "app/paths.h"
#include "app/storage.h"

namespace kavrel::app {

inline constexpr int kDefaultPort = 8765;
inline constexpr std::chrono::milliseconds kInstanceProbeTimeout{800};
inline constexpr std::chrono::milliseconds kBrowserOpenDelay{700};
inline constexpr std::chrono::milliseconds kShutdownDelay{200};

// What the first start-up steps fix for the life of the process.
struct StartupState {
  Paths paths;
  Settings settings;
  MigrationState migration;
  std::string cloud_base_url;
  int port = kDefaultPort;
};

// Paths and settings, the data folders and the migration. Throws FileError when the data folder
// cannot be created or a migration copy fails, and Failure for a KVR_PORT that is not a port.
StartupState start_up(const std::filesystem::path& root, const EnvironmentLookup& env);

// KVR_PORT when set, else 8765. Throws Failure when it is not a port number.
int listening_port(const EnvironmentLookup& env);

// "http://127.0.0.1:PORT/launch/TOKEN".
std::string launch_link(int port, const std::string& token);

// True when GET /api/health on the port answers, within the probe time-out, a JSON object whose
// `app` is "KavrelStudio". Any error means no instance runs.
bool another_instance_running(int port, std::chrono::milliseconds timeout = kInstanceProbeTimeout);

}  // namespace kavrel::app
