#include "shell/window_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#ifdef TQ_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "core/log.hpp"
#include "core/shell_hooks.hpp"
#include "shell/gtk/file_chooser.hpp"
#include "shell/gtk/folder_dialog.hpp"
#include "shell/gtk/hotkey_x11.hpp"
#include "shell/gtk/secret_dialog.hpp"
#include "util/json.hpp"
#include "util/private_files.hpp"
#include "workspace/register.hpp"

namespace tq::shell {
namespace {

constexpr std::string_view kTrayId = "tavro-tray";
constexpr std::string_view kTrayTooltip = "Tavro 2.0 · Qenta 本地优先工作站";
constexpr std::string_view kMessageChannel = "tavro";
constexpr std::string_view kPageOrigin = "tavro://localhost/";

// State of the running shell. The widgets and `composited` have no lock and are used on the GTK
// thread; `parked` has its own mutex, since answers are parked from the thread that produced them.
// The bridge keeps a reference to the router, so the router must be created first and outlive it.
struct Shell {
    ShellOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<CommandRouter> router;
    std::unique_ptr<Bridge> bridge;
    ParkedAnswers parked;
    GObject* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::thread::id gtk_thread;
    bool composited = true;  // whether the view composites its page's layers
};

// Null until run_window_shell has reached the display, then set for the rest of the process. The
// public functions test it first and return a neutral answer while it is null.
Shell* g_shell = nullptr;

bool on_gtk_thread() { return g_shell && std::this_thread::get_id() == g_shell->gtk_thread; }

// Runs `fn` on the GTK thread and waits for it.
template <class F>
auto on_gtk(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Waiting for the own thread would never end, so the call is made directly.
    if (on_gtk_thread()) return fn();
    // The packaged task carries the result, or an exception thrown by `fn`, to the waiting caller.
    // The callback takes a plain pointer, so a heap-allocated shared pointer travels through it
    // and is deleted there.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    auto* heap = new std::shared_ptr<std::packaged_task<R()>>(task);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data);
            (**t)();
            delete t;
            return G_SOURCE_REMOVE;
        },
        heap);
    // Blocks until the GTK thread has run the task. The lambdas of callers may therefore capture
    // locals by reference.
    return future.get();
}

// Posts without waiting (answers and events to the page).
void post_gtk(std::function<void()> fn) {
    // The function moves to the heap because the caller may be gone when it runs. On the GTK
    // thread, while the main loop runs, g_main_context_invoke calls it at once, ahead of callbacks
    // that are still queued.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        heap);
}

void run_page_script(const std::string& script) {
    post_gtk([script] {
        // A script that arrives before the view exists is dropped, not kept for later. No callback
        // is given, so an error inside the script goes unnoticed here.
        if (g_shell && g_shell->view)
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    });
}

class PageEventSink : public core::EventSink {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
        // Only posts the script, so the emitting thread never waits for the page.
        run_page_script(event_script(name, core::reply_text(payload)));
    }
};

// ---- assets ---------------------------------------------------------------

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// The string's bytes, handed over without a copy.
GBytes* bytes_taking(std::string text) {
    // The string object itself goes to the heap, so its bytes keep their address even when they
    // are stored inside the object. It is deleted when the last reference to the GBytes goes.
    auto* body = new std::string(std::move(text));
    return g_bytes_new_with_free_func(body->data(), body->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, body);
}

