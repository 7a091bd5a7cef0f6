// A small GTK window for the desktop tests: a known title, labelled buttons,
// an entry and a red area; or, with --tabs, a notebook of named tabs (copied
// as a browser's program name for the workshop-tab search). It prints one
// line on standard output for every click, key, text change, scroll and tab
// switch it receives, and "ready" lines once it is on screen.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds one window from the command line, then turns the GTK signals it handles into text lines
// through say(), so another process can follow what reached it. main() fills these pointers while
// building the widgets; with --tabs, area and entry stay null, so report_ready tests area before
// using it. The handlers run on the main loop's thread, so the shared variables need no lock.
// map-event must be connected before the window is shown, because the ready lines depend on it.
GtkWidget* window = nullptr;
GtkWidget* area = nullptr;
GtkWidget* entry = nullptr;
bool iconify = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a reader would wait for lines
    // already printed.
    std::fflush(stdout);
}

void on_clicked(GtkButton* b, gpointer) { say(std::string("click ") + gtk_button_get_label(b)); }

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
    const char* name = gdk_keyval_name(ev->keyval);
    // A key value without a name gives a null pointer, which must not reach std::string; it is
    // reported as "?".
    say(std::string(ev->type == GDK_KEY_PRESS ? "press " : "release ") + (name ? name : "?"));
    // FALSE lets the window pass the key on to the focused widget. TRUE would end it here, and
    // typing would never change the entry.
    return FALSE;
}

// The line carries the entry's whole text, not the part that changed: adding "b" after "a" prints
// "text ab".
void on_changed(GtkEditable* e, gpointer) { say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(e))); }

gboolean on_area_button(GtkWidget*, GdkEventButton* ev, gpointer) {
    // GTK sends both single presses of a double click before the double event, so button 1 gives
    // "area-press 1" twice, then "area-double 1". A triple-click event prints nothing.
    if (ev->type == GDK_BUTTON_PRESS)
        say("area-press " + std::to_string(ev->button));
    else if (ev->type == GDK_2BUTTON_PRESS)
        say("area-double " + std::to_string(ev->button));
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer) {
    if (ev->direction == GDK_SCROLL_UP) say("scroll up");
    if (ev->direction == GDK_SCROLL_DOWN) say("scroll down");
    return TRUE;
}

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    // Drawing coordinates start at the widget's own corner, so 0, 0 with the allocated size covers
    // the area however far it has grown.
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
    cairo_fill(cr);
    return TRUE;
}

void on_switch(GtkNotebook* nb, GtkWidget* page, guint, gpointer) {
    // The page argument is the tab being switched to. The tabs are built with text labels, so the
    // label text is not null.
    say(std::string("tab ") + gtk_notebook_get_tab_label_text(nb, page));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
    say("focus-in");
    return FALSE;
}

// Reports the window id and, once drawn, where the red area lies on screen.
gboolean report_ready(gpointer) {
    // The GDK window exists only once the widget is realized, so this has to run after mapping.
    // The id is an X11 one and is printed in decimal.
    GdkWindow* gw = gtk_widget_get_window(window);
    say("ready " + std::to_string(gdk_x11_window_get_xid(gw)) + " " + std::to_string(getpid()));
    if (area) {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(area), &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(area, &a);
        // An event box normally has its own window, whose origin is already the area's corner.
        // Without one, the origin is that of the containing window and the offset must be added:
        // 100, 50 with an allocation at 0, 80 gives 100, 130.
        if (!gtk_widget_get_has_window(area)) x += a.x, y += a.y;
        say("area " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(a.width) + " " +
            std::to_string(a.height));
    }
    // Minimising comes after the lines above, so the reported position is that of the window while
    // shown.
    if (iconify) gtk_window_iconify(GTK_WINDOW(window));
    iconify = false;  // once: a restored window is mapped again
    return G_SOURCE_REMOVE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    static bool reported = false;
    // The delay gives the window time to be placed and drawn before its position is read. The
    // static flag keeps later mappings from printing the lines again.
    if (!reported) g_timeout_add(200, report_ready, nullptr);
    reported = true;
    return FALSE;
}

