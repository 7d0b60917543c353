/*
 * Shows the application in the desktop tray through an AppIndicator with a GTK menu, and can first
 * check whether any panel hosts such icons. Each clicked item's id reaches the chosen callback
 * from an idle source, after GTK has finished with the click. alive_ is a shared pointer whose
 * weak copies let those queued calls see that the indicator is gone. write_png turns ARGB pixel
 * words into a PNG icon file.
 */
#include "platform/tray_indicator.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace pimlet::platform {

bool status_notifier_host_running() {
  // Without a session bus there is no panel to ask, and none is started just for the question.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // The bus counts as present when its address is set or the runtime folder holds a bus socket;
  // with neither, no connection is tried.
  if ((address == nullptr || address[0] == '\0') &&
      (runtime == nullptr || runtime[0] == '\0' || !std::filesystem::exists(std::filesystem::path(runtime) / "bus"))) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // NO_AUTO_START keeps the call from launching a watcher, and the 1000 ms limit keeps a silent
  // bus from stalling; no watcher means no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // Any reply that is not a boolean counts as no host being registered.
  const bool registered = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(inner);
  if (inner != nullptr) g_variant_unref(inner);
  g_variant_unref(reply);
  return registered;
}

bool write_png(const std::filesystem::path& file, const std::vector<std::uint32_t>& pixels, int size) {
  if (size < 1 || pixels.size() != static_cast<std::size_t>(size) * size) return false;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  if (picture == nullptr) return false;
  guchar* bytes = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint32_t argb = pixels[static_cast<std::size_t>(y) * size + x];
      // Rows may be padded, so each row starts at y times the rowstride rather than at y times
      // size times 4.
      guchar* pixel = bytes + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      // Each ARGB word is split into RGBA bytes: 0x80FF0000 gives red 255, green 0, blue 0 and
      // alpha 128.
      pixel[0] = static_cast<guchar>(argb >> 16);
      pixel[1] = static_cast<guchar>(argb >> 8);
      pixel[2] = static_cast<guchar>(argb);
      pixel[3] = static_cast<guchar>(argb >> 24);
    }
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(picture);
  return saved;
}

namespace {

// One queued click. The weak pointer tells whether the indicator still exists when the idle source
// runs.
struct Choice {
  std::weak_ptr<TrayIndicator*> indicator;
  std::function<void(int)>* chosen;
  int id;
};

}  // namespace

struct TrayIndicator::Signals {
  static gboolean deliver(gpointer data) {
    auto* choice = static_cast<Choice*>(data);
    if (const auto alive = choice->indicator.lock()) (*choice->chosen)(choice->id);
    // The Choice is deleted after its one run, whether or not the callback ran, and returning
    // G_SOURCE_REMOVE keeps the source from running again.
    delete choice;
    return G_SOURCE_REMOVE;
  }
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<TrayIndicator*>(data);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "pimlet-id"));
    // The command may rebuild this very menu: it runs once the menu is done with the click.
    g_idle_add(deliver, new Choice{self->alive_, &self->chosen_, id});
  }
};

namespace {

GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries, TrayIndicator* owner) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.check || entry.radio) {
      // Radio items are check items drawn as radio ones: a GTK radio group always has one item on,
      // while a value outside the choices must show none.
      item = gtk_check_menu_item_new_with_label(entry.text.c_str());
      if (entry.radio) gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    if (entry.radio || entry.check) {
      // Setting the state activates the item: done before the handler is connected.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.active ? TRUE : FALSE);
    }
    gtk_widget_set_sensitive(item, entry.sensitive ? TRUE : FALSE);
    if (!entry.children.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children, owner));
    } else if (!entry.separator && entry.id != 0) {
      g_object_set_data(G_OBJECT(item), "pimlet-id", GINT_TO_POINTER(entry.id));
      g_signal_connect(item, "activate", G_CALLBACK(TrayIndicator::Signals::on_activate), owner);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

}  // namespace

TrayIndicator::TrayIndicator(const std::string& id, const std::filesystem::path& icon_folder, const std::string& icon,
                             std::function<void(int id)> chosen)
    : chosen_(std::move(chosen)), alive_(std::make_shared<TrayIndicator*>(this)) {
  AppIndicator* indicator = app_indicator_new_with_path(id.c_str(), icon.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_folder.c_str());
  indicator_ = indicator;
  app_indicator_set_title(indicator, "Pimlet");
  // Starting with an empty menu gives the indicator a menu before any real one is set.
  set_menu({});
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIndicator::~TrayIndicator() {
  // Dropping alive_ first makes any click still queued in the idle loop skip the callback.
  alive_.reset();
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  if (menu_ != nullptr) g_object_unref(menu_);
}

void TrayIndicator::set_icon(const std::string& icon) {
  app_indicator_set_icon_full(static_cast<AppIndicator*>(indicator_), icon.c_str(), "Pimlet");
}

void TrayIndicator::set_menu(const std::vector<TrayMenuEntry>& entries) {
  GtkWidget* menu = build_menu(entries, this);
  // The sink turns GTK's floating reference into one held here, released when the menu is replaced
  // or in the destructor.
  g_object_ref_sink(menu);
  app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(menu));
  // The old menu is destroyed only after the indicator has been given the new one.
  if (menu_ != nullptr) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
  menu_ = menu;
}

}  // namespace pimlet::platform
