/*
 * Shows a window model in a GTK 3 window and passes the user's clicks back to it. run() builds the
 * controls once, wires them to the model and stays in the main loop. Model changes reach an
 * observer, which posts a copy of the state to that loop, where draw() puts it into the controls.
 * After a paint, report_frame() tells the caller which revision was drawn. Posted draws and the
 * logo timer find the controls through one file-wide pointer, so only one run() may be active at a
 * time, and init() must have succeeded before it.
 */
#include "vyro/appkit/gtk_window.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <string>

#include "vyro/appkit/logo.hpp"

namespace vyro::appkit::gtk {

namespace {

// Lives on the stack of run() and is used on the GTK thread only. The widget pointers own nothing:
// the window holds its children and run() destroys the window.
struct widgets {
    window_model* model = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* description = nullptr;
    GtkWidget* logo = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* transfer = nullptr;
    GtkWidget* button = nullptr;
    int frame = 0;
    bool playing = false;
    std::uint64_t revision = 0;
    std::string screen;         // the screen drawn last
    bool button_shown = false;  // and whether its button was shown
    std::function<void(const frame_report&)> on_frame;
};

// Set only while run() shows its window; work that fires later finds null and does nothing.
widgets* g_widgets = nullptr;

// Takes back the function that post() put on the heap and frees it after the call. Removing the
// source makes it run once.
gboolean run_posted(gpointer data)
{
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

void set_logo_frame(widgets& w)
{
    const auto frame = make_logo_frame(w.frame, 96);
    // g_bytes_new copies the pixels, and the pixbuf and the image take references of their own, so
    // both local references are dropped below.
    auto* bytes = g_bytes_new(frame.rgba.data(), frame.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, frame.width, frame.height, frame.width * 4);
    gtk_image_set_from_pixbuf(GTK_IMAGE(w.logo), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

// The timer keeps running while the logo is paused, so the animation resumes at the frame where it
// stopped. Twelve frames at 80 ms make one turn in 960 ms.
gboolean animate(gpointer)
{
    if (g_widgets != nullptr && g_widgets->playing) {
        g_widgets->frame = (g_widgets->frame + 1) % logo_frame_count;
        set_logo_frame(*g_widgets);
    }
    return G_SOURCE_CONTINUE;
}

void draw(widgets& w, const window_state& s)
{
    gtk_label_set_text(GTK_LABEL(w.header), s.header.c_str());
    if (s.description_link) {
        // The arguments are escaped, so a & or < in a text or link is shown as it is and cannot
        // break the markup.
        gchar* text = g_markup_printf_escaped("%s<a href=\"%s\">%s</a>", s.description.c_str(),
                                              s.description_link->url.c_str(), s.description_link->text.c_str());
        gtk_label_set_markup(GTK_LABEL(w.description), text);
        g_free(text);
    } else {
        gtk_label_set_text(GTK_LABEL(w.description), s.description.c_str());
    }
    gtk_label_set_text(GTK_LABEL(w.transfer), s.transfer.c_str());
    gtk_button_set_label(GTK_BUTTON(w.button), s.button_title.c_str());
    gtk_widget_set_visible(w.button, s.button_visible);
    // Each screen's button is its default: a new screen, or one that shows
    // its button again, gives it the keyboard focus, so that Return (or
    // space) presses it. Hiding the button on the downloading screen took
    // the focus away, and the link on the welcome screen may hold it.
    if (s.button_visible && (s.screen != w.screen || !w.button_shown)) {
        gtk_widget_grab_focus(w.button);
        gtk_widget_grab_default(w.button);
    }
    // Stored after the test above, which needs the values of the previous draw.
    w.screen = s.screen;
    w.button_shown = s.button_visible;
    // GTK wants a fraction, so 45 becomes 0.45; an integer divisor would give 0 for everything
    // below 100.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), s.progress_value / 100.0);
    gtk_widget_set_visible(w.bar, s.progress_visible);
    gtk_widget_set_visible(w.logo, s.logo_visible);
    w.playing = s.logo_playing;
    if (s.ordered_front)
        gtk_window_present(GTK_WINDOW(w.window));
    // Kept from the drawn state, as the model may already be at a newer revision when the frame is
    // reported.
    w.revision = s.revision;
    // A frame follows every change, even one that looks the same.
    gtk_widget_queue_draw(w.window);
}

// Runs after each paint of the frame clock, on the GTK thread. While the bar is hidden its fields
// stay 0.
void report_frame(GdkFrameClock*, gpointer data)
{
    auto& w = *static_cast<widgets*>(data);
    if (!w.on_frame)
        return;
    GdkWindow* window = gtk_widget_get_window(w.window);
    if (window == nullptr)
        return;
    // The frame is in the server once every request before this one is.
    gdk_display_sync(gdk_window_get_display(window));
    frame_report report;
    report.revision = w.revision;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(window))
        report.native_id = gdk_x11_window_get_xid(window);
#endif
    report.width = gdk_window_get_width(window);
    report.height = gdk_window_get_height(window);
    if (gtk_widget_get_visible(w.bar)) {
        GtkAllocation bar;
        gtk_widget_get_allocation(w.bar, &bar);
        int x = 0;
        int y = 0;
        // Turns the bar's own top left corner into window coordinates.
        gtk_widget_translate_coordinates(w.bar, w.window, 0, 0, &x, &y);
        report.bar_x = x;
        report.bar_y = y;
        report.bar_width = bar.width;
        report.bar_height = bar.height;
    }
    w.on_frame(report);
}

}  // namespace

bool init(int* argc, char*** argv) { return gtk_init_check(argc, argv) == TRUE; }

// g_idle_add carries a bare pointer and may be called from any thread, so the function moves to
// the heap until run_posted() frees it.
void post(std::function<void()> work) { g_idle_add(&run_posted, new std::function<void()>(std::move(work))); }

// Goes through post() so that the loop ends on its own thread, after work posted earlier. A call
// made before the loop starts ends it soon after it begins.
void quit()
{
    post([] { gtk_main_quit(); });
}

void run(window_model& model, std::function<void(const frame_report&)> on_frame)
{
    widgets w;
    w.model = &model;
    w.on_frame = std::move(on_frame);
    g_widgets = &w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "quarvo installer");
    gtk_window_set_default_size(GTK_WINDOW(w.window), window_width, window_height);
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    gtk_container_add(GTK_CONTAINER(w.window), box);
    w.logo = gtk_image_new();
    w.header = gtk_label_new("");
    w.description = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(w.description), TRUE);
    gtk_label_set_lines(GTK_LABEL(w.description), 3);
    gtk_label_set_ellipsize(GTK_LABEL(w.description), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(w.description), 60);
    gtk_label_set_justify(GTK_LABEL(w.description), GTK_JUSTIFY_CENTER);
    gtk_label_set_ellipsize(GTK_LABEL(w.header), PANGO_ELLIPSIZE_END);
    w.bar = gtk_progress_bar_new();
    w.transfer = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(w.transfer), PANGO_ELLIPSIZE_END);
    w.button = gtk_button_new_with_label("");
    // Needed before draw() can make the button the window's default.
    gtk_widget_set_can_default(w.button, TRUE);
    for (auto* widget : {w.logo, w.header, w.description, w.bar, w.transfer, w.button})
        gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    // animate() draws only while the logo plays, so the first frame is set here.
    set_logo_frame(w);