void finish_request(WebKitURISchemeRequest* request, AssetAnswer answer) {
    GBytes* bytes = bytes_taking(std::move(answer.body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The length comes from the GBytes, because answer.body has been moved from by now.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // An empty policy sends no header at all, rather than a header without a value.
    if (!answer.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer.policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds the stream and the stream holds the bytes, so these calls give up only
    // the references of this function.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!g_str_has_prefix(uri, "tavro://localhost/") && std::string_view(uri) != "tavro://localhost")
        return fail_request(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    auto answer = g_shell->options.context.serve(webkit_uri_scheme_request_get_path(request));
    if (!answer) return fail_request(request, G_IO_ERROR_FAILED, answer.error().c_str());
    finish_request(request, std::move(*answer));
}

// ---- bridge and navigation ---------------------------------------------------

// The wallpaper's frosted panels (backdrop blur) exist only in a composited
// page; the page's first request for a wallpaper turns compositing on for good,
// before its answer can show one.
constexpr std::string_view kNeedsCompositing = "wallpaper_load_media";

void enable_compositing() {
    // Posted for each call of the wallpaper command, so repeats must do nothing. A shell that
    // started composited never changes its policy here.
    if (!g_shell || !g_shell->view || g_shell->composited) return;
    g_shell->composited = true;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g_shell->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

// Entry point of the page's calls, on the GTK thread. The message must be text; anything else is
// logged and dropped without an answer, since there is no call id to answer to.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        core::write_log_line(g_shell->options.data_dir, "WARN", "Refused page call: not a text message");
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string raw(text);
    g_free(text);
    // The user script exists only in the top document of the app's origin;
    // the view never leaves that origin, so the current address confirms it.
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    // Before the first load the view has no address, and then the call does not count as coming
    // from the top document.
    bool top = uri && g_str_has_prefix(uri, kPageOrigin.data());
    // The reply can run later and on another thread, so it captures nothing and touches no widget:
    // it parks under a lock or posts a script.
    g_shell->bridge->handle(raw, top, [](uint64_t id, bool ok, std::string json) {
        // A text of 262144 bytes is parked, one of 262143 bytes still goes as a script.
        if (json.size() >= kParkedAnswerBytes) {
            // Parked before the page is told, or the page could ask for an answer that is not
            // there yet.
            g_shell->parked.park(id, std::move(json));
            run_page_script(parked_answer_script(id, ok));
            return;
        }
        run_page_script(answer_script(id, ok, json));
    });
}

// The page takes a parked answer: {"key","id"} in, the answer's text out as
// one string, which the page parses as JSON.
gboolean on_parked_answer_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) {
    // Stays empty for each kind of refusal: a message that is not text, broken JSON, a wrong key,
    // or an id that is unknown or already taken. The page gets the same error for all of them.
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        auto msg = json::parse(raw);
        g_free(raw);
        if (msg && msg->is_object()) {
            // The key and the type of the id are tested before take runs, because take removes the
            // answer: a refused request must leave it for the rightful one.
            auto key = msg->find("key");
            auto id = msg->find("id");
            if (key != msg->end() && key->is_string() && g_shell->bridge->key_matches(key->get<std::string>()) &&
                id != msg->end() && id->is_number_unsigned())
                text = g_shell->parked.take(id->get<uint64_t>());
        }
    }
    if (!text) {
        webkit_script_message_reply_return_error_message(reply, "no such answer");
        // TRUE tells WebKit that this handler deals with the reply, which has been sent by then.
        return TRUE;
    }
    // The text is moved into the GBytes, so a large answer is not copied at this step.
    GBytes* bytes = bytes_taking(std::move(*text));
    JSCValue* out = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    return TRUE;
}

bool is_web_address(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    bool own = uri.starts_with(kPageOrigin) || uri == "tavro://localhost";
    bool frame_source = uri.starts_with("blob:") || uri.starts_with("data:") || uri == "about:blank" ||
                        uri == "about:srcdoc";
    // blob:, data: and about: documents are for frames (frame-src); should
    // the top document commit one, on_load_changed brings the page back.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own || frame_source)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Leaving the app's origin or opening a window: outside pages go to the
    // system browser, everything else is refused.
    if (is_web_address(uri) && g_shell->options.open_external &&
        webkit_navigation_action_is_user_gesture(action))
        g_shell->options.open_external(uri);
    // Also reached after the system browser was asked to open the address: the view itself must
    // stay where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // From the commit on, the view's address is that of the new document; earlier events would
    // test too soon.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The address loaded here passes this test itself, so bringing the page back cannot repeat
    // without end.
    if (!uri || !g_str_has_prefix(uri, kPageOrigin.data()))
        webkit_web_view_load_uri(view, "tavro://localhost/index.html");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    core::write_log_line(g_shell->options.data_dir, "WARN",
                         fmt::format("Page load failed: {}: {}", uri ? uri : "", error ? error->message : ""));
    // Only logs; FALSE leaves the rest to WebKit's own handling of the failure.
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    core::write_log_line(g_shell->options.data_dir, "ERROR",
                         fmt::format("Page process ended ({}); reloading", static_cast<int>(reason)));
    // Loading again starts a new page process. The bridge script belongs to the content manager,
    // not to the lost process, so the new page gets it as well.
    webkit_web_view_load_uri(g_shell->view, "tavro://localhost/index.html");
}

// Null refuses a second view, so a script's attempt to open a window yields none.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- window -------------------------------------------------------------------

std::optional<core::WindowBounds> bounds_now() {
    if (!g_shell || !g_shell->window) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    // The GDK window exists only once the widget is realized; until then there are no bounds to
    // report.
    GdkWindow* gdk = gtk_widget_get_window(g_shell->window);
    if (!gdk) return std::nullopt;
    GdkRectangle frame{};
    // The position is that of the outer frame, while the size below leaves the decorations out.
    // restore_bounds passes them to gtk_window_move and gtk_window_set_default_size, which use the
    // same meanings.
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
    gtk_window_get_size(GTK_WINDOW(g_shell->window), &w, &h);
    // GTK counts in logical pixels and the stored bounds in device pixels. At scale 2 a window at
    // (100, 50) of 1200 by 800 is reported as (200, 100) and 2400 by 1600; restore_bounds divides
    // by the scale again.
    int scale = gtk_widget_get_scale_factor(g_shell->window);
    return core::WindowBounds{x * scale, y * scale, static_cast<uint32_t>(w * scale),
                              static_cast<uint32_t>(h * scale)};
}

void show_now() {
    if (!g_shell || !g_shell->window) return;
    // Showing brings back a window hidden in the tray, deiconify one that is minimised, and
    // present raises it and asks for the focus. Each does no harm when its case does not apply.
    gtk_widget_show(g_shell->window);
    gtk_window_deiconify(GTK_WINDOW(g_shell->window));
    gtk_window_present(GTK_WINDOW(g_shell->window));
}

// The common end of every quit path, to be called on the GTK thread because it destroys dialogs.
// Secret prompts are cancelled first, so that no thread stays blocked in one during the shutdown.
// _exit skips exit handlers, static destructors and the flushing of stdio, hence the explicit
// flush before it. Termination signals arrive here through the main loop, not inside a signal
// handler, so locks and widgets may be used.
[[noreturn]] void quit_now() {
    cancel_secret_dialogs();
    core::graceful_shutdown(g_shell->options.data_dir, [] { save_window_bounds(); });
    // Work still running must neither hang nor crash the exit.
    std::fflush(nullptr);
    ::_exit(0);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
    // Saved in both cases, before the window is hidden or the process ends.
    save_window_bounds();
    // Asked anew at each close; without the function, or when it says no, closing quits.
    if (g_shell->options.close_to_tray && g_shell->options.close_to_tray()) {
        gtk_widget_hide(widget);
        // TRUE stops GTK's default answer to the event, which would destroy the window.
        return TRUE;
    }
    quit_now();
}

// Applied before the window is first shown, so the window manager places it
// where it was instead of moving it after the fact: size first, then position.
bool restore_bounds(const std::optional<core::WindowBounds>& b) {
    // False leaves the placing to the caller, which then centres the window.
    if (!b || !core::window_bounds_restorable(*b)) return false;
    int scale = gtk_widget_get_scale_factor(g_shell->window);
    gtk_window_set_default_size(GTK_WINDOW(g_shell->window), static_cast<int>(b->width) / scale,
                                static_cast<int>(b->height) / scale);
    gtk_window_move(GTK_WINDOW(g_shell->window), b->x / scale, b->y / scale);
    return true;
}

// ---- tray -----------------------------------------------------------------------

void on_menu_item(GtkMenuItem* item, gpointer) {
    // The handler already runs on the GTK thread, so on_tray_menu_event acts at once instead of
    // waiting.
    on_tray_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavro-id")));
}

GtkWidget* build_tray_menu() {
    GtkWidget* menu = gtk_menu_new();
    // The show item has to stay first: build_tray uses the menu's first child for the middle
    // click.
    for (auto [id, label] : {std::pair{"tray_show", "显示Tavro主窗口"}, std::pair{"tray_hide", "隐藏到系统托盘"},
                             std::pair{"tray_quit", "退出Tavro"}}) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        // The ids are literals that live as long as the program, so the bare pointer is stored
        // without a function to free it.
        g_object_set_data(G_OBJECT(item), "tavro-id", const_cast<char*>(id));
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void build_tray() {
    g_shell->tray_menu = build_tray_menu();
    // The menu has no parent that would own it, so the shell takes over its floating reference and
    // keeps it.
    g_object_ref_sink(g_shell->tray_menu);
#ifdef TQ_HAVE_APPINDICATOR
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AppIndicator* ind = app_indicator_new(kTrayId.data(), "dialog-information",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(ind, kTrayTooltip.data());
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(ind, GTK_MENU(g_shell->tray_menu));
    // The indicator's secondary activation (middle click) runs the show item.
    GList* items = gtk_container_get_children(GTK_CONTAINER(g_shell->tray_menu));
    // The first child is the show item, because build_tray_menu appends it first.
    if (items) app_indicator_set_secondary_activate_target(ind, GTK_WIDGET(items->data));
    g_list_free(items);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_shell->tray = G_OBJECT(ind);
#else
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("dialog-information");
    gtk_status_icon_set_tooltip_text(icon, kTrayTooltip.data());
    gtk_status_icon_set_title(icon, kTrayTooltip.data());
    // The plus sign turns the lambda into a plain function pointer, which the cast in G_CALLBACK
    // needs.
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer) { on_tray_icon_activated(); }),
                     nullptr);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer) {
                         // Without an event GTK takes the current one, here the click on the icon,
                         // to place the menu.
                         gtk_menu_popup_at_pointer(GTK_MENU(g_shell->tray_menu), nullptr);
                     }),
                     nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_shell->tray = G_OBJECT(icon);
