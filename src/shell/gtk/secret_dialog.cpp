/*
 * Asks the user for a secret on behalf of a thread other than the GTK one: the prompt registers a
 * shared record, posts a dialog and blocks on a future. Answers go through finish, which settles
 * the promise, destroys the dialog and drops the record. The set of open records lets a shutdown
 * answer prompts too, even one whose dialog has not been shown yet. The mutex guards only that
 * set; the records' other fields have no lock and belong to the GTK thread.
 */
#include "shell/gtk/secret_dialog.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <set>

#include <gtk/gtk.h>

namespace tq::shell {
namespace {

struct Pending {
    std::promise<core::SecretPromptResult> promise;
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    bool done = false;
};

std::mutex g_mu;
std::set<std::shared_ptr<Pending>> g_open;

void finish(const std::shared_ptr<Pending>& p, core::SecretPromptResult r) {
    // A promise can be set only once, and a second set_value would throw.
    if (p->done) return;
    p->done = true;
    p->promise.set_value(std::move(r));
    if (p->dialog) gtk_widget_destroy(p->dialog);
    p->dialog = nullptr;
    std::lock_guard lock(g_mu);
    g_open.erase(p);
}

void on_response(GtkDialog*, gint response, gpointer data) {
    // A copy, because destroying the dialog in finish also deletes the holder behind `data`.
    auto p = *static_cast<std::shared_ptr<Pending>*>(data);
    if (response == GTK_RESPONSE_OK) {
        std::string text = gtk_entry_get_text(GTK_ENTRY(p->entry));
        // Clear the entry's buffer before the widget goes away.
        gtk_entry_set_text(GTK_ENTRY(p->entry), "");
        finish(p, std::optional<std::string>(std::move(text)));
    } else {
        // The empty optional means cancelled; OK on an empty entry gives an empty string instead.
        finish(p, std::optional<std::string>());
    }
}

void open_dialog(const std::shared_ptr<Pending>& p) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(core::kSecretPromptCaption.data(), nullptr, GTK_DIALOG_MODAL,
                                                    "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* label = gtk_label_new(core::kSecretPromptMessage.data());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 6);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    // Enter in the entry triggers the dialog's default response, OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 6);
    p->dialog = dialog;
    p->entry = entry;
    // The signal keeps a shared pointer of its own, deleted with the closure when the dialog is
    // destroyed.
    auto* holder = new std::shared_ptr<Pending>(p);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), holder,
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

core::SecretPrompt make_secret_dialog_prompt(bool (*on_gtk_thread)()) {
    return [on_gtk_thread]() -> core::SecretPromptResult {
        // Waiting here would block the loop that shows the dialog.
        if (on_gtk_thread()) return fail("系统凭据对话框失败，错误码 2");
        auto p = std::make_shared<Pending>();
        auto future = p->promise.get_future();
        {
            std::lock_guard lock(g_mu);
            // Registered before the dialog is posted, so that cancel_secret_dialogs also finds a
            // prompt still waiting for its callback.
            g_open.insert(p);
        }
        auto* heap = new std::shared_ptr<Pending>(p);
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* h = static_cast<std::shared_ptr<Pending>*>(data);
                // A cancel may have answered the prompt before this callback ran; then no dialog
                // is opened.
                if (!(*h)->done) open_dialog(*h);
                delete h;
                return G_SOURCE_REMOVE;
            },
            heap);
        return future.get();
    };
}

void cancel_secret_dialogs() {
    std::set<std::shared_ptr<Pending>> open;
    {
        std::lock_guard lock(g_mu);
        // Works on a copy, since finish locks the same mutex and erases from g_open.
        open = g_open;
    }
    for (auto& p : open) finish(p, std::optional<std::string>());
}

}  // namespace tq::shell
