#pragma once
// What the tests and benchmarks that walk through the real program on the
// desktop share: the keyring of the test session, and running a script in
// one of its windows and waiting for a condition there.
#include <optional>
#include <string>

#include "platform/gtk/gtk_test_hooks.hpp"
#include "platform/secret/secret_credentials.hpp"

namespace qarn::testing {

inline SecretServiceCredentialStore& flow_keyring() {
  static SecretServiceCredentialStore store;
  return store;
}

inline bool have_keyring() { return static_cast<bool>(flow_keyring().credential_get("qarn-desktop", "probe")); }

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
