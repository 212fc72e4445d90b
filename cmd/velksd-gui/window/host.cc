#include "window/host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace gui::window {

struct Host::Impl {
  Impl(const assets::Table& p, Options o) : page(p), options(std::move(o)) {}

  // ---- GTK thread only
  void build();
  void beginShutdown();
  void deliver(const std::string& wire);
  void wake();  // drains the outbox

  const assets::Table& page;
  Options options;
  Hooks hooks;
  bool ran = false;
  bool stopping = false;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  guint sigint = 0;
  guint sigterm = 0;

  // ---- shared with other threads
  base::Mutex mu;
  bool running GUARDED_BY(mu) = false;
  bool closeRequested GUARDED_BY(mu) = false;
  std::vector<std::string> outbox GUARDED_BY(mu);
  guint wakeSource GUARDED_BY(mu) = 0;

  void scheduleLocked() REQUIRES(mu) {
    // One idle source carries everything queued until it runs, so a burst
    // of log lines costs one wake-up of the GTK thread.
    if (wakeSource == 0) {
      wakeSource = g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->wake();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }
};

namespace {

// The window that runs now (GTK thread only): the web context outlives every
// window, so its handlers find the window here.
Host::Impl* current = nullptr;

bool insideApp(const char* uri) {
  return uri != nullptr && base::StartsWith(uri, kAppOrigin);
}

void onScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const assets::Asset* a = current != nullptr && insideApp(uri) && path != nullptr ? current->page.Find(path) : nullptr;
  if (a == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes live in the program for its whole life: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->data.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(a->mime).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (insideApp(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Links open through OpenURL; a dropped file must not replace the page.
        base::LogWarn("navigation refused", {{"uri", uri != nullptr ? uri : ""}});
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      base::LogWarn("new window refused", {{"uri", uri != nullptr ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* h = static_cast<Host::Impl*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || !h->hooks.message) return;
  char* text = jsc_value_to_string(value);
  std::string call(text != nullptr ? text : "");
  g_free(text);
  h->hooks.message(std::move(call));
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* h = static_cast<Host::Impl*>(self);
  if (!h->stopping && (!h->hooks.closing || h->hooks.closing())) h->beginShutdown();
  // The window stays until Run has shut down behind it.
  return TRUE;
}

gboolean onSignal(gpointer self) {
  static_cast<Host::Impl*>(self)->beginShutdown();
  return G_SOURCE_CONTINUE;
}

// A WebDriver session asks for its browsing context: the one window's view,
// created for automation.
WebKitWebView* onAutomationView(WebKitAutomationSession*, gpointer) {
  return current != nullptr ? current->view : nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  base::LogWarn("automation session started", {{"id", webkit_automation_session_get_id(session)}});
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_get_prgname());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationView), nullptr);
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  base::LogWarn("web process ended",
                {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded memory limit"}});
}

// webContext gives the one web context of the process. It is never
// destroyed: WebKit ends its processes from the main loop after that, and its
// network process writes the page's local storage as it ends. A window that
// destroyed it at its end would leave those writes to whatever main loop ran
// next, racing a later window's own network process over the same files;
// kept, a later window shares the same storage, and at the program's exit the
// network process writes it as it sees the program go.
WebKitWebContext* webContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    // One local page: WebKit's page and resource caches only cost memory here.
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(c, kAppScheme, onScheme, nullptr, nullptr);
    // Module scripts load only from a secure, CORS-enabled scheme.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    return c;
  }();
  return context;
}

void allowAutomation(WebKitWebContext* context) {
  if (webkit_web_context_is_automation_allowed(context)) return;
  base::LogWarn("automation allowed: a WebDriver session can drive this window");
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), nullptr);
}

}  // namespace

void Host::Impl::build() {
  context = webContext();
  if (options.automation) allowAutomation(context);

  content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::velksd", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "velksd");
  WebKitUserScript* shim = webkit_user_script_new(kBridgeShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const unsigned char* bg = options.background;
  GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry min{};
  min.min_width = options.minWidth;
  min.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  // The window's own colour shows before the page's first paint.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window#main { background-color: rgba(" + std::to_string(bg[0]) + "," + std::to_string(bg[1]) +
                     "," + std::to_string(bg[2]) + "," + std::to_string(bg[3] / 255.0) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
}

void Host::Impl::beginShutdown() {
  if (stopping) return;
  stopping = true;
  // Out of sight at once, however long stopping the server then takes.
  gtk_widget_hide(window);
  gdk_display_flush(gdk_display_get_default());
  // A second signal during the shutdown ends the program the default way.
  if (sigint != 0) g_source_remove(sigint);
  if (sigterm != 0) g_source_remove(sigterm);
  sigint = sigterm = 0;
  g_main_loop_quit(loop);
}

void Host::Impl::deliver(const std::string& wire) {
  std::string script = "window.velksdBridge.receive(" + wire + ");";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Host::Impl::wake() {
  std::vector<std::string> batch;
  bool close = false;
  {
    base::MutexLock lock(&mu);
    wakeSource = 0;
    batch.swap(outbox);
    close = std::exchange(closeRequested, false);
  }
  if (stopping) return;
  for (const std::string& wire : batch)
    deliver(wire);
  if (close) gtk_window_close(GTK_WINDOW(window));
}

Host::Host(const assets::Table& page, Options options) : impl_(std::make_unique<Impl>(page, std::move(options))) {}

Host::~Host() = default;

base::Status Host::Run(Hooks hooks) {
  Impl& h = *impl_;
  if (h.ran) return base::Error("window: Run called twice");
  h.ran = true;
  h.hooks = std::move(hooks);
  g_set_prgname("velksd-gui");
  g_set_application_name(h.options.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return base::Errorf("cannot open the display (DISPLAY={})", base::Quote(display != nullptr ? display : ""));
  }
  h.loop = g_main_loop_new(nullptr, FALSE);
  current = &h;
  h.build();
  h.sigint = g_unix_signal_add(SIGINT, onSignal, &h);
  h.sigterm = g_unix_signal_add(SIGTERM, onSignal, &h);
  {
    base::MutexLock lock(&h.mu);
    h.running = true;
  }
  if (h.hooks.startup) h.hooks.startup();
  webkit_web_view_load_uri(h.view, kAppOrigin);
  gtk_widget_show_all(h.window);
  g_main_loop_run(h.loop);

  {
    base::MutexLock lock(&h.mu);
    h.running = false;
    h.outbox.clear();
    if (h.wakeSource != 0) g_source_remove(h.wakeSource);
    h.wakeSource = 0;
  }
  if (h.hooks.shutdown) h.hooks.shutdown();
  gtk_widget_destroy(h.window);
  h.window = nullptr;
  h.view = nullptr;
  g_object_unref(h.content);
  h.context = nullptr;
  current = nullptr;
  g_main_loop_unref(h.loop);
  h.loop = nullptr;
  return base::Ok();
}

void Host::Post(std::string wire) {
  Impl& h = *impl_;
  base::MutexLock lock(&h.mu);
  if (!h.running) return;
  h.outbox.push_back(std::move(wire));
  h.scheduleLocked();
}

void Host::RequestClose() {
  Impl& h = *impl_;
  base::MutexLock lock(&h.mu);
  if (!h.running) return;
  h.closeRequested = true;
  h.scheduleLocked();
}

}  // namespace gui::window

// Leak checks of sanitizer builds: these libraries keep caches for the life
// of the process and never free them.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier): the sanitizer's hook
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
