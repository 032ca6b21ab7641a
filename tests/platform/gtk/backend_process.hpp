#pragma once
// The loopback stand-in of the hosted backend (web/tests/fake-backend/server.mjs)
// as a node process of the test: it prints its port and serves until its
// standard input closes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bridge/backend_config.hpp"
#include "bridge/embedded_assets.hpp"
#include "desktop_flow.hpp"
#include "util/ordered_json.hpp"

extern char** environ;

namespace qarn::testing {

struct FakeBackend {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;

  bool start(const char* public_key) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(QARN_SOURCE_DIR) + "/web/tests/fake-backend/server.mjs";
    const char* argv[] = {"node", script.c_str(), "--key", public_key, nullptr};
    int rc = posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    if (rc != 0) return false;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    Json j = Json::parse(line, nullptr, false);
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
  ~FakeBackend() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
};

}  // namespace qarn::testing
