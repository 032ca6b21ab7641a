#pragma once
// Two per-user duties of the setup step, done through the desktop's
// integration (platform/os_integration.hpp): registering the URL scheme
// `qarn`, and moving the start-up entry of the product's earlier name,
// "Velmo Qarn", over to this program.
namespace qarn {

class App;

inline constexpr const char* kLegacyEntryName = "Velmo Qarn";

// Setup step: registers the scheme for the running executable; every
// failure stays inside, and a desktop without the integration does nothing.
void register_url_scheme(App& app);

// Setup step: acts only when the earlier name's start-with-system entry is
// there: prints the notice, removes the earlier name's entries (failures
// ignored) and turns start with the system on, reporting on standard error
// when that cannot be done.
void migrate_legacy_autostart(App& app);

}  // namespace qarn
