/*
 * Shows the tray icon in one of two forms and passes clicks and menu picks on either to the
 * caller's handlers. build_tray exports an item and its menu on the session bus, then registers
 * with a watcher found there or makes a GtkStatusIcon. A name watch follows the watcher from then
 * on: an accepted registration drops the status icon, a refusal or the watcher's departure brings
 * it back. The callbacks get a raw Impl pointer, so the destructor has to end them before the
 * memory goes.
 */
#include "platform/gtk/gtk_tray.hpp"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros would hide our result type and the tray's host names.
#undef Status
#undef None
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/wayland/session_bus.hpp"
#include "util/app_identifier.hpp"

namespace qarn::platform::gtk {

namespace {

// Serves both as the watcher's bus name and as the interface its method is called on.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this text, so property and method hear only of names
// declared here; a new one has to be added in both places.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

}  // namespace

// Both forms can exist side by side, since the status icon stays until the watcher has accepted
// the item. A zero id or a null pointer means that the part is not there, which is what the
// destructor and the guards test.
struct GtkTrayService::Impl {
  TrayDescription description;
  TrayHandlers handlers;
  // Set once export_item has run, whether or not it worked. Before that ensure_status_icon does
  // nothing; after it build_tray refuses a second call.
  bool built = false;
  std::string service_name;
  // A reference of ours, null until export_on; a late answer from the bus is ignored when this is
  // set.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  // Whether the watcher's name has an owner, as told by the question at the start or by the latest
  // call of the name watch.
  bool watcher_present = false;
  bool registered = false;
  DbusmenuServer* menu_server = nullptr;
  // ensure_status_icon makes this and popup together, and drop_status_icon lets both go.
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* popup = nullptr;
  // Ends the replies still on their way when the service goes.
  GCancellable* pending = g_cancellable_new();
  // Told to a session bus that answers only after the start: the service
  // may be gone by then.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    // Cancelled before anything is released, so that the reply's callback sees the cancelled error
    // and leaves this object alone. The bus goes last because unregistering the object still needs
    // it.
    g_cancellable_cancel(pending);
    g_object_unref(pending);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id && bus) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_server) g_object_unref(menu_server);
    if (node) g_dbus_node_info_unref(node);
    drop_status_icon();
    if (bus) g_object_unref(bus);
  }

  // Either handler may be empty; the event is then dropped.
  void icon_event(TrayIconEventKind kind, TrayMouseButton button, TrayButtonState state) {
    if (handlers.on_icon) handlers.on_icon({kind, button, state});
  }
  void menu_pick(const std::string& id) {
    if (handlers.on_menu) handlers.on_menu(id);
  }

  // ---- StatusNotifierItem ----

  GVariant* property(const gchar* name) {
    // Answers the properties that kItemXml declares. Any other name gives null, which the getter
    // in export_on turns into a D-Bus error.
    std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(kAppIdentifier);
    if (n == "Title") return g_variant_new_string(description.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(description.icon_name.c_str());
    if (n == "IconThemePath") return g_variant_new_string("");
    // False says that the item is more than a menu, so a host should send Activate for a primary
    // click.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "ToolTip") {
      // Stays without entries, as the tooltip's icon goes by name. g_variant_new ends the builder,
      // so it is not cleared here.
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", description.icon_name.c_str(), &pixmaps, description.tooltip.c_str(), "");
    }
    return nullptr;
  }

  // Each call gets its empty reply before a handler runs, so the host does not wait for what the
  // handler does. Only Activate and SecondaryActivate go further; ContextMenu and Scroll end with
  // the reply.
  void method(const gchar* name, GDBusMethodInvocation* invocation) {
    std::string_view n(name);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host reports a primary click as Activate: the press is its own,
    // the release is what reaches us.
    if (n == "Activate") icon_event(TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up);
    if (n == "SecondaryActivate") icon_event(TrayIconEventKind::Click, TrayMouseButton::Middle, TrayButtonState::Up);
  }

  // Tells the watcher the item's bus name without blocking. The reply decides which form stays:
  // acceptance drops the status icon, while an error, or no reply within 5 seconds, makes one if
  // there is none.
  void register_with_watcher() {
    if (!bus || !watcher_present) return;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", service_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, pending,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          GError* err = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          // A cancelled call means that the destructor has run, so data must not be used before
          // this check.
          if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(err);
            return;
          }
          auto* self = static_cast<Impl*>(data);
          if (v) {
            g_variant_unref(v);
            self->registered = true;
            // Dropped only now that the watcher has the item: done earlier, a refusal would leave
            // a time without any icon.
            self->drop_status_icon();
          } else {
            std::fprintf(stderr, "[tray] the notification area refused the icon: %s\n", err ? err->message : "");
            if (err) g_error_free(err);
            self->registered = false;
            self->ensure_status_icon();
          }
        },
        this);
  }

  // The start waits a bounded moment for the session bus; one that answers
  // only later still gets the item, exported then on the event loop.
  Status export_item() {
    auto got = wayland::session_bus();
    if (!got) {
      // Only a bus that has not answered yet is waited for; other failures are just returned. The
      // start gets the error in both cases and goes on with the status icon.
      if (got.error().kind == FailureKind::NoAnswer) {
        wayland::when_session_bus(nullptr, [this, alive = alive](GDBusConnection* late) {
          // The order matters: alive is the callback's own share of the flag and can be read after
          // the service has gone, while bus is a member and cannot.
          if (!*alive || bus) return;
          std::fprintf(stderr, "[tray] the session bus answered late; the icon follows its notification area now\n");
          // export_on keeps the reference it is given and the destructor releases it, so one is
          // added for it here.
          if (auto s = export_on(G_DBUS_CONNECTION(g_object_ref(late)), false); !s)
            std::fprintf(stderr, "[tray] no StatusNotifier item: %s\n", s.error().text.c_str());
        });
      }
      return fail("tray", got.error());
    }
    return export_on(got->release(), true);
  }

  // Takes the bus's reference. The watcher's presence is asked for at once
  // only at the start, which reports where the icon shows; later its
  // appearance is heard through the name watch alone.
  Status export_on(GDBusConnection* connection, bool ask_watcher_now) {
    // Stored before anything can fail, so that the destructor releases the reference after an
    // error too.
    bus = connection;
    GError* err = nullptr;
    node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name, GVariant*,
           GDBusMethodInvocation* invocation,
           gpointer data) { static_cast<Impl*>(data)->method(method_name, invocation); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property_name, GError** error,
           gpointer data) -> GVariant* {
          GVariant* v = static_cast<Impl*>(data)->property(property_name);
          // A getter that returns null has to set the error, which GDBus sends to the caller.
          if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property_name);
          return v;
        },
        nullptr,
        {}};
    // The object and its menu are exported before the name is requested and the watcher told,
    // because a host may read them as soon as it hears of the item.
    object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
    if (!object_id) {
      std::string m = err ? err->message : "cannot export";
      if (err) g_error_free(err);
      return fail("tray: export the item", m);
    }
    // The menu: plain items; an activation names the item's id.
    menu_server = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& item : description.items) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The menu item owns this copy of the id and frees it when it goes, so the callback does not
      // lean on description.
      g_object_set_data_full(G_OBJECT(mi), "qarn-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* m, guint, gpointer data) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "qarn-id"));
                         if (id) static_cast<Impl*>(data)->menu_pick(id);
                       }),
                       this);
      dbusmenu_menuitem_child_append(root, mi);
      g_object_unref(mi);
    }
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);

    // Process 1234 gets org.kde.StatusNotifierItem-1234-1, so two running copies of the program
    // ask for different names.
    service_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    own_id = g_bus_own_name_on_connection(bus, service_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                          nullptr, nullptr);
    // Known now, so that the start can tell whether the icon shows; a
    // watcher that comes or goes later is followed.
    if (ask_watcher_now) watcher_present = name_has_owner(kWatcherName);
    // One of the two functions is called soon with the state found, even if nothing changes. A
    // late bus thus needs no question of its own, and a watcher that restarts gets the item again.
    watch_id = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->watcher_present = true;
          self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->watcher_present = false;
          self->registered = false;
          // The item has no watcher now, so the status icon takes over until one appears; one that
          // exists already is kept.
          self->ensure_status_icon();
        },
        this, nullptr);
    return {};
  }

  // Blocks the caller for up to 2 seconds. An error or no reply counts as no owner; the name watch
  // puts that right later if the watcher is there.
  bool name_has_owner(const char* name) {
    GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!v) return false;
    gboolean has = FALSE;
    g_variant_get(v, "(b)", &has);
    g_variant_unref(v);
    return has;
  }

  // ---- XEmbed tray ----

  static bool xembed_tray_present() {
    // An XEmbed tray owns the selection named after its X screen, _NET_SYSTEM_TRAY_S0 for screen
    // 0, and an owner of 0 means that none runs. On a display that is not X11 there is no
    // selection to ask for.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string atom = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(x, XInternAtom(x, atom.c_str(), False)) != 0;
  }

  // Does nothing while an icon exists, so the watcher's callbacks may call it each time the item
  // is refused or the watcher goes.
  void ensure_status_icon() {
    if (status_icon || !built) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon = gtk_status_icon_new_from_icon_name(description.icon_name.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, description.tooltip.c_str());
    gtk_status_icon_set_title(status_icon, description.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    popup = gtk_menu_new();
    // A reference of our own keeps popup valid through gtk_widget_destroy until drop_status_icon
    // gives it back.
    g_object_ref_sink(popup);
    for (const auto& item : description.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(mi), "qarn-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "qarn-id"));
                         if (id) static_cast<Impl*>(data)->menu_pick(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), mi);
    }
    gtk_widget_show_all(popup);
    g_signal_connect(
        status_icon, "button-press-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          // GDK reports the plain presses of a double click as well: the handler hears Click down,
          // Click up, Click down, DoubleClick down, Click up. A triple press is left out because
          // its third plain press has been told already.
          auto kind = e->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
          if (e->type == GDK_3BUTTON_PRESS) return FALSE;
          self->icon_event(kind, button_of(e->button), TrayButtonState::Down);
          // FALSE lets GtkStatusIcon go on with the press; TRUE would stop it before it emits
          // popup-menu.
          return FALSE;
        }),
        this);
    g_signal_connect(
        status_icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer data) {
          static_cast<Impl*>(data)->icon_event(TrayIconEventKind::Click, button_of(e->button), TrayButtonState::Up);
          return FALSE;
        }),
        this);
    // Placed by us, not slid into the monitor GTK picks: see open_menu.
    g_object_set(popup, "anchor-hints", 0, nullptr);
    // The secondary button opens the menu; the primary never does.
    g_signal_connect(status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint, guint, gpointer data) {
                       static_cast<Impl*>(data)->open_menu(icon);
                     }),
                     this);
  }

  // The menu beside the icon, inside the icon's monitor. GTK knows the
  // monitors only by their outputs and can miss one (a monitor declared over
  // part of an output): it then slid the menu onto another monitor, so the
  // monitor is read from RandR here.
  void open_menu(GtkStatusIcon* icon) {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    GtkOrientation orientation = GTK_ORIENTATION_HORIZONTAL;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool placed = gtk_status_icon_get_geometry(icon, &screen, &area, &orientation);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkWindow* root = gdk_get_default_root_window();
    // With no known place for the icon there is nothing to put the menu beside, so it opens at the
    // pointer.
    if (!placed || !root) {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
      return;
    }
    // GDK counts in scaled units and RandR in device pixels; monitor_at needs the factor to
    // compare them.
    const int scale = std::max(gdk_window_get_scale_factor(root), 1);
    // A hidden widget measures 0x0, and a menu is hidden until it pops up:
    // measured so, it was never moved off the screen's edge.
    gtk_widget_show(popup);
    GtkRequisition size{};
    gtk_widget_get_preferred_size(popup, nullptr, &size);
    // The icon's middle picks the monitor: an icon 24 wide at x 1910 has its middle at 1922 and
    // belongs to a monitor that starts at 1920.
    const GdkRectangle m = monitor_at(area.x + area.width / 2, area.y + area.height / 2, scale);
    const GdkRectangle at = menu_place(area, size.width, size.height, orientation == GTK_ORIENTATION_VERTICAL, m);
    // With north-west for both gravities the menu's top left corner lands on the rectangle's, so
    // menu_place alone sets the position.
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  // Where a menu of width x height goes for the icon: beside it, away from
  // the monitor's edge that the icon's panel lies along (above an icon at
  // the bottom, left of one at the right edge), and whole inside the monitor.
  static GdkRectangle menu_place(const GdkRectangle& icon, int width, int height, bool vertical_panel,
                                 const GdkRectangle& m) {
    // On a 1920x1080 monitor at 0,0, take a 24x24 icon at 1800,1056 in a horizontal panel and a
    // 200x150 menu. There is 0 below the icon and 1056 above, so y becomes 1056 - 150 = 906. From
    // x 1800 the menu would end at 2000, so it moves to 1920 - 200 = 1720.
    int x = icon.x, y = icon.y;
    if (vertical_panel) {
      // The panel is taken to lie on the side with less room. With equal room the menu goes to the
      // right of the icon or, for a horizontal panel, below it.
      const bool at_right = m.x + m.width - (icon.x + icon.width) < icon.x - m.x;
      x = at_right ? icon.x - width : icon.x + icon.width;
    } else {
      const bool at_bottom = m.y + m.height - (icon.y + icon.height) < icon.y - m.y;
      y = at_bottom ? icon.y - height : icon.y + icon.height;
    }
    // The outer max wins when the menu is larger than the monitor: it then starts at the left or
    // top edge and runs over the far one.
    x = std::max(m.x, std::min(x, m.x + m.width - width));
    y = std::max(m.y, std::min(y, m.y + m.height - height));
    return {x, y, 1, 1};
  }

  // The RandR monitor that holds the point, in GDK's units; the whole screen
  // when none does.
  static GdkRectangle monitor_at(int x, int y, int scale) {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Keeps a scale of 0 out of the divisions below.
    const int s = std::max(scale, 1);
    GdkRectangle out{0, 0, DisplayWidth(d, DefaultScreen(d)) / s, DisplayHeight(d, DefaultScreen(d)) / s};
    int n = 0;
    // True asks for active monitors only. A null list skips the loop and leaves the whole screen
    // as the answer.
    XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    for (int i = 0; list && i < n; ++i) {
      // At scale 2 a monitor of 3840x2160 at 3840,0 becomes 1920x1080 at 1920,0.
      const GdkRectangle r{list[i].x / s, list[i].y / s, list[i].width / s, list[i].height / s};
      // The right and bottom edges are not part of a monitor, so of two side by side that meet at
      // 1920, x 1920 lies in the second. Where monitors overlap, the first in the list is taken.
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
        out = r;
        break;
      }
    }
    if (list) XRRFreeMonitors(list);
    return out;
  }

  // X counts 1 as left, 2 as middle and 3 as right; numbers beyond these are told as left too.
  static TrayMouseButton button_of(guint b) {
    if (b == 3) return TrayMouseButton::Right;
    if (b == 2) return TrayMouseButton::Middle;
    return TrayMouseButton::Left;
  }

  // May be called with nothing to drop. The handlers are disconnected by their data before the
  // reference goes, so an icon that something else still holds cannot call in here. The nulls let
  // ensure_status_icon make a new pair later.
  void drop_status_icon() {
    if (status_icon) {
      g_signal_handlers_disconnect_by_data(status_icon, this);
      g_object_unref(status_icon);
      status_icon = nullptr;
    }
    if (popup) {
      gtk_widget_destroy(popup);
      g_object_unref(popup);
      popup = nullptr;
    }
  }
};

