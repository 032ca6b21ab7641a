// The one place that picks the desktop backends: GTK3 + WebKitGTK windows,
// X11 hot keys and keys, the Secret Service, and the embedded interface.
#include "app/startup.hpp"
#include "bridge/embedded_assets.hpp"
#include "platform/gtk/desktop_services.hpp"
#include "platform/gtk/gtk_host.hpp"

int main(int argc, char** argv) {
  qarn::DesktopBackend desktop;
  desktop.open = qarn::platform::gtk::open_gtk_host;
  desktop.run_loop = qarn::platform::gtk::run_gtk_loop;
  desktop.services = qarn::platform::gtk::open_desktop_services;
  return qarn::run(argc, argv, desktop, qarn::embedded_assets());
}