    g_signal_connect(w.button, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<window_model*>(data)->press_button(); }),
                     &model);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         // The model's close action decides what follows. TRUE keeps GTK from
                         // destroying the window, which run() still uses.
                         static_cast<window_model*>(data)->close();
                         return TRUE;
                     }),
                     &model);
    // Changes may come from any thread: redraw on the GTK loop from a copy.
    const auto observer = model.add_observer([](const window_state& state) {
        post([state] {
            if (g_widgets != nullptr)
                draw(*g_widgets, state);
        });
    });
    draw(w, model.snapshot());
    // Shows every child, including those the state hides, so the second draw hides them again.
    gtk_widget_show_all(w.window);
    draw(w, model.snapshot());
    // The window has a frame clock only once it is realized, so this must come after showing it.
    const gulong painted = g_signal_connect(gdk_window_get_frame_clock(gtk_widget_get_window(w.window)), "after-paint",
                                            G_CALLBACK(&report_frame), &w);
    const guint timer = g_timeout_add(80, &animate, nullptr);
    gtk_main();
    // The handlers go before what they use: the paint handler needs `w`, and its frame clock is
    // reached through the window destroyed below.
    g_source_remove(timer);
    g_signal_handler_disconnect(gdk_window_get_frame_clock(gtk_widget_get_window(w.window)), painted);
    model.remove_observer(observer);
    gtk_widget_destroy(w.window);
    // Draws still in the queue now find null and leave `w` alone, which ends with this function.
    g_widgets = nullptr;
    // Drain what observers posted meanwhile, without drawing.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

}  // namespace vyro::appkit::gtk
