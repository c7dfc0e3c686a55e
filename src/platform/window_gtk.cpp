// The desktop window on GTK 3 with a WebKitGTK 4.1 web view.
//
// The web view gets an ephemeral context: cookies (the page's session cookie among them) live in
// memory for as long as the window does, and nothing of the page is cached on disk. Developer
// tools are off and the context menu has no inspector. Navigation never leaves the local server:
// outside links go to the default browser, and answers that are attachments (or that the view
// cannot show) become downloads into the download folder.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform/window.h"

namespace kavrel::platform {

namespace {

// The one window of the process. `window` is set and cleared on the window's thread; other
// threads read it under the mutex and wait on `closed` for it to go. A close asked for while no
// window is open (a shutdown request during start-up) keeps the next one from opening at all.
struct OpenWindow {
  std::mutex mutex;
  std::condition_variable closed;
  GtkWidget* window = nullptr;
  bool close_requested = false;
};

OpenWindow& open_window() {
  static OpenWindow instance;
  return instance;
}

// What the signal handlers of one run_window need.
struct WindowRun {
  const WindowOptions* options = nullptr;
  std::filesystem::path download_folder;
  bool loaded = false;
  std::chrono::steady_clock::time_point last_crash{};
  // The bar under the page that says where a download went (or that it failed).
  GtkWidget* download_bar = nullptr;
  GtkWidget* download_text = nullptr;
  GtkWidget* show_folder = nullptr;
  guint hide_timer = 0;
  std::filesystem::path last_saved;
};

constexpr int kShowFolderResponse = 1;

gboolean hide_download_bar(gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  run.hide_timer = 0;
  gtk_widget_hide(run.download_bar);
  return G_SOURCE_REMOVE;
}

// Shows the bar with the text for a while; a later download replaces the text and the time.
void tell_about_download(WindowRun& run, const std::string& text, bool saved) {
  if (run.download_bar == nullptr) return;
  gtk_label_set_text(GTK_LABEL(run.download_text), text.c_str());
  gtk_info_bar_set_message_type(GTK_INFO_BAR(run.download_bar), saved ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR);
  gtk_widget_set_visible(run.show_folder, saved ? TRUE : FALSE);
  gtk_widget_show(run.download_bar);
  if (run.hide_timer != 0) g_source_remove(run.hide_timer);
  run.hide_timer = g_timeout_add_seconds(12, hide_download_bar, &run);
}

void on_download_bar_response(GtkInfoBar*, gint response, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  if (response == kShowFolderResponse && !run.last_saved.empty()) {
    gchar* folder = g_filename_to_uri(run.last_saved.parent_path().c_str(), nullptr, nullptr);
    if (folder != nullptr) open_url(folder);
    g_free(folder);
  }
  if (run.hide_timer != 0) g_source_remove(run.hide_timer);
  run.hide_timer = 0;
  gtk_widget_hide(run.download_bar);
}

GtkWidget* make_download_bar(WindowRun& run) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  run.show_folder = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "Показать в папке", kShowFolderResponse);
  run.download_text = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(run.download_text), PANGO_ELLIPSIZE_MIDDLE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), run.download_text);
  g_signal_connect(bar, "response", G_CALLBACK(on_download_bar_response), &run);
  gtk_widget_set_no_show_all(bar, TRUE);
  gtk_widget_show(run.download_text);
  run.download_bar = bar;
  return bar;
}

// An outside address worth handing to the default browser; anything else (file:, javascript:,
// custom schemes) is simply not followed.
bool opens_outside(std::string_view url) {
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  return disposition != nullptr && text::ascii_lower(disposition).starts_with("attachment");
}

void open_outside(const WindowRun& run, const std::string& url) {
  if (run.options->open_outside) {
    run.options->open_outside(url);
  } else {
    open_url(url);
  }
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto& run = *static_cast<WindowRun*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (is_attachment(response) ||
        !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  if (same_origin(url, run.options->home_origin) || url == "about:blank") {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // One window only: a page of the local server asked for in a new one opens in this one.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, url.c_str());
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Only what the trader clicked goes to the browser; a script cannot open it by itself.
  if (opens_outside(url) && webkit_navigation_action_is_user_gesture(action)) open_outside(run, url);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* item = items; item != nullptr;) {
    GList* next = item->next;
    auto* menu_item = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_get_stock_action(menu_item) ==
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
      webkit_context_menu_remove(menu, menu_item);
    }
    item = next;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run.loaded) return;
  run.loaded = true;
  if (run.options->on_first_load) run.options->on_first_load();
}

// A crashed page is loaded again, unless it crashed a moment ago as well.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (now - run.last_crash < std::chrono::seconds(10)) return;
  run.last_crash = now;
  webkit_web_view_reload(view);
}

