// The command harness: runs commands through the real dispatcher on the fake
// platform, so any command can be checked without a display.
//
//   qarn-harness [--data-dir DIR] [--screen PNG] [--credential-namespace NAME] < calls.jsonl
//   qarn-harness --settings
//
// Each input line is {"cmd": NAME, "args": {...}}. For each, the harness
// prints one line {"event": NAME, "payload": VALUE} per event sent while the
// call ran, then {"answer": VALUE} or {"error": TEXT} (with "kind" and
// "subjects" where the failure has them; {"no_answer": true}
// for a call that never answers, such as restart_app). --screen makes the
// picture the fake desktop's one display, for the capture commands.
// --credential-namespace keeps this run's keyring entries apart.
//
// --settings prints the table of settings the commands are served from, one
// line per setting: {"key", "get", "save", "arg", "default", "event"} (event
// null when the setter sends none), for the stand-ins of the core (the web
// interface's fake core) to be checked against.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "bridge/command_table.hpp"
#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "harness_app.hpp"
#include "platform/fake/fake_windows.hpp"
#include "store/setting_descriptors.hpp"
#include "tool_resources.hpp"
#include "util/ordered_json.hpp"
#include "util/utf8.hpp"

using namespace qarn;

namespace {

// Where the JSON lines go: the standard output the harness was given.
FILE* protocol = stdout;

void print_line(const Json& j) {
  std::string text = to_json_text(j);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), protocol);
  std::fflush(protocol);
}

// Standard output holds the JSON lines only: whatever the program itself
// prints there (the flows' debugging lines) goes to standard error.
void keep_stdout_for_lines() {
  std::fflush(stdout);
  int fd = ::dup(STDOUT_FILENO);
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (f) std::fclose(f);
    return;
  }
  protocol = f;
}

Json event_line(const platform::fake::RecordedEvent& e) {
  Json line = Json::object();
  line["event"] = e.name;
  auto payload = parse_json(e.payload_json);
  line["payload"] = payload ? *payload : Json(nullptr);
  return line;
}

int usage() {
  std::fprintf(stderr,
               "usage: qarn-harness [--data-dir DIR] [--screen PNG] [--credential-namespace NAME] < calls.jsonl\n"
               "       qarn-harness --settings\n");
  return 2;
}

int print_settings() {
  for (const auto& d : setting_descriptors()) {
    Json line = Json::object();
    line["key"] = d.key;
    line["get"] = d.get_command;
    line["save"] = d.save_command;
    line["arg"] = d.arg;
    line["default"] = setting_default(d);
    line["event"] = d.event.empty() ? Json(nullptr) : Json(d.event);
    print_line(line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir = default_app_data_dir();
  std::string credential_namespace;
  std::optional<std::filesystem::path> screen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0 && argc == 2) return print_settings();
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = std::filesystem::absolute(argv[++i]);
    } else if (std::strcmp(argv[i], "--credential-namespace") == 0 && i + 1 < argc) {
      credential_namespace = argv[++i];
    } else if (std::strcmp(argv[i], "--screen") == 0 && i + 1 < argc) {
      screen = argv[++i];
    } else {
      return usage();
    }
  }

  HarnessApp harness(data_dir, credential_namespace, tool_resource_dir());
  App& app = harness.app();
  if (screen) {
    auto picture = platform::fake::read_png_file(*screen);
    if (!picture) {
      std::fprintf(stderr, "qarn-harness: %s\n", picture.error().text.c_str());
      return 2;
    }
    harness.screen().set_displays({{"fake-0", 0, 0, picture->width, picture->height}});
    harness.screen().set_desktop(std::move(*picture));
  }
  keep_stdout_for_lines();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (utf8::trim(line).empty()) continue;
    auto doc = read_json(utf8::sanitize(line));
    if (!doc && !json_depth_within(line)) {
      print_line(Json{{"error", "harness: " + doc.error().text}});
      continue;
    }
    auto call = doc ? std::optional<Json>(std::move(*doc)) : std::nullopt;
    if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
      print_line(Json{{"error", "harness: each line must be a JSON object with a string member \"cmd\""}});
      continue;
    }
    Invocation inv;
    inv.command = (*call)["cmd"].get<std::string>();
    if (call->contains("args")) inv.args = (*call)["args"];
    inv.window = harness.calling_window(call->value("window", std::string("main")));

    std::promise<std::optional<Answer>> answered;
    auto future = answered.get_future();
    inv.responder = std::make_shared<Responder>([&answered](Answer a) { answered.set_value(std::move(a)); },
                                                [&answered] { answered.set_value(std::nullopt); });
    invoke_command(app, std::move(inv));
    std::optional<Answer> reply = future.get();

    for (const auto& e : harness.windows().take_events()) print_line(event_line(e));
    if (!reply) {
      print_line(Json{{"no_answer", true}});
      continue;
    }
    const Answer& answer = *reply;
    if (answer) {
      print_line(Json{{"answer", *answer}});
    } else {
      print_line(failure_json(answer.error()));
    }
  }
  harness.shutdown();
  return 0;
}
