/*
 * Runs GTK 3 on a single UI thread and hands work from other threads to it. start_gtk records
 * which thread that is. run_on_gtk_thread queues a call onto the default main context and blocks
 * until it has run, and message_dialog uses it to show a modal dialog. JarWindow owns a toplevel
 * GtkWindow and routes its delete, state, focus and configure signals to caller handlers. Its
 * geometry methods convert between GTK's logical units and device pixels by the widget scale
 * factor.
 */
#include "platform/jar_window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pimlet::platform {

namespace {

// Set only by start_gtk; until then, every call to run_on_gtk_thread runs inline on the caller's
// thread.
std::atomic<bool> started{false};
std::thread::id ui_thread;  // written once, before `started` is set

// One cross-thread call. It lives on the caller's stack and stays valid because the caller blocks
// until done is set.
struct Invocation {
  const std::function<void()>* call = nullptr;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

// Runs on the UI thread from an idle source. It sets done under the mutex so the waiting thread
// cannot miss the change, and returning G_SOURCE_REMOVE makes the source fire once.
gboolean invoke_once(gpointer data) {
  auto* invocation = static_cast<Invocation*>(data);
  (*invocation->call)();
  {
    const std::lock_guard lock(invocation->mutex);
    invocation->done = true;
  }
  invocation->done_changed.notify_one();
  return G_SOURCE_REMOVE;
}

std::string css_colour(std::uint32_t rgb) {
  char text[64];
  // Only the low 24 bits are used, so 0x12345678 becomes "#345678".
  std::snprintf(text, sizeof text, "window { background-color: #%06x; }", rgb & 0xFFFFFFu);
  return text;
}

}  // namespace

// A second call after success returns true without initialising again. A failed gtk_init_check
// leaves started false, so a later call may try again.
bool start_gtk() {
  if (started.load()) return true;
  // GTK would otherwise switch LC_NUMERIC to the user's locale and break "%.2f" and number parsing.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  ui_thread = std::this_thread::get_id();
  started.store(true);
  return true;
}

bool gtk_started() { return started.load(); }

bool on_gtk_thread() { return started.load() && std::this_thread::get_id() == ui_thread; }

void run_on_gtk_thread(const std::function<void()>& call) {
  if (!started.load() || on_gtk_thread()) {
    call();
    return;
  }
  // An idle source on the global context always queues: g_main_context_invoke would run the call
  // right here on a thread whose default context is the global one while the UI loop is idle.
  Invocation invocation;
  invocation.call = &call;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, invoke_once, &invocation, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  // The predicate form of wait re-checks done, which guards against spurious wakeups and against a
  // notify that arrives before the wait begins.
  std::unique_lock lock(invocation.mutex);
  invocation.done_changed.wait(lock, [&] { return invocation.done; });
}

int message_dialog(std::string_view title, std::string_view instruction, std::string_view content,
                   const std::vector<DialogButton>& buttons, bool error, int fallback) {
  // The lambda captures by reference, which works only because run_on_gtk_thread returns after the
  // call has finished. fallback is returned when the dialog is closed without pressing one of the
  // given buttons.
  int answer = fallback;
  run_on_gtk_thread([&] {
    const std::string main_text(instruction);
    const std::string secondary(content);
    // The texts are passed through "%s" so that any '%' in them is shown as it is rather than read
    // as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                               "%s", main_text.c_str());
    if (!secondary.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    for (const DialogButton& button : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.id);
    // gtk_dialog_run spins a nested main loop until the dialog responds, so other queued UI work
    // can run during it.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Escape and the close button give negative GTK responses; only the offered ids are answers.
    for (const DialogButton& button : buttons) {
      if (button.id == response) answer = response;
    }
  });
  return answer;
}

// A nested struct can reach JarWindow's private members. Each callback gets the JarWindow as user
// data, and the window must outlive these connections, which the destructor ensures by
// disconnecting first.
struct JarWindow::Signals {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<JarWindow*>(data);
    if (self->handlers_.close) self->handlers_.close();
    return TRUE;  // the window stays; the owner decides what closing means
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<JarWindow*>(data);
    const bool minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // Window-state events also fire for flags other than these two, and those are dropped so the
    // state handler is called only when minimised or maximised actually changes. Returning FALSE
    // lets GTK's own handling continue.
    if (minimised == self->minimised_ && maximised == self->maximised_) return FALSE;
    self->minimised_ = minimised;
    self->maximised_ = maximised;
    if (self->handlers_.state) self->handlers_.state(minimised, maximised);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<JarWindow*>(data);
    if (self->handlers_.configured) self->handlers_.configured();
    return FALSE;
  }
  static void on_active(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<JarWindow*>(data);
    // The new focus state is read from the window itself rather than from the notification.
    if (self->handlers_.active) self->handlers_.active(self->active());
  }
};

JarWindow::JarWindow(std::string_view title, int width, int height, std::uint32_t background, bool take_focus,
                     Handlers handlers)
    : handlers_(std::move(handlers)) {
  if (!started.load()) throw std::runtime_error("GTK is not started");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // ref_sink turns the floating reference into one this object owns, so the window is not
  // finalised when GTK drops its own reference on destroy. The unref in the destructor balances
  // it.
  g_object_ref_sink(window);
  window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (!take_focus) {
    // Both the accept-focus and focus-on-map flags are cleared, which is the pair that takes_focus
    // checks.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, css_colour(background).c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so this local one can be dropped.
  g_object_unref(css);
  // The ids are kept so the destructor can disconnect the handlers, which hold a raw this.
  signal_ids_[0] = g_signal_connect(window, "delete-event", G_CALLBACK(Signals::on_delete), this);
  signal_ids_[1] = g_signal_connect(window, "window-state-event", G_CALLBACK(Signals::on_state), this);
  signal_ids_[2] = g_signal_connect(window, "notify::is-active", G_CALLBACK(Signals::on_active), this);
  signal_ids_[3] = g_signal_connect(window, "configure-event", G_CALLBACK(Signals::on_configure), this);
}

JarWindow::~JarWindow() {
  auto* window = static_cast<GtkWidget*>(window_);
  // Disconnecting comes before destroy, so events emitted during destruction never reach a
  // JarWindow that is being torn down.
  for (const unsigned long id : signal_ids_) g_signal_handler_disconnect(window, id);
  gtk_widget_destroy(window);
  g_object_unref(window);
}

void JarWindow::show(bool activate) {
  auto* window = GTK_WINDOW(window_);
  gtk_widget_show(GTK_WIDGET(window));
  // Showing alone does not undo iconification, so a minimised window is also restored.
  if (minimised_) gtk_window_deiconify(window);
  if (activate) gtk_window_present(window);
}

void JarWindow::hide() { gtk_widget_hide(static_cast<GtkWidget*>(window_)); }

void JarWindow::request_close() { gtk_window_close(GTK_WINDOW(window_)); }

void JarWindow::set_keep_above(bool above) { gtk_window_set_keep_above(GTK_WINDOW(window_), above ? TRUE : FALSE); }

void JarWindow::minimise() { gtk_window_iconify(GTK_WINDOW(window_)); }

void JarWindow::set_maximised(bool maximised) {
  if (maximised) {
    gtk_window_maximize(GTK_WINDOW(window_));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  }
}

bool JarWindow::pointer_inside() const {
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window_));
  if (gdk == nullptr || !gdk_window_is_visible(gdk)) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return false;
  int x = 0, y = 0;
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  // The pointer position is relative to the window, so it is inside when 0 ≤ x < width and 0 ≤ y <
  // height, with the right and bottom edges excluded.
  return x >= 0 && y >= 0 && x < gdk_window_get_width(gdk) && y < gdk_window_get_height(gdk);
}