// Two downloads of one name can be under way at once (a second click while the first is still
// being written), and neither file exists yet when both are named. The name is therefore taken
// at once with an empty file made exclusively, which the download then writes over.
std::optional<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder,
                                                           std::string_view suggested_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto file = download_destination(folder, suggested_name);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return file;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  const auto& run = *static_cast<WindowRun*>(data);
  std::error_code error;
  std::filesystem::create_directories(run.download_folder, error);
  const auto file = reserve_download_file(run.download_folder, suggested_name != nullptr ? suggested_name : "");
  gchar* uri = file ? g_filename_to_uri(file->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), "kavrel-reserved", g_strdup(file->c_str()), g_free);
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  g_object_set_data(G_OBJECT(download), "kavrel-failed", GINT_TO_POINTER(1));
  // The empty file that held the name goes again, unless something was written into it.
  if (const auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "kavrel-reserved"))) {
    std::error_code ignored;
    if (std::filesystem::file_size(reserved, ignored) == 0) std::filesystem::remove(reserved, ignored);
  }
  // A download the trader cancelled is no failure worth a word.
  if (error != nullptr && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  tell_about_download(run, "Не удалось сохранить файл", false);
  if (!run.options->on_download_failed) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  run.options->on_download_failed(uri != nullptr ? uri : "", error != nullptr ? error->message : "");
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  if (g_object_get_data(G_OBJECT(download), "kavrel-failed") != nullptr) return;
  const char* destination = webkit_download_get_destination(download);
  if (destination == nullptr) return;
  gchar* name = g_filename_from_uri(destination, nullptr, nullptr);
  const std::filesystem::path file = name != nullptr ? name : destination;
  g_free(name);
  run.last_saved = file;
  tell_about_download(run, "Файл сохранён: " + file.string(), true);
  if (run.options->on_download_saved) run.options->on_download_saved(file);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  auto& shared = open_window();
  {
    std::lock_guard lock(shared.mutex);
    shared.window = nullptr;
    shared.close_requested = false;
  }
  shared.closed.notify_all();
  gtk_main_quit();
}

void set_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr) != FALSE;
  if (gdk_pixbuf_loader_close(loader, nullptr) != FALSE && written) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

void set_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba{};
  if (gdk_rgba_parse(&rgba, colour.c_str()) == FALSE) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr) != FALSE) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

gboolean destroy_open_window(gpointer) {
  GtkWidget* window = nullptr;
  {
    std::lock_guard lock(open_window().mutex);
    window = open_window().window;
  }
  if (window != nullptr) gtk_widget_destroy(window);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool window_supported() { return true; }

bool open_window_display() {
  if (!environment("DISPLAY") && !environment("WAYLAND_DISPLAY")) return false;
  // Other threads talk to the X server too (the monitor list); Xlib must know before anything
  // opens a connection.
  XInitThreads();
  // GTK would switch the process to the user's locale, and with it how the C library writes and
  // reads decimal numbers everywhere else in the program.
  gtk_disable_setlocale();
  g_set_prgname("kavrel-studio");
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  // The page is dark; the window's own parts (the download bar) follow it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return true;
}

void run_window(const WindowOptions& options) {
  WindowRun run;
  run.options = &options;
  run.download_folder = options.download_folder.empty() ? user_download_folder() : options.download_folder;

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &run);
  GtkWidget* view_widget = webkit_web_view_new_with_context(context);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &run);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &run);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &run);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry smallest{};
  smallest.min_width = options.min_width;
  smallest.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), options.icon_png);
  set_background(window, view, options.background);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), view_widget, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(column), make_download_bar(run), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  bool opening = false;
  {
    std::lock_guard lock(open_window().mutex);
    opening = !open_window().close_requested;
    open_window().close_requested = false;
    if (opening) open_window().window = window;
  }
  if (opening) {
    webkit_web_view_load_uri(view, options.start_url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    if (run.hide_timer != 0) g_source_remove(run.hide_timer);
  } else {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_window_destroyed), nullptr);
    gtk_widget_destroy(window);
  }
  g_object_unref(context);
}

void close_window() {
  auto& shared = open_window();
  {
    std::lock_guard lock(shared.mutex);
    shared.close_requested = true;
  }
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
    destroy_open_window(nullptr);
    return;
  }
  std::unique_lock lock(shared.mutex);
  if (shared.window == nullptr) return;
  g_idle_add_full(G_PRIORITY_HIGH, destroy_open_window, nullptr, nullptr);
  // The trader may close the window at the same moment; either way it is gone when this returns.
  shared.closed.wait_for(lock, std::chrono::seconds(5), [&shared] { return shared.window == nullptr; });
}

std::filesystem::path user_download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  return home_directory().value_or(std::filesystem::path(g_get_home_dir())) / "Downloads";
}

}  // namespace kavrel::platform
