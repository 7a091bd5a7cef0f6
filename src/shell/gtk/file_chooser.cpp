/*
 * Answers the page's file inputs with a GTK file chooser, in asynchronous steps. A click listener
 * in a separate script world notes the accept text of the clicked input; when the view asks for a
 * chooser, the note is read back, parsed and turned into the dialog's filters, and the dialog's
 * response selects files or cancels the request. The open dialog is kept in a plain global without
 * a lock, so this code belongs on the GTK thread. The functions at the end inspect and drive that
 * dialog from outside.
 */
#include "shell/gtk/file_chooser.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tq::shell {
namespace {

// The page's own scripts cannot see or change what this world notes.
constexpr const char* kWorld = "tavro-file-chooser";
// The listener runs in the capture phase (the last argument is true), so the note is taken on the
// way down to the input. An input without an accept list stores empty text, which replaces the
// note of the input clicked before it.
constexpr const char* kNoteScript =
    "document.addEventListener('click', (e) => {"
    " const t = e.target;"
    " if (t instanceof HTMLInputElement && t.type === 'file') window.__openedAccept = t.accept || "
    "'';"
    "}, true);";

// The chooser shown last, or null; a borrowed pointer that on_chooser_response clears before the
// dialog is destroyed.
GtkWidget* g_open_chooser = nullptr;

// GTK's patterns match case-sensitively: "*.[pP][dD][fF]" lists NOTES.PDF too.
std::string any_case_pattern(std::string_view ext) {
    // ".7z" gives "*.7[zZ]": dots and digits pass unchanged. A character with a meaning in
    // patterns is put into brackets, "[*]" for instance, so that it matches only itself.
    std::string out = "*";
    for (char c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
            out += std::string("[") + static_cast<char>(std::tolower(u)) +
                   static_cast<char>(std::toupper(u)) + "]";
        else if (c == '*' || c == '?' || c == '[' || c == ']')
            out += std::string("[") + c + "]";
        else
            out += c;
    }
    return out;
}

std::string accepted_filter_name(const AcceptList& list) {
    std::string name = "支持的文件（";
    bool first = true;
    for (const auto& e : list.extensions) {
        name += (first ? "" : " ") + e;
        first = false;
    }
    for (const auto& m : list.mime_types) {
        name += (first ? "" : " ") + (m == "image/*" ? std::string("图片") : m);
        first = false;
    }
    return name + "）";
}

// `data` carries the reference taken in on_run_file_chooser. The request is answered once, by
// selecting or cancelling, and then released; closing the dialog without a choice also counts as a
// cancel.
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<const gchar*> files;
        // The array borrows its strings from `names` and ends with a null pointer, as WebKit
        // expects, so the list is freed only after the files are handed over.
        for (GSList* n = names; n; n = n->next) files.push_back(static_cast<const gchar*>(n->data));
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, files.data());
        g_slist_free_full(names, g_free);
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
    // Another chooser may have been opened since; its pointer must stay.
    if (g_open_chooser == GTK_WIDGET(dialog)) g_open_chooser = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Ctrl+L shows the location field and gives it the focus before it is
// realized, which waits for the next frame: keys typed or pasted in between
// would be handed by the dialog to a widget not yet realized (a toolkit
// critical each, and the key lost). The focus is realized before the dialog
// passes a key on.
gboolean realize_focus_first(GtkWidget* dialog, GdkEvent*, gpointer) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus && gtk_widget_get_visible(focus) && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
    // FALSE passes the key on to the dialog's own handler, which runs after this one.
    return FALSE;
}

void show_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                  const std::string& accept) {
    AcceptList list = parse_accept(accept);
    // Without a noted input the request's own MIME types still hold.
    if (list.extensions.empty() && list.mime_types.empty())
        if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
            for (; *types; ++types) list.mime_types.emplace_back(*types);
    // A view outside any window is its own toplevel, so the result is checked before it serves as
    // the parent.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "选择文件", GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
        "取消", GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser,
                                         webkit_file_chooser_request_get_select_multiple(request));
    // The response handler reads file names, which only local files are certain to have.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The rules inside one filter are alternatives: a file is listed when any pattern or MIME type
    // matches. Without an accept list only the filter for all files is offered.
    if (!list.extensions.empty() || !list.mime_types.empty()) {
        GtkFileFilter* accepted = gtk_file_filter_new();
        gtk_file_filter_set_name(accepted, accepted_filter_name(list).c_str());
        for (const auto& e : list.extensions)
            gtk_file_filter_add_pattern(accepted, any_case_pattern(e).c_str());
        for (const auto& m : list.mime_types) gtk_file_filter_add_mime_type(accepted, m.c_str());
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, accepted);
        gtk_file_chooser_set_filter(chooser, accepted);
    }
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "所有文件");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), request);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(realize_focus_first), nullptr);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(realize_focus_first), nullptr);
    g_open_chooser = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

