/*
 * Hosts the page in a GTK window holding a WebKit view, and ties it to native dialogs, the menu
 * bar and the embedded server's lifecycle. run_shell keeps one Shell reachable through g_shell for
 * the C callbacks. The first activation starts the server through the hooks, builds the bridge,
 * then the window, which stays hidden until the page reports ready or two seconds pass. Page
 * requests travel as DOM events from the page API script to a bridge script in a separate script
 * world, which posts them to on_script_message; that handler checks the origin and hands the JSON
 * to ShellBridge.
 */
#include "shell_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/desktop/bridge.hpp"
#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"

namespace lumvex::desktop {
namespace {

constexpr std::string_view kShellGtkLog = "lumvexdb_desktop";

// The bridge script of the top frame; see ShellBridge for the operations.
constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const allowed = "@ORIGIN@";
  if (window.top !== window || location.origin !== allowed) return;
  window.addEventListener("lumvexdb-shell-request", async (event) => {
    let request;
    try { request = JSON.parse(String(event.detail)); } catch (_) { return; }
    const reply = { id: request.id };
    try {
      const value = await window.webkit.messageHandlers.lumvexdb.postMessage(
        JSON.stringify({ op: String(request.op || ""), args: request.args || {} }));
      reply.ok = true;
      reply.value = value === undefined || value === null ? null : JSON.parse(value);
    } catch (e) {
      reply.ok = false;
      reply.error = String((e && e.message) || e);
    }
    window.dispatchEvent(new CustomEvent("lumvexdb-shell-reply", { detail: JSON.stringify(reply) }));
  });
  document.documentElement.dataset.lumvexdbShell = "1";
})();)JS";

// The page's side, in its own world: `window.lumvexdbDesktop.invoke(command, args)`,
// carried to the bridge script above as DOM events.
constexpr const char* kPageApiScript = R"JS((() => {
  "use strict";
  if (window.top !== window || location.origin !== "@ORIGIN@") return;
  let next = 1;
  const pending = new Map();
  window.addEventListener("lumvexdb-shell-reply", (event) => {
    let reply;
    try { reply = JSON.parse(String(event.detail)); } catch (_) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(new Error(reply.error));
  });
  const commands = {
    "dialog.save": (a) => ["save_dialog", { default_name: String(a.defaultPath || ""), filters: a.filters || [] }],
    "dialog.open": (a) => ["open_dialog", { filters: a.filters || [] }],
    "fs.writeTextFile": (a) => ["write_text_file", { path: String(a.path || ""), contents: String(a.content ?? "") }],
    "fs.readTextFile": (a) => ["read_text_file", { path: String(a.path || "") }],
    "window.ready": () => ["webview_ready", {}],
  };
  const invoke = (command, args) => {
    const map = commands[command];
    if (!map) return Promise.reject(new Error("unknown desktop command: " + command));
    const [op, shellArgs] = map(args || {});
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent("lumvexdb-shell-request", { detail: JSON.stringify({ id, op, args: shellArgs }) }));
    });
  };
  Object.defineProperty(window, "lumvexdbDesktop", { value: Object.freeze({ invoke }), enumerable: false });
})();)JS";

// State shared by the GTK callbacks; it lives on run_shell's stack and is reachable through
// g_shell only while run_shell runs.
struct Shell {
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Origin of the start URL: both scripts and the message handler accept only pages from it.
  std::string origin;
  // Set on the first activation; later activations only raise the existing window.
  bool set_up = false;
  // Guards stop_once so stop_server runs at most once, whether from the shutdown signal or after
  // the main loop returns.
  bool stopped = false;
  // Lets run_shell report failure even when GTK's own status is 0.
  bool start_failed = false;
  std::unique_ptr<ShellBridge> bridge;
};

// Null outside run_shell. show_and_focus, dispatch_page_event, show_if_hidden and stop_once return
// early on null.
Shell* g_shell = nullptr;

void show_and_focus() {
  if (!g_shell || !g_shell->window) return;
  // show_all makes the window and the view visible together; present raises and focuses it.
  gtk_widget_show_all(GTK_WIDGET(g_shell->window));
  gtk_window_present(g_shell->window);
}

void dispatch_page_event(const char* name) {
  if (!g_shell || !g_shell->view) return;
  // Callers here pass only fixed event names, spliced into the script as written.
  std::string script = fmt::format("window.dispatchEvent(new CustomEvent('{}'))", name);
  log::emit(log::Level::Debug, kShellGtkLog, "page event dispatched", {{"event", name}});
  // No callback is given, so the script's result or error is never reported.
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Opens a folder or an outside page with the desktop's default handler: an argument
// vector, never a shell command line.
std::optional<std::string> open_with_default_handler(const std::string& target) {
  const gchar* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* err = nullptr;
  // Async spawn with PATH search and output sent to /dev/null. Success means the process started,
  // not that the target opened.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    // The message is copied before the GError is freed; a failure without a GError gets a generic
    // text.
    std::string text = err ? err->message : "spawn failed";
    if (err) g_error_free(err);
    return text;
  }
  return std::nullopt;
}

