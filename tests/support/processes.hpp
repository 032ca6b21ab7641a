#pragma once
// The processes this one started (WebKit's web process under its sandbox)
// and what they hold.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace qarn::testing {

// Processes below this one whose command name starts with prefix.
inline std::set<pid_t> descendants(const std::string& prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    comm[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::set<pid_t> out;
  for (auto& [pid, name] : comm) {
    if (!name.starts_with(prefix)) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out.insert(pid);
        break;
      }
  }
  return out;
}

struct ResidentMemory {
  double rss_mb = 0;
  double anon_mb = 0;  // what the process itself holds, without the libraries it maps
};

inline ResidentMemory resident_memory(pid_t pid) {
  std::ifstream f(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  const std::string status((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto kb = [&](const char* key) {
    const auto at = status.find(key);
    return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + std::strlen(key));
  };
  return {kb("VmRSS:") / 1024, kb("RssAnon:") / 1024};
}

// All the web processes the views of this process run in.
inline ResidentMemory web_process_memory() {
  ResidentMemory sum;
  for (pid_t pid : descendants("WebKitWebProces")) {
    const auto m = resident_memory(pid);
    sum.rss_mb += m.rss_mb;
    sum.anon_mb += m.anon_mb;
  }
  return sum;
}

}  // namespace qarn::testing