// What the script callback needs to open the dialog. The view is borrowed; the request comes with
// the reference taken for it.
struct PendingChooser {
    WebKitWebView* view;
    WebKitFileChooserRequest* request;
};

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    // The answer comes long after this handler has returned, so the request needs a reference of
    // its own.
    g_object_ref(request);
    webkit_web_view_evaluate_javascript(
        view, "window.__openedAccept || ''", -1, kWorld, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
            // Stays empty when the script fails or gives no text; show_chooser then falls back to
            // the request's own MIME types.
            std::string accept;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src),
                                                                             res, nullptr)) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    accept = text ? text : "";
                    g_free(text);
                }
                g_object_unref(value);
            }
            show_chooser(pending->view, pending->request, accept);
        },
        new PendingChooser{view, request});
    // TRUE claims the request, which keeps the view from opening its own chooser.
    return TRUE;
}

std::string trimmed_lower(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

AcceptList parse_accept(std::string_view accept) {
    AcceptList out;
    // After the last item `at` is one past the size, which ends the loop: ".txt" has size 4, so
    // `comma` is 4 and `at` becomes 5. After a trailing comma `at` equals the size, and substr
    // still accepts that.
    for (size_t at = 0; at <= accept.size();) {
        size_t comma = accept.find(',', at);
        if (comma == std::string_view::npos) comma = accept.size();
        std::string item = trimmed_lower(accept.substr(at, comma - at));
        at = comma + 1;
        if (item.size() > 1 && item.front() == '.') {
            if (std::ranges::find(out.extensions, item) == out.extensions.end())
                out.extensions.push_back(item);
        } else if (item.find('/') != std::string::npos) {
            if (std::ranges::find(out.mime_types, item) == out.mime_types.end())
                out.mime_types.push_back(item);
        }
    }
    return out;
}

// The script must be in the same world as the later read of window.__openedAccept, since each
// world has its own globals. It has to be added before the page loads, as it runs at document
// start.
void install_file_chooser(WebKitUserContentManager* ucm, WebKitWebView* view) {
    WebKitUserScript* us = webkit_user_script_new_for_world(
        kNoteScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

std::optional<std::vector<ChooserFilterView>> open_file_chooser_filters(
    const std::filesystem::path& folder) {
    if (!g_open_chooser) return std::nullopt;
    auto* chooser = GTK_FILE_CHOOSER(g_open_chooser);
    std::vector<std::filesystem::path> files;
    // With the error code a folder that cannot be opened gives no files instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::ranges::sort(files);
    // Only the list's nodes belong to the caller, not the filters, hence the plain g_slist_free
    // below.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    std::vector<ChooserFilterView> out;
    for (GSList* f = filters; f; f = f->next) {
        auto* filter = GTK_FILE_FILTER(f->data);
        ChooserFilterView view{
            gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : "", {}};
        for (const auto& path : files) {
            // The content type the chooser itself reads for a listed file.
            GFile* file = g_file_new_for_path(path.c_str());
            GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
            char* mime =
                info ? g_content_type_get_mime_type(g_file_info_get_content_type(info)) : nullptr;
            const std::string name = path.filename().string();
            GtkFileFilterInfo probe{};
            // `contains` tells the filter which fields are filled in. Without a MIME type the flag
            // is left out, and then a MIME rule cannot match.
            probe.contains = static_cast<GtkFileFilterFlags>(
                GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME |
                (mime ? GTK_FILE_FILTER_MIME_TYPE : 0));
            probe.filename = path.c_str();
            probe.display_name = name.c_str();
            probe.mime_type = mime;
            if (gtk_file_filter_filter(filter, &probe)) view.listed.push_back(name);
            g_free(mime);
            if (info) g_object_unref(info);
            g_object_unref(file);
        }
        if (filter == current)
            out.insert(out.begin(), std::move(view));
        else
            out.push_back(std::move(view));
    }
    g_slist_free(filters);
    return out;
}

// True means only that the attempt has begun; the timer below answers the dialog later.
bool choose_in_file_chooser(const std::filesystem::path& file) {
    if (!g_open_chooser) return false;
    auto* chooser = GTK_FILE_CHOOSER(g_open_chooser);
    gtk_file_chooser_unselect_all(chooser);
    gtk_file_chooser_select_filename(chooser, file.c_str());
    // The chooser selects once it has read the folder: answer then, as the
    // user's 打开 would, or give up after some five seconds.
    struct Wait {
        std::string path;
        // 100 ticks of 50 ms make the five seconds.
        int ticks = 100;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            // The dialog was answered in the meantime, so there is nothing left to do. GLib frees
            // the Wait through the destroy function when the source goes.
            if (!g_open_chooser) return G_SOURCE_REMOVE;
            char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(g_open_chooser));
            const bool ready = chosen && w->path == chosen;
            g_free(chosen);
            // The response runs on_chooser_response at once, which destroys the dialog, so the
            // same condition must also remove the timer below.
            if (ready || --w->ticks <= 0)
                gtk_dialog_response(GTK_DIALOG(g_open_chooser),
                                    ready ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            return ready || w->ticks <= 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new Wait{file.string()}, [](gpointer data) { delete static_cast<Wait*>(data); });
    return true;
}

}  // namespace tq::shell
