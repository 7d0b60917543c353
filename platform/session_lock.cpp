/*
 * Tracks logind's LockedHint for the caller's session through a GDBus proxy on the system bus. The
 * constructor builds the proxy synchronously and connects a properties-changed handler; if that
 * fails the proxy stays null, `locked` reports false and no callback ever fires. The destructor
 * disconnects the handler before dropping the proxy.
 */
#include "platform/session_lock.h"

#include <gio/gio.h>

#include <cstring>

namespace pimlet::platform {

namespace {

bool cached_locked(GDBusProxy* proxy) {
  GVariant* value = g_dbus_proxy_get_cached_property(proxy, "LockedHint");
  if (value == nullptr) return false;
  // A value of any other type counts as unlocked.
  const bool locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return locked;
}

}  // namespace

struct SessionLockWatch::Signals {
  static void on_changed(GDBusProxy* proxy, GVariant* changed, GStrv, gpointer data) {
    auto* self = static_cast<SessionLockWatch*>(data);
    GVariant* value = g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN);
    // Changes that leave LockedHint out are ignored; the new state is then read from the proxy's
    // cache, not from this signal's value.
    if (value == nullptr) return;
    g_variant_unref(value);
    if (self->changed_) self->changed_(cached_locked(proxy));
  }
};

SessionLockWatch::SessionLockWatch(std::function<void(bool locked)> changed) : changed_(std::move(changed)) {
  GError* error = nullptr;
  // "auto" is the caller's own session; a missing system bus fails at once.
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "org.freedesktop.login1",
      "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session", nullptr, &error);
  if (proxy == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  proxy_ = proxy;
  signal_ = g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(Signals::on_changed), this);
}

SessionLockWatch::~SessionLockWatch() {
  if (proxy_ == nullptr) return;
  g_signal_handler_disconnect(proxy_, signal_);
  g_object_unref(proxy_);
}

bool SessionLockWatch::locked() const { return proxy_ != nullptr && cached_locked(static_cast<GDBusProxy*>(proxy_)); }

}  // namespace pimlet::platform