// One handler for every menu action, chosen by name. Page actions become DOM events the page
// listens for, window actions act on the GTK window, and the rest are editing commands for the
// view.
void on_action(GSimpleAction* action, GVariant*, gpointer) {
  std::string id = g_action_get_name(G_ACTION(action));
  if (id == "settings") dispatch_page_event("lumvexdb-open-settings");
  else if (id == "about") dispatch_page_event("lumvexdb-open-about");
  else if (id == "reset") dispatch_page_event("lumvexdb-open-reset");
  else if (id == "zoom_in") dispatch_page_event("lumvexdb-zoom-in");
  else if (id == "zoom_out") dispatch_page_event("lumvexdb-zoom-out");
  else if (id == "show_logs") {
    // A failure to open the log folder is only logged.
    if (auto err = open_with_default_handler(g_shell->hooks.log_dir.string()))
      log::warn(kShellGtkLog, "Failed to open log directory: {}", *err);
  } else if (id == "quit") {
    if (g_shell->window) gtk_window_close(g_shell->window);
  } else if (id == "minimize") {
    if (g_shell->window) gtk_window_iconify(g_shell->window);
  } else if (id == "close_window") {
    if (g_shell->window) gtk_window_close(g_shell->window);
  } else if (id == "fullscreen") {
    if (g_shell->window) {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_shell->window));
      // Reads the current fullscreen state so the action toggles. Before the window is realized w
      // is null, so it goes fullscreen.
      bool full = w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
      full ? gtk_window_unfullscreen(g_shell->window) : gtk_window_fullscreen(g_shell->window);
    }
  } else if (g_shell->view) {
    static const std::pair<const char*, const char*> kEditing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    // A name not in the table does nothing.
    for (auto [name, command] : kEditing)
      if (id == name) webkit_web_view_execute_editing_command(g_shell->view, command);
  }
}