bool JarWindow::visible() const { return gtk_widget_get_visible(static_cast<GtkWidget*>(window_)) != FALSE; }

bool JarWindow::active() const { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; }

bool JarWindow::takes_focus() const {
  auto* window = GTK_WINDOW(window_);
  return gtk_window_get_accept_focus(window) != FALSE && gtk_window_get_focus_on_map(window) != FALSE;
}

std::pair<int, int> JarWindow::size() const {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {width, height};
}

// Clamped to at least 1, so the divisions in move_frame and set_minimum_size never divide by zero.
int JarWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(static_cast<GtkWidget*>(window_))); }

ScreenRect JarWindow::frame_rect() const {
  const int factor = scale();
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window_));
  if (gdk != nullptr && gdk_window_is_visible(gdk)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    if (frame.width > 0 && frame.height > 0) {
      // The extents are in logical units and are scaled to device pixels. At scale 2, x = 10 with
      // width 100 gives a left of 20 and a right of 220.
      return {frame.x * factor, frame.y * factor, (frame.x + frame.width) * factor, (frame.y + frame.height) * factor};
    }
  }
  // Used when the window is not realised or visible, or its extents are empty. Position plus size
  // leaves out any decorations.
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {x * factor, y * factor, (x + width) * factor, (y + height) * factor};
}

ScreenRect JarWindow::client_rect() const {
  const int factor = scale();
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window_));
  int x = 0, y = 0, width = 0, height = 0;
  if (gdk != nullptr && gdk_window_is_visible(gdk)) {
    // gdk_window_get_origin gives the client area's top-left corner on screen.
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {x * factor, y * factor, (x + width) * factor, (y + height) * factor};
}

void JarWindow::move_frame(int x, int y, int client_width, int client_height) {
  const int factor = scale();
  auto* window = GTK_WINDOW(window_);
  bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
  wayland = GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(static_cast<GtkWidget*>(window_)));
#endif
  // Under Wayland a client cannot place its own window, so only the size is applied.
  if (!wayland) gtk_window_move(window, x / factor, y / factor);
  // Device pixels are divided down to logical units, with a floor of 1. For example, a width of 1
  // at scale 2 gives 0, which becomes 1.
  gtk_window_resize(window, std::max(1, client_width / factor), std::max(1, client_height / factor));
}

void JarWindow::set_minimum_size(int client_width, int client_height) {
  const int factor = scale();
  GdkGeometry hints{};
  // Rounds up so the minimum in device pixels is never below the request. For example, 201 at
  // scale 2 gives 101 logical units, which is 202 device pixels.
  hints.min_width = std::max(1, (client_width + factor - 1) / factor);
  hints.min_height = std::max(1, (client_height + factor - 1) / factor);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

unsigned long JarWindow::x11_window() const {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(window_));
  // Only an X11 window has an XID; under Wayland, or before the window is realised, the result is
  // 0.
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_window_get_xid(gdk);
#endif
  return 0;
}

std::string JarWindow::title() const {
  const char* text = gtk_window_get_title(GTK_WINDOW(window_));
  // A window whose title was never set returns null, which is given back as an empty string.
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace pimlet::platform
