#pragma once
// What the tests that walk through the real program on the desktop share:
// its backends with the keyring of the test session, and running a script
// in one of its windows and waiting for a condition there.
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/gtk_test_hooks.hpp"
#include "platform/secret/secret_credentials.hpp"

namespace qarn::testing {

inline SecretServiceCredentialStore& flow_keyring() {
  static SecretServiceCredentialStore store;
  return store;
}

inline DesktopBackend flow_desktop() {
  DesktopBackend b;
  b.open = platform::gtk::open_gtk_host;
  b.run_loop = platform::gtk::run_gtk_loop;
  b.services = [](platform::Platform& p) { p.credentials = &flow_keyring(); };
  return b;
}

// The script's value as text, "error: …" when it threw, "timeout" without an answer.
inline std::string run_in(platform::WindowHost& host, const std::string& label, const std::string& script) {
  std::optional<std::string> out;
  platform::gtk::evaluate_for_tests(host, label, script, [&](bool ok, std::string v) { out = ok ? v : "error: " + v; });
  platform::gtk::pump_until([&] { return out.has_value(); }, 10000);
  return out.value_or("timeout");
}

inline bool until_in(platform::WindowHost& host, const std::string& label, const std::string& condition,
                     int ms = 20000) {
  return platform::gtk::pump_until([&] { return run_in(host, label, "!!(" + condition + ")") == "true"; }, ms);
}

}  // namespace qarn::testing