#endif
}

// ---- setup ------------------------------------------------------------------------

WebKitWebView* build_view() {
    auto data = (g_shell->options.data_dir / "webview").string();
    auto cache = (g_shell->options.data_dir / "webview-cache").string();
    // Cookies, storage and the HSTS list are the user's alone.
    util::make_private_dir(data);
    util::make_private_dir(cache);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The context keeps a reference to the manager, so the local one is given up next. The context
    // and the content manager are handed on to the view in the same way further down.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One page that never navigates: no back-forward or large memory cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kAppScheme.data(), on_scheme_request, nullptr, nullptr);

    // The scripts and channels are set up before the view exists and loads, so the page's first
    // script already finds the bridge.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The script text contains the invoke key, so it is injected only into the top frame and only
    // for addresses of the page's own origin. The array ends with a null pointer.
    const char* allow[] = {"tavro://localhost/*", nullptr};
    std::string script = bridge_script(g_shell->options.invoke_key, BridgeTransport::webkit);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // The signal's detail names the channel. It is connected before the channel is registered, so
    // that no message can arrive without a handler.
    std::string signal = fmt::format("script-message-received::{}", kMessageChannel);
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, kMessageChannel.data());
    const std::string parked = fmt::format("script-message-with-reply-received::{}", kParkedAnswerChannel);
    g_signal_connect(ucm, parked.c_str(), G_CALLBACK(on_parked_answer_request), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kParkedAnswerChannel.data(),
                                                                            nullptr);

    // Made with g_object_new because both properties can be set only at construction.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Holds until enable_compositing switches the policy on the same settings object.
    if (!g_shell->composited)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    install_file_chooser(ucm, view);
    g_object_unref(ucm);
    // The view still has its floating reference, which the window's container takes over when it
    // is added.
    return view;
}