// Registers each action on the application so menu items and accelerators can name it as
// "app.<name>".
void build_app_menu(GtkApplication* app) {
  static const char* kActions[] = {"settings", "show_logs", "reset", "about", "zoom_in", "zoom_out", "quit",
                                   "undo", "redo", "cut", "copy", "paste", "select_all", "minimize",
                                   "close_window", "fullscreen"};
  for (const char* name : kActions) {
    GSimpleAction* a = g_simple_action_new(name, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(on_action), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
    // The action map keeps its own reference, so the local one is dropped at once.
    g_object_unref(a);
  }
  // Builds one menu section from label/action pairs; submenu releases it after appending.
  auto section = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* s = g_menu_new();
    for (auto [label, action] : items) g_menu_append(s, label, action);
    return s;
  };
  // Appends each section into a new submenu, then drops the local references, since the parent
  // menu holds its own.
  auto submenu = [](GMenu* bar, const char* label, std::initializer_list<GMenu*> sections) {
    GMenu* m = g_menu_new();
    for (GMenu* s : sections) {
      g_menu_append_section(m, nullptr, G_MENU_MODEL(s));
      g_object_unref(s);
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(m));
    g_object_unref(m);
  };
  GMenu* bar = g_menu_new();
  submenu(bar, "LumvexDB", {section({{"Settings...", "app.settings"}}), section({{"Quit", "app.quit"}})});
  submenu(bar, "Edit",
          {section({{"Undo", "app.undo"}, {"Redo", "app.redo"}}),
           section({{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"}, {"Select All", "app.select_all"}})});
  submenu(bar, "View",
          {section({{"Zoom In", "app.zoom_in"}, {"Zoom Out", "app.zoom_out"}}),
           section({{"Toggle Full Screen", "app.fullscreen"}})});
  submenu(bar, "Window", {section({{"Minimize", "app.minimize"}, {"Close Window", "app.close_window"}})});
  submenu(bar, "Help",
          {section({{"Show Log Files...", "app.show_logs"}}), section({{"Reset LumvexDB...", "app.reset"}}),
           section({{"About LumvexDB", "app.about"}})});
  // Set after every submenu exists; the application keeps a reference, so the local one is
  // released.
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(bar);

  // <Primary> is GTK's platform primary modifier; F11 needs none.
  static const std::pair<const char*, const char*> kAccels[] = {
      {"app.settings", "<Primary>comma"}, {"app.zoom_in", "<Primary>equal"}, {"app.zoom_out", "<Primary>minus"},
      {"app.quit", "<Primary>q"},         {"app.undo", "<Primary>z"},        {"app.redo", "<Primary><Shift>z"},
      {"app.cut", "<Primary>x"},          {"app.copy", "<Primary>c"},        {"app.paste", "<Primary>v"},
      {"app.select_all", "<Primary>a"},   {"app.minimize", "<Primary>m"},    {"app.close_window", "<Primary>w"},
      {"app.fullscreen", "F11"}};
  for (auto [action, accel] : kAccels) {
    // GTK expects a null-terminated list, here holding one accelerator per action.
    const char* accels[] = {accel, nullptr};
    gtk_application_set_accels_for_action(app, action, accels);
  }
}

// Runs a modal native chooser parented to the main window. It returns the chosen path, or nothing
// when the dialog is cancelled or no local filename exists.
std::optional<std::string> run_file_dialog(bool save, const DialogRequest& r) {
  // An empty title falls back to "Save" or "Open".
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      r.title.empty() ? (save ? "Save" : "Open") : r.title.c_str(), g_shell->window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  if (save) {
    // Save dialogs confirm before overwriting and prefill the suggested name when one is given.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.default_name.empty()) gtk_file_chooser_set_current_name(chooser, r.default_name.c_str());
  }
  for (const auto& f : r.filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    // Each extension becomes a glob: "sql" gives "*.sql".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, ff);
  }
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // The returned string is newly allocated, so it is copied into out and then freed.
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      out = path;
      g_free(path);
    }
  }
  // The dialog is released whether it was accepted or not.
  g_object_unref(d);
  return out;
}

// Always returns TRUE, meaning this handler answers the message itself, with a value or an error.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only the bridge script of our own page reaches this world's handler; check the page too.
  const gchar* uri = webkit_web_view_get_uri(g_shell->view);
  // The view's current URI must share the stored origin; a missing URI fails too.
  if (!uri || !same_origin(uri, g_shell->origin)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed from this page");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // The text is the JSON {op, args} the bridge script built; a null string is passed on as empty
  // text.
  auto result = g_shell->bridge->handle(text ? text : "");
  g_free(text);
  if (result) {
    // The bridge script parses the returned string with JSON.parse, so a success result must be
    // JSON text.
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), result->c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    // The page sees this as a rejected promise carrying the message.
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
  return TRUE;
}

// FALSE leaves WebKit's default handling; TRUE means this handler decided.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decision types, such as responses, take the default path.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string target = uri ? uri : "";
  // Same-origin navigation stays in the window, but a new-window request never does, even to the
  // same origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(target, g_shell->origin)) return FALSE;
  // about:blank loads in place too.
  if (target == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Everything else leaves the window: outside pages open in the user's browser.
  webkit_policy_decision_ignore(decision);
  // Only http and https targets go to the default handler; other schemes are dropped, and a spawn
  // error here is ignored.
  if (target.starts_with("https://") || target.starts_with("http://")) open_with_default_handler(target);
  return TRUE;
}

// Shows the window if the page's ready message has not already; returning REMOVE makes the timeout
// fire once.
gboolean show_if_hidden(gpointer) {
  if (g_shell && g_shell->window && !gtk_widget_get_visible(GTK_WIDGET(g_shell->window))) show_and_focus();
  return G_SOURCE_REMOVE;
}

void stop_once() {
  // Called from on_shutdown and again after g_application_run returns; the flag lets only the
  // first call through.
  if (!g_shell || g_shell->stopped) return;
  g_shell->stopped = true;
  log::info(kShellGtkLog, "Window closed \u2014 shutting down server...");
  if (g_shell->hooks.stop_server) g_shell->hooks.stop_server();
}

// Returning FALSE lets GTK go on to destroy the window once the view is gone.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  // The web view goes first so its connections close before the server drains.
  if (g_shell->view) {
    gtk_widget_destroy(GTK_WIDGET(g_shell->view));
    g_shell->view = nullptr;
  }
  return FALSE;
}

void create_window(const std::string& url) {
  Shell& s = *g_shell;
  // Computed once from the start URL and spliced into both scripts, so a page from another origin
  // gets neither API.
  s.origin = page_origin(url);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  std::string data = s.hooks.web_data_dir.string();
  // A private data manager roots web storage and cache under the hooks' directory.
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context keeps its own reference to the manager, so the local one is released.
  g_object_unref(data_manager);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* world = "lumvexdb-shell";
  // The handler is registered only in the named world, so only scripts injected there can post to
  // it.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "lumvexdb", world);
  g_signal_connect(ucm, "script-message-with-reply-received::lumvexdb", G_CALLBACK(on_script_message), nullptr);
  std::string script = kBridgeScript;
  // Replaces the one @ORIGIN@ placeholder (8 characters) with the real origin.
  script.replace(script.find("@ORIGIN@"), 8, s.origin);
  // Top frame only, at document start, so the listener exists before page scripts run.
  WebKitUserScript* us = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                          nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  std::string page_api = kPageApiScript;
  page_api.replace(page_api.find("@ORIGIN@"), 8, s.origin);
  // The page API goes into the default world where the page can call it; it reaches the bridge
  // only through DOM events.
  WebKitUserScript* api = webkit_user_script_new(page_api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);

  // The view keeps the context and content manager it was built with, so the local references are
  // dropped next.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  // Dark background matching the window CSS, shown until the page paints.
  GdkRGBA bg{0x12 / 255.0, 0x12 / 255.0, 0x12 / 255.0, 1.0};
  webkit_web_view_set_background_color(s.view, &bg);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  // An application window, so the menu bar and accelerators apply to it.
  s.window = GTK_WINDOW(gtk_application_window_new(s.app));
  gtk_window_set_title(s.window, "LumvexDB");
  gtk_window_set_default_size(s.window, 1440, 900);
  GdkGeometry geo{};
  geo.min_width = 900;
  geo.min_height = 600;
  // Minimum 900 by 600, applied as a geometry hint; the default size is 1440 by 900.
  gtk_window_set_geometry_hints(s.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  // The widget name lets the CSS rule window#main match only this window.
  gtk_widget_set_name(GTK_WIDGET(s.window), "main");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window#main { background-color: #121212; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  // Loading starts while the window is still hidden.
  webkit_web_view_load_uri(s.view, url.c_str());
  // Realizing creates the GDK window, so a native handle exists even before the window is shown.
  gtk_widget_realize(GTK_WIDGET(s.window));
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window)))
    auth::set_main_window_handle(reinterpret_cast<auth::NativeWindowHandle>(gw));
  else
    log::warn(kShellGtkLog, "Could not retrieve main window HWND \u2014 Hello prompt may render behind app");
  // Hidden until the page says it is ready, or two seconds at most.
  g_timeout_add(2000, show_if_hidden, nullptr);
}

