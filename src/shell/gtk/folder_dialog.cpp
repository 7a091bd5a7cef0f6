/*
 * Lets a thread other than the GTK one ask for a folder: it posts a dialog to the main context and
 * blocks on a future until the dialog's response fills it. The heap-allocated request passes from
 * the asking thread to the posted callback and on to the response handler, which deletes it.
 */
#include "shell/gtk/folder_dialog.hpp"

#include <future>
#include <string>

#include <gtk/gtk.h>

namespace tq::shell {
namespace {

struct Request {
    std::string title;
    std::promise<Result<std::string>> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* req = static_cast<Request*>(data);
    // Stays empty on a cancel or when the choice has no local path; the asker gets that as a
    // success with empty text, not as an error.
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    req->answer.set_value(std::move(chosen));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    delete req;
}

class FolderDialogPicker : public workspace::FolderPicker {
public:
    explicit FolderDialogPicker(bool (*on_gtk_thread)()) : on_gtk_thread_(on_gtk_thread) {}

    Result<std::string> show(std::string_view title) override {
        // Waiting here would block the loop that shows the dialog.
        if (on_gtk_thread_()) return fail("不能在界面线程上等待目录选择");
        auto* req = new Request{std::string(title), {}};
        // The future is taken before the request is posted, because the response handler may have
        // deleted the request by the time the invoke call returns.
        auto future = req->answer.get_future();
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Request*>(data);
                GtkWidget* dialog = gtk_file_chooser_dialog_new(
                    r->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                    "选择", GTK_RESPONSE_ACCEPT, nullptr);
                // Nothing waits inside this callback: it shows the dialog and returns, and the
                // running main loop delivers the response.
                gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
                g_signal_connect(dialog, "response", G_CALLBACK(on_response), r);
                gtk_widget_show_all(dialog);
                gtk_window_present(GTK_WINDOW(dialog));
                return G_SOURCE_REMOVE;
            },
            req);
        return future.get();
    }

private:
    bool (*on_gtk_thread_)();
};

}  // namespace

std::shared_ptr<workspace::FolderPicker> make_folder_dialog_picker(bool (*on_gtk_thread)()) {
    return std::make_shared<FolderDialogPicker>(on_gtk_thread);
}

}  // namespace tq::shell
