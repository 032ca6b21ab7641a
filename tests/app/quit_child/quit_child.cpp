// The program's own start and end (run: the start-up, the setup step, the
// Quit of the tray menu and the end of the process) on the fake desktop,
// for the test that quits while a request is in flight.
//
//   qarn-quit-child URL [--until-asked]
//
// When the desktop opens it prints "curl first" when libcurl is set up by
// then and no thread but the main one exists ("curl late" otherwise). In
// the event loop it sends translate_text through the page bridge to the
// hosted backend at URL, prints "sent", and picks the tray's Quit once a
// line (or the end) arrives on standard input; with --until-asked it picks
// nothing and ends once something else asks the desktop to end.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_windows.hpp"
#include "util/ordered_json.hpp"

using namespace qarn;

namespace {

bool curl_is_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string backend = argv[1];
  const bool until_asked = argc > 2 && std::string(argv[2]) == "--until-asked";
  platform::fake::FakeTrayService tray;
  platform::WebViewOptions page;
  platform::fake::FakeWindowHost* host = nullptr;
  DesktopBackend desktop;
  desktop.open = [&](platform::WebViewOptions options) -> Result<platform::OpenedHost> {
    say(curl_is_mapped() && thread_count() == 1 ? "curl first" : "curl late");
    page = std::move(options);
    auto made = std::make_unique<platform::fake::FakeWindowHost>();
    host = made.get();
    return platform::OpenedHost{std::move(made), host};
  };
  desktop.services = [&](platform::Platform& p) -> std::shared_ptr<void> {
    p.tray = &tray;
    return nullptr;
  };
  desktop.run_loop = [&](platform::WindowHost&) {
    const Json call{{"cmd", "translate_text"},
                    {"args",
                     {{"text", "Hello"},
                      {"sourceLang", "Auto"},
                      {"targetLang", "French"},
                      {"userLang", "English"},
                      {"characterLimit", 100},
                      {"tone", ""},
                      {"sessionToken", "t"},
                      {"supabaseUrl", backend},
                      {"supabaseAnonKey", "a"}}}};
    page.on_message({host->get_window("main"), to_json_text(call), true, [](bool, std::string) {}});
    say("sent");
    if (!until_asked) {
      std::string line;
      std::getline(std::cin, line);
      tray.pick("quit");
    }
    // The code the desktop was asked to end with, as its loop answers it.
    for (int i = 0; i < 6000; ++i) {
      for (const auto& r : host->app_requests())
        if (r.rfind("exit ", 0) == 0) return std::stoi(r.substr(5));
      if (!until_asked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
  };
  return run(argc, argv, desktop, {});
}
