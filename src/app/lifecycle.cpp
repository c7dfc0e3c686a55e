/*
 * Settles port, folders, settings and storage before the program serves anything, and probes
 * whether another instance already answers on the port. The start-up steps form a chain in which
 * later ones use the results of earlier ones, so their order matters.
 */
#include "app/lifecycle.h"

#include <charconv>

#include "common/errors.h"
#include "common/json_text.h"
#include "platform/https.h"
#include "platform/system.h"

namespace kavrel::app {

StartupState start_up(const std::filesystem::path& root, const EnvironmentLookup& env) {
  StartupState state;
  // Read first, so that a bad KVR_PORT stops the start before any folder is created.
  state.port = listening_port(env);
  const auto config_dir = config_dir_for(root, env, platform::home_directory());
  // The settings come before the paths because `storage_path` can move the data folder.
  state.settings = load_settings(config_dir / "settings.json");
  state.paths = make_paths(root, config_dir, state.settings);
  state.migration = initialize_storage(state.paths);
  state.cloud_base_url = cloud_base_url(state.settings, env);
  return state;
}

int listening_port(const EnvironmentLookup& env) {
  const auto text = env("KVR_PORT");
  if (!text) return kDefaultPort;
  int port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  // The whole text must be the number: "8765x" stops at the x and is refused, and "70000" parses
  // but exceeds 65535.
  if (error != std::errc() || end != text->data() + text->size() || port < 1 || port > 65535) {
    throw Failure("KVR_PORT is not a port number: " + *text);
  }
  return port;
}

std::string launch_link(int port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/launch/" + token;
}

bool another_instance_running(int port, std::chrono::milliseconds timeout) {
  try {
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    request.timeout = timeout;
    const auto response = platform::fetch(request);
    const auto answer = json::try_parse(response.body);
    // Some other program may hold the port, so only the body decides; the HTTP status is not
    // looked at.
    if (!answer || !answer->is_object()) return false;
    const auto* app = answer->as_object().if_contains("app");
    return app != nullptr && app->is_string() && app->get_string() == "KavrelStudio";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kavrel::app
