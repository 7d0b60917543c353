#include "platform/sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

namespace pimlet::platform {

namespace {

// logind answers at once when it is there; a bus that does not answer must not hold up the start.
constexpr int call_timeout_ms = 2000;

}  // namespace

SleepInhibitor::SleepInhibitor(std::string_view who, std::string_view why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", std::string(who).c_str(), std::string(why).c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &fds, nullptr, &error);
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The lock lasts as long as this descriptor stays open.
    fd_ = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  g_clear_error(&error);
  g_object_unref(bus);
}

SleepInhibitor::~SleepInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pimlet::platform