// Runs on each activation, including one forwarded from a second launch under the same application
// ID.
void on_activate(GtkApplication*, gpointer) {
  Shell& s = *g_shell;
  if (s.set_up) {
    log::info(kShellGtkLog, "Second-instance launch detected; focusing existing window");
    if (s.window) {
      gtk_window_deiconify(s.window);
      show_and_focus();
    }
    return;
  }
  s.set_up = true;
  build_app_menu(s.app);
  // Blocks the GTK thread until the server has started or failed.
  auto url = s.hooks.start_server();
  if (!url) {
    log::error(kShellGtkLog, "Server startup failed: {}", url.error());
    s.start_failed = true;
    // Quitting before any window exists ends g_application_run; run_shell then turns a 0 status
    // into 1.
    g_application_quit(G_APPLICATION(s.app));
    return;
  }
  // The bridge must exist before the page loads, since on_script_message uses it without a check.
  s.bridge = std::make_unique<ShellBridge>(ShellBridge::Platform{
      [](const DialogRequest& r) { return run_file_dialog(true, r); },
      [](const DialogRequest& r) { return run_file_dialog(false, r); },
      [] {
        log::debug(kShellGtkLog, "Window shown: the page is ready");
        show_and_focus();
      },
  });
  create_window(*url);
  // Runs on the GTK thread and blocks it while secrets open and migration runs, with the window
  // still hidden.
  if (s.hooks.after_window) s.hooks.after_window();
}

// Fires when the application shuts down; stop_once ignores the later call from run_shell.
void on_shutdown(GApplication*, gpointer) { stop_once(); }

}  // namespace

// Blocks until the GTK application exits, then returns its status.
int run_shell(ShellHooks hooks) {
  Shell shell;
  shell.hooks = std::move(hooks);
  g_shell = &shell;
  // A fixed application ID, so a second launch reaches this instance instead of starting another.
  shell.app = gtk_application_new("com.lumvexdb.desktop", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  // A fixed one-element argv, so GTK parses no real command-line options.
  char* argv[] = {const_cast<char*>("lumvexdb_desktop"), nullptr};
  int status = g_application_run(G_APPLICATION(shell.app), 1, argv);
  // Stops the server even when the shutdown signal never fired.
  stop_once();
  g_object_unref(shell.app);
  g_shell = nullptr;
  // A window without its server is no program: callers and scripts see the failure.
  return shell.start_failed && status == 0 ? 1 : status;
}

}  // namespace lumvex::desktop