// Until the page has painted, the window and the view show the page's own
// background instead of white; the colour, for the window's own background.
std::optional<GdkRGBA> paint_saved_theme(GtkWidget* window, WebKitWebView* view, const std::string& theme) {
    const std::string colour(page_background_colour(theme));
    GdkRGBA rgba;
    // A colour that GDK cannot read leaves the toolkit's defaults in place, and the caller then
    // skips fill_until_first_paint as well.
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return std::nullopt;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    // The view's own colour covers only the view; this rule is for the window around and behind
    // it.
    const std::string rule = fmt::format("window {{ background-color: {}; }}", colour);
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return rgba;
}

// From its map until the toolkit first paints it (hundreds of milliseconds
// at a start) the X server fills the window with the window's own
// background, which the toolkit leaves unset: black. Given the page's
// colour, that gap looks like the page.
void fill_until_first_paint(GtkWidget* window, const GdkRGBA& colour) {
    // Realizing creates the X window without mapping it, so the colour is in place before anything
    // is visible. This must therefore run before the window is shown.
    gtk_widget_realize(window);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

// Looks for a render node of a graphics device. A folder with "card0" and "renderD128" gives
// false, one with only "card0" gives true.
bool prefer_cpu_painting(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    // A folder that is missing or cannot be opened yields no entries, which also means painting on
    // the CPU.
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec))
        if (entry.path().filename().string().starts_with("renderD")) return false;
    return true;
}

