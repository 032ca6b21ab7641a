/*
 * Runs two setup steps through the platform's os object, and does nothing when that pointer is
 * null. Messages go to stdout or stderr, and no failure reaches the caller.
 */
#include "app/startup_migration.hpp"

#include <cstdio>

#include "core/app.hpp"
#include "platform/os_integration.hpp"

namespace qarn {

void register_url_scheme(App& app) {
  if (auto* os = app.platform().os) (void)os->register_url_scheme();
}

void migrate_legacy_autostart(App& app) {
  auto* os = app.platform().os;
  // Without the old entry nothing is enabled, so users who never had autostart keep it off.
  if (!os || !os->legacy_autostart_present(kLegacyEntryName)) return;

  std::fprintf(stdout, "[migrate] stale autostart '%s' from pre-rename product found — removing old launch entries\n",
               kLegacyEntryName);
  std::fflush(stdout);
  os->remove_legacy_entries(kLegacyEntryName);

  if (!os->autostart_available()) {
    std::fputs("[migrate] autostart manager unavailable — skipping re-enable\n", stderr);
    return;
  }
  if (auto r = os->autostart_enable(); !r)
    std::fprintf(stderr, "[migrate] could not re-enable autostart for current build: %s\n", r.error().text.c_str());
}

}  // namespace qarn
