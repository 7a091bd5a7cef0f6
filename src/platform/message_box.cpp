/*
 * Tries to show an error in a GTK dialog and prints it to standard error if that fails. A false
 * from any step in show_gtk_dialog sends show_error_box on to the printed line, while a true means
 * the dialog was run and is gone. Without a display GTK is not even loaded.
 */
#include "platform/message_box.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tq::platform {
namespace {

// The few GTK 3 entry points a message dialog needs, with their C types.
using GtkInitCheck = int (*)(int*, char***);
using GtkMessageDialogNew = void* (*)(void*, int, int, int, const char*, ...);
using GtkWindowSetTitle = void (*)(void*, const char*);
using GtkDialogRun = int (*)(void*);
using GtkWidgetDestroy = void (*)(void*);
using GtkEventsPending = int (*)();
using GtkMainIteration = int (*)();

constexpr int kGtkMessageError = 3;
constexpr int kGtkButtonsOk = 1;
constexpr int kGtkDialogModal = 1;

bool has_display() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty counts as no display.
        if (v && *v) return true;
    }
    return false;
}

bool show_gtk_dialog(const std::string& caption, const std::string& text) {
    // Never closed: GTK cannot be unloaded once initialised.
    void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!gtk) return false;
    auto init_check = reinterpret_cast<GtkInitCheck>(::dlsym(gtk, "gtk_init_check"));
    auto dialog_new = reinterpret_cast<GtkMessageDialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
    auto set_title = reinterpret_cast<GtkWindowSetTitle>(::dlsym(gtk, "gtk_window_set_title"));
    auto run = reinterpret_cast<GtkDialogRun>(::dlsym(gtk, "gtk_dialog_run"));
    auto destroy = reinterpret_cast<GtkWidgetDestroy>(::dlsym(gtk, "gtk_widget_destroy"));
    auto pending = reinterpret_cast<GtkEventsPending>(::dlsym(gtk, "gtk_events_pending"));
    auto iterate = reinterpret_cast<GtkMainIteration>(::dlsym(gtk, "gtk_main_iteration"));
    // Checked before the first call, so a library that lacks one of these symbols leads to the
    // fallback and not to a call through null.
    if (!init_check || !dialog_new || !set_title || !run || !destroy || !pending || !iterate)
        return false;
    // Unlike gtk_init, this returns false when the display cannot be opened instead of ending the
    // program.
    if (!init_check(nullptr, nullptr)) return false;
    // The text goes through "%s" so a '%' in a path is shown, not expanded.
    void* dialog =
        dialog_new(nullptr, kGtkDialogModal, kGtkMessageError, kGtkButtonsOk, "%s", text.c_str());
    if (!dialog) return false;
    set_title(dialog, caption.c_str());
    run(dialog);
    // The pending events must still be handled for the window to leave the screen, as no GTK main
    // loop runs after this.
    destroy(dialog);
    while (pending()) iterate();
    return true;
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text) {
    // A string_view need not end in a null byte, which the C calls below rely on.
    std::string c(caption), t(text);
    if (has_display() && show_gtk_dialog(c, t)) return;
    std::fprintf(stderr, "%s: %s\n", c.c_str(), t.c_str());
    std::fflush(stderr);
}

}  // namespace tq::platform