// The calling thread becomes the GTK thread and stays in the main loop. An error is returned only
// before the shell is created; after that the function ends with the process and never returns a
// success.
Result<void> run_window_shell(ShellOptions options) {
    if (g_shell) return fail("窗口外壳已在运行");
    // Before any WebKit process starts (they read it once); a value the user
    // set is kept.
    const bool cpu_painting = prefer_cpu_painting();
    if (cpu_painting) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return fail("无法连接到图形显示（DISPLAY）");
    // Created only after GTK has reached the display, so a failed start leaves g_shell null and
    // the public functions keep answering that there is no window.
    g_shell = new Shell{};
    g_shell->options = std::move(options);
    g_shell->gtk_thread = std::this_thread::get_id();
    // Painted on the CPU, a composited page still runs its layers through a
    // software GL in the web process (some 60 MiB); until something needs
    // compositing the page is painted straight into the window.
    g_shell->composited = !cpu_painting;
    g_shell->router = std::make_unique<CommandRouter>([dispatch = g_shell->options.dispatch](core::CommandCall call) {
        // Posted before the command is dispatched, so the switch is queued ahead of the script
        // that brings the answer.
        if (call.name == kNeedsCompositing) post_gtk(enable_compositing);
        return dispatch(std::move(call));
    });
    g_shell->bridge = std::make_unique<Bridge>(g_shell->options.invoke_key, *g_shell->router,
                                               g_shell->options.data_dir);
    core::install_event_sink(std::make_shared<PageEventSink>());
    // Both dialogs get on_gtk_thread so that they can refuse a call which would block the loop
    // they depend on.
    core::install_secret_prompt(make_secret_dialog_prompt(&on_gtk_thread));
    workspace::install_folder_picker(make_folder_dialog_picker(&on_gtk_thread));

    // A reference into the stored options, since `options` itself has been moved from.
    const AppContext& ctx = g_shell->options.context;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), ctx.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), ctx.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.width, ctx.height);
    GdkGeometry hints{};
    hints.min_width = ctx.min_width;
    hints.min_height = ctx.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);

    g_shell->view = build_view();
    const auto& start_theme = g_shell->options.start_theme;
    // A given start theme wins over the saved one; with neither, page_background_colour is asked
    // with an empty name.
    const std::string theme = start_theme ? *start_theme : ctx.saved_theme ? ctx.saved_theme() : std::string();
    const auto ground = paint_saved_theme(window, g_shell->view, theme);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));
    // Only starts the load; the page's requests are answered when the main loop runs.
    webkit_web_view_load_uri(g_shell->view, "tavro://localhost/index.html");
    // Setup: bounds, tray, wake listener, hotkey, background services.
    if (!restore_bounds(g_shell->options.saved_bounds))
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (ground) fill_until_first_paint(window, *ground);
    gtk_widget_show_all(window);
    build_tray();
    if (g_shell->options.start_wake_listener) g_shell->options.start_wake_listener([] { show_main_window(); });
    core::install_hotkey_registrar(make_x11_hotkey_registrar());
    // The action runs on the hotkey's listening thread and reaches the window through on_gtk. A
    // failed registration is only logged and the start goes on, and an empty success logs nothing.
    auto registered = core::register_global_hotkey(g_shell->options.global_hotkey, [] { toggle_main_window(); });
    if (!registered)
        core::write_log_line(g_shell->options.data_dir, "WARN",
                             fmt::format("Global hotkey init skipped: {}", registered.error()));
    else if (!registered->empty())
        core::write_log_line(g_shell->options.data_dir, "INFO",
                             fmt::format("Global hotkey registered: {}", g_shell->options.global_hotkey));
    // Runs before the background services start, for work that has to be done ahead of them.
    if (g_shell->options.before_services) g_shell->options.before_services();
    if (g_shell->options.spawn) core::start_background_services(g_shell->options.spawn);
    // A termination request from the session takes the quit path.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, [](gpointer) -> gboolean { quit_now(); }, nullptr);
    // Called last before the loop: the window, tray and hotkey steps are done, but no event has
    // been handled by gtk_main yet.
    if (g_shell->options.on_ready) g_shell->options.on_ready();

    gtk_main();
    // Should the loop ever end, the process leaves by the same path as a normal quit.
    quit_now();
}

