#pragma once
// The loopback stand-in of the hosted backend (web/tests/fake-backend/server.mjs)
// as a node process of the test: it prints its port and serves until its
// standard input closes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/backend_config.hpp"
#include "bridge/embedded_assets.hpp"
#include "desktop_flow.hpp"
#include "support/child_process.hpp"
#include "util/ordered_json.hpp"

namespace qarn::testing {

struct FakeBackend {
  std::optional<ChildProcess> node;
  std::uint16_t port = 0;

  bool start(const char* public_key) {
    using Stream = ChildOptions::Stream;
    // Its input stays open until the test ends; then it has a while to end by itself.
    node.emplace(std::vector<std::string>{"node", std::string(QARN_SOURCE_DIR) + "/web/tests/fake-backend/server.mjs",
                                          "--key", public_key},
                 ChildOptions{.input = Stream::Pipe, .output = Stream::Pipe, .grace = std::chrono::seconds(2)});
    if (!node->started()) return false;
    Json j = Json::parse(node->line(std::chrono::seconds(60)), nullptr, false);
    node->close_output();
    if (!j.is_object() || !j.contains("port")) return false;
    port = j["port"].get<std::uint16_t>();
    return true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The program with the real interface and the session's keyring, its backend settings naming
  // this stand-in (and its sign-in page) as a build would.
  DesktopStart desktop(const char* public_key) const {
    DesktopStart start;
    start.assets = embedded_assets();
    start.keyring = true;
    config::BackendConfigSources s;
    s.build_url = url();
    s.build_public_key = public_key;
    s.build_site_url = url() + "/__fake/site";
    start.backend_sources = s;
    return start;
  }
};

}  // namespace qarn::testing