// "stall N" on standard input keeps the main loop busy for N ms, as a
// window busy elsewhere would be while input reaches it.
gboolean on_input(GIOChannel* ch, GIOCondition, gpointer) {
    gchar* line = nullptr;
    // At end of input the watch is removed; kept, it would fire again and again on the closed
    // pipe. The window itself stays open.
    if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
    int ms = 0;
    if (std::sscanf(line, "stall %d", &ms) == 1) {
        say("stalling");
        // The line above goes out first, so a test knows the stall has begun. Sleeping on the main
        // loop's thread leaves events queued until it ends; 500 ms becomes 500000 microseconds.
        g_usleep(static_cast<gulong>(ms) * 1000);
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Running one step past the last character treats the end as a separator, so the last piece is
    // kept. "a||b" gives "a", "" and "b"; an empty string gives one empty piece.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string title = "TQ Probe";
    std::string tabs;
    int selected = 0;
    int extra_buttons = 0;
    int width = 640, height = 420;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, so a value is not read as an option.
        // An option at the very end gets an empty string.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--title") title = next();
        else if (a == "--tabs") tabs = next();
        else if (a == "--selected") selected = std::atoi(next().c_str());
        else if (a == "--buttons") extra_buttons = std::atoi(next().c_str());
        else if (a == "--iconify") iconify = true;
        else if (a == "--size") std::sscanf(next().c_str(), "%dx%d", &width, &height);
    }
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);

    if (!tabs.empty()) {
        GtkWidget* nb = gtk_notebook_new();
        gtk_notebook_set_scrollable(GTK_NOTEBOOK(nb), TRUE);
        for (const auto& t : split(tabs, '|'))
            gtk_notebook_append_page(GTK_NOTEBOOK(nb), gtk_label_new(("page " + t).c_str()), gtk_label_new(t.c_str()));
        gtk_container_add(GTK_CONTAINER(window), nb);
        gtk_widget_show_all(window);
        // The pages must be shown first, as GTK does not switch to a hidden page. A negative
        // number selects the last one.
        gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), selected);
        // Connected after the initial selection, so that choosing it prints no "tab" line.
        g_signal_connect(nb, "switch-page", G_CALLBACK(on_switch), nullptr);
    } else {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
        for (const char* label : {"保存", "Cancel", "Apply"}) {
            GtkWidget* b = gtk_button_new_with_label(label);
            g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
            gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
        }
        gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
        entry = gtk_entry_new();
        g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
        gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
        if (extra_buttons > 0) {
            GtkWidget* grid = gtk_flow_box_new();
            gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(grid), 12);
            for (int i = 0; i < extra_buttons; ++i) {
                GtkWidget* b = gtk_button_new_with_label(("Button " + std::to_string(i + 1)).c_str());
                g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
                gtk_container_add(GTK_CONTAINER(grid), b);
            }
            gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
        }
        area = gtk_event_box_new();
        gtk_widget_set_size_request(area, 200, 120);
        // Smooth scrolling is not requested, so wheel steps arrive as the up and down directions
        // on_scroll looks for.
        gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK);
        g_signal_connect(area, "button-press-event", G_CALLBACK(on_area_button), nullptr);
        g_signal_connect(area, "scroll-event", G_CALLBACK(on_scroll), nullptr);
        g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
        // The area takes the height left over, so the requested 200 by 120 is a minimum and tests
        // need the reported size.
        gtk_box_pack_start(GTK_BOX(box), area, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(entry);
    }
    GIOChannel* input = g_io_channel_unix_new(0);
    // The hang-up condition wakes on_input when the other end closes without sending more, so the
    // watch can be removed.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
    gtk_main();
    return 0;
}