void show_main_window() {
    if (!g_shell) return;
    on_gtk([] { show_now(); });
}

void hide_main_window() {
    if (!g_shell) return;
    on_gtk([] {
        if (g_shell->window) gtk_widget_hide(g_shell->window);
    });
}

void toggle_main_window() {
    if (!g_shell) return;
    on_gtk([] {
        if (!g_shell->window) return;
        bool visible = gtk_widget_get_visible(g_shell->window);
        bool focused = gtk_window_is_active(GTK_WINDOW(g_shell->window));
        // A window that is visible but lies behind another is brought forward; only one that also
        // has the focus is hidden. A hidden or minimised window is shown.
        if (visible && focused)
            gtk_widget_hide(g_shell->window);
        else
            show_now();
    });
}

bool page_composited() {
    if (!g_shell) return false;
    // Read on the GTK thread, where enable_compositing writes it, because the flag has no lock.
    return on_gtk([] { return g_shell->composited; });
}

bool main_window_visible() {
    if (!g_shell) return false;
    return on_gtk([] { return g_shell->window && gtk_widget_get_visible(g_shell->window); });
}

std::optional<core::WindowBounds> main_window_bounds() {
    if (!g_shell) return std::nullopt;
    return on_gtk([] { return bounds_now(); });
}

// An unknown id does nothing. For "tray_quit" the call does not return, since the process ends
// while the caller waits.
void on_tray_menu_event(std::string_view item_id) {
    if (!g_shell) return;
    std::string id(item_id);
    on_gtk([id] {
        if (id == "tray_show")
            show_now();
        else if (id == "tray_hide")
            gtk_widget_hide(g_shell->window);
        else if (id == "tray_quit")
            quit_now();
    });
}

