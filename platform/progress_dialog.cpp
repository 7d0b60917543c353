/*
 * Builds the GTK form of the progress window and chooses between it and the terminal form. `run`
 * builds a modal window with a heading, a text label, a bar and a Cancel button, then spins a
 * nested GMainLoop on the default context until a close is accepted. Cancel, the close box and
 * Escape all go through `click_button`, which asks the `clicked` handler and quits that loop. A
 * pulse source animates the bar, an optional timer source calls the `timer` handler, and `watch`
 * adds one fd source; `run` removes all three before it destroys the window.
 */
#include "platform/progress_dialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "platform/jar_window.h"

namespace pimlet::platform {

std::unique_ptr<ProgressDialog> open_terminal_progress_dialog();

namespace {

// Period of the waiting animation: the bar pulses ten times a second until set_measured.
constexpr int pulse_ms = 100;
constexpr int window_width = 420;

// The GTK form: a small modal window beside the shell's message dialogs, run in a nested loop on
// the global context so the rest of the UI thread's sources keep running.
class GtkProgressDialog final : public ProgressDialog {
 public:
  // The sources hold a raw `this`, so they must go before the object does.
  ~GtkProgressDialog() override { remove_sources(); }

  bool run(std::string_view title, std::string_view instruction, std::string_view text, bool timer,
           Handlers handlers) override {
    // Stored first: every callback connected below reads handlers_.
    handlers_ = std::move(handlers);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Returns before any handler is called, as the contract requires.
    if (window == nullptr) return false;
    window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // A height of -1 lets GTK size the window to its content.
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, -1);
    gtk_container_set_border_width(GTK_CONTAINER(window), 16);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkWidget* heading = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", std::string(instruction).c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    label_ = gtk_label_new(std::string(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_box_pack_start(GTK_BOX(box), label_, FALSE, FALSE, 0);
    bar_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    button_ = gtk_button_new_with_label("Cancel");
    gtk_container_add(GTK_CONTAINER(buttons), button_);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    g_signal_connect(button_, "clicked", G_CALLBACK(on_button), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);

    // A null context means the global default one, so the UI thread's other sources still dispatch
    // inside this nested loop.
    loop_ = g_main_loop_new(nullptr, FALSE);
    pulse_source_ = g_timeout_add(pulse_ms, on_pulse, this);
    if (timer) timer_source_ = g_timeout_add(timer_ms, on_timer, this);
    gtk_widget_show_all(window);
    if (handlers_.created) handlers_.created();
    // A close asked for while the window was being created must not be lost to the loop's start.
    if (!closed_) g_main_loop_run(loop_);
    // Removed before the widgets are destroyed, so no pulse or fd callback touches a freed bar or
    // runs after the handlers' `destroyed`.
    remove_sources();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    gtk_widget_destroy(window);
    // With the pointers cleared, later setter calls do nothing.
    window_ = label_ = bar_ = button_ = nullptr;
    if (handlers_.destroyed) handlers_.destroyed();
    return true;
  }

  void set_measured() override {
    marquee_ = false;
    if (bar_ != nullptr) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), 0);
  }
  void set_position(int position) override {
    // The bar takes a fraction of 0..1: position 2500 shows as 0.25.
    if (bar_ != nullptr) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), position / 10000.0);
  }
  void set_text(std::string_view text) override {
    if (label_ != nullptr) gtk_label_set_text(GTK_LABEL(label_), std::string(text).c_str());
  }
  void enable_button(bool enabled) override {
    if (button_ != nullptr) gtk_widget_set_sensitive(button_, enabled);
  }
  void click_button() override {
    if (closed_) return;
    // With no `clicked` handler any press closes; a handler that returns false keeps the window
    // open.
    if (!handlers_.clicked || handlers_.clicked()) {
      closed_ = true;
      // Before the loop exists only closed_ is set, and `run` then skips the loop.
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
  }
  void watch(int fd, std::function<void()> ready) override {
    // Ignored before the window exists and after a close.
    if (closed_ || window_ == nullptr) return;
    ready_ = std::move(ready);
    // Only one fd is watched at a time; a second call replaces the first.
    if (watch_source_ != 0) g_source_remove(watch_source_);
    watch_source_ = g_unix_fd_add(fd, G_IO_IN, on_ready, this);
  }

 private:
  static void on_button(GtkButton*, gpointer data) { static_cast<GtkProgressDialog*>(data)->click_button(); }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkProgressDialog*>(data)->click_button();
    return TRUE;  // the window goes when `run` returns
  }
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<GtkProgressDialog*>(data)->click_button();
    return TRUE;
  }
  static gboolean on_pulse(gpointer data) {
    auto* self = static_cast<GtkProgressDialog*>(data);
    if (self->marquee_ && self->bar_ != nullptr) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->bar_));
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<GtkProgressDialog*>(data);
    // Between the loop's quit and the removal of the sources a tick can still arrive; closed_
    // keeps it silent.
    if (!self->closed_ && self->handlers_.timer) self->handlers_.timer();
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkProgressDialog*>(data);
    if (!self->closed_ && self->ready_) self->ready_();
    return G_SOURCE_CONTINUE;
  }
  void remove_sources() {
    // Ids are reset to 0 so the destructor never removes a source twice.
    for (guint* source : {&pulse_source_, &timer_source_, &watch_source_}) {
      if (*source != 0) g_source_remove(*source);
      *source = 0;
    }
  }

  Handlers handlers_;
  std::function<void()> ready_;
  GtkWidget* window_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* button_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint pulse_source_ = 0;
  guint timer_source_ = 0;
  guint watch_source_ = 0;
  bool marquee_ = true;
  bool closed_ = false;
};

}  // namespace

// Off that thread the terminal form is tried, which is null unless standard error is a terminal.
std::unique_ptr<ProgressDialog> open_progress_dialog() {
  if (on_gtk_thread()) return std::make_unique<GtkProgressDialog>();
  return open_terminal_progress_dialog();
}

}  // namespace pimlet::platform