GtkTrayService::GtkTrayService() : impl_(std::make_unique<Impl>()) {}
GtkTrayService::~GtkTrayService() = default;

Status GtkTrayService::build_tray(const TrayDescription& description, TrayHandlers handlers) {
  if (impl_->built) return fail("tray: the icon is built already");
  // Has to be in place before export_item, which builds the exported menu from it.
  impl_->description = description;
  impl_->handlers = std::move(handlers);
  // Without a session bus only an XEmbed tray can show the icon.
  if (auto s = impl_->export_item(); !s) std::fprintf(stderr, "[tray] no StatusNotifier item: %s\n", s.error().text.c_str());
  impl_->built = true;
  // With a watcher there, the status icon waits for a refusal, so that two icons do not show at
  // once.
  if (impl_->watcher_present) {
    impl_->register_with_watcher();
  } else {
    impl_->ensure_status_icon();
  }
  // A success even when no tray shows the icon yet; tray_host tells whether there is one.
  return {};
}

// Worked out anew at each call, as watchers and trays come and go. A status icon with no XEmbed
// tray to hold it counts as None.
TrayHost GtkTrayService::tray_host() {
  if (impl_->watcher_present) return TrayHost::StatusNotifier;
  if (impl_->status_icon && Impl::xembed_tray_present()) return TrayHost::XEmbed;
  return TrayHost::None;
}

}  // namespace qarn::platform::gtk
