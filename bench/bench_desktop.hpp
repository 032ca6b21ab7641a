#pragma once
// The program on the real desktop as the benchmarks run it: the stand-in
// named as the hosted backend, as a build names it, and main shown with its
// view before anything is measured.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/startup.hpp"
#include "platform/gtk/desktop_flow.hpp"

namespace qarn::bench {

// The stand-in at endpoints (with its trust) as the start's hosted backend.
inline void use_stand_in(qarn::testing::DesktopStart& start, const qarn::AiEndpoints& endpoints,
                         const qarn::NetworkTrust& trust) {
  qarn::config::BackendConfigSources sources;
  sources.build_url = endpoints.origin;
  sources.build_public_key = "anon-bench";
  start.backend_sources = sources;
  start.ai = endpoints;
  start.trust = trust;
}

// Opens the program into shell and waits for main to show its view; false
// after a line on standard error that begins with the benchmark's name
// (shell is kept for the teardown either way).
inline bool open_with_main(const char* bench, qarn::testing::DesktopStart start, const std::filesystem::path& data,
                           std::unique_ptr<qarn::Shell>& shell) {
  auto s = qarn::testing::open_desktop(std::move(start), data);
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", bench, s.error().text.c_str());
    return false;
  }
  shell = std::move(*s);
  auto& host = *shell->host;
  const bool shown =
      qarn::platform::gtk::pump_until([&] { return qarn::testing::window_visible(host, "main"); }, 60000);
  if (!shown || !qarn::testing::until_in(host, "main", qarn::testing::view_of("main"), 60000)) {
    std::fprintf(
        stderr, "%s: main never showed (shown: %d, page: %s)\n", bench, shown ? 1 : 0,
        qarn::testing::run_in(host, "main", "document.readyState + ' ' + document.body.innerHTML.slice(0, 300)")
            .c_str());
    return false;
  }
  return true;
}

}  // namespace qarn::bench