void on_tray_icon_activated() { show_main_window(); }

void request_main_window_close() {
    if (!g_shell) return;
    on_gtk([] {
        // Sends the window the event of a user's close, so that on_delete_event decides between
        // hiding and quitting as usual.
        GdkEvent* ev = gdk_event_new(GDK_DELETE);
        // The event owns a reference to its window and gives it up in gdk_event_free, hence the
        // extra one.
        ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_shell->window)));
        ev->any.send_event = TRUE;
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    });
}

// Must be called from a thread other than the GTK one: the snapshot is delivered by the main loop,
// which the wait at the end would block. The result is false when there is no snapshot or the file
// cannot be written.
bool save_page_snapshot(const std::filesystem::path& png) {
    if (!g_shell) return false;
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    struct Ctx {
        std::shared_ptr<std::promise<bool>> promise;
        std::string path;
    };
    post_gtk([promise, path = png.string()] {
        webkit_web_view_get_snapshot(
            g_shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                // Takes over the context made for this request and frees it after the promise is
                // set.
                std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                bool ok = surface && cairo_surface_write_to_png(surface, ctx->path.c_str()) == CAIRO_STATUS_SUCCESS;
                if (surface) cairo_surface_destroy(surface);
                ctx->promise->set_value(ok);
            },
            new Ctx{promise, path});
    });
    return future.get();
}

// Runs `body` as the body of an asynchronous function, so it needs a return statement to give a
// value, and a returned promise is awaited. The result is the value as JSON text. As with
// save_page_snapshot, the GTK thread must not call it, because it waits for the main loop.
Result<std::string> run_page_function(const std::string& body) {
    if (!g_shell) return fail("no window");
    using Out = Result<std::string>;
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    post_gtk([promise, body] {
        // The C callback gets a heap-allocated shared pointer, which it takes over and deletes on
        // both of its paths.
        auto* holder = new std::shared_ptr<std::promise<Out>>(promise);
        webkit_web_view_call_async_javascript_function(
            g_shell->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<Out>>> h(
                    static_cast<std::shared_ptr<std::promise<Out>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
                // No value means that the script threw or could not run; its message becomes the
                // error of the result.
                if (!value) {
                    (*h)->set_value(fail(error ? error->message : "failed"));
                    if (error) g_error_free(error);
                    return;
                }
                // A value that has no JSON form gives no text here and is reported as "null".
                char* json = jsc_value_to_json(value, 0);
                (*h)->set_value(std::string(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
            },
            holder);
    });
    return future.get();
}

std::optional<std::vector<ChooserFilterView>> file_chooser_filters(
    const std::filesystem::path& folder) {
    if (!g_shell) return std::nullopt;
    // The reference to `folder` stays valid because on_gtk waits for the lambda.
    return on_gtk([&] { return open_file_chooser_filters(folder); });
}

bool file_chooser_choose(const std::filesystem::path& file) {
    return g_shell && on_gtk([&] { return choose_in_file_chooser(file); });
}

void save_window_bounds() {
    if (!g_shell) return;
    auto b = on_gtk([] { return bounds_now(); });
    // A window smaller than the minimum is not a state worth restoring, so such bounds are never
    // handed to store_bounds.
    if (!b || b->width < static_cast<uint32_t>(kMinWidth) || b->height < static_cast<uint32_t>(kMinHeight)) return;
    // Runs on the calling thread; only the reading of the bounds needs the GTK thread.
    if (g_shell->options.store_bounds) g_shell->options.store_bounds(*b);
}

}  // namespace tq::shell

