// Model replies drawn in the program's own window: the real program (its core
// and the web views in WebKitGTK) runs in this process as src/main.cpp starts
// it, on the X display of xvfb-run, pointed at a loopback stand-in for the
// hosted backend whose translation of a text "bench CASE N" is the reply of
// that case. Each round types the text into main and sends it with Enter, as
// the user does, waits until the web process is idle again, then scrolls the
// result to its end as a reader would. History is opened with main's button,
// empty and over stored entries, closed with its close button (so every
// opening builds the window anew) and its list scrolled to the end.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --
//     bench_render [--rounds N] [--only CASE] [--entries N] [--stored-keywords N]
//
// Per round, the web process's main thread (all views share the one web
// process) as seen from outside, its CPU time read from procfs every 50 ms:
// the CPU it took from the Enter (or the click) until it stayed idle, and
// its longest busy stretch (consecutive 50 ms samples in which it ran at
// least 40 ms). Inside the page (main's; History's own once it answers, as
// the page of a covered window has its timers held back), a timer that asks
// to run every 4 ms gives the longest time the thread could not run it: the
// longest task (plus the timer's 4 ms), which is what holds up a key or a
// click. "shown" is the time from the Enter to the reply's first characters
// in the window (from the click to every entry listed, for History).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/provider_fake.hpp"
#include "app/startup.hpp"
#include "bench_desktop.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/flags.hpp"
#include "machine_load.hpp"
#include "platform/gtk/desktop_flow.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/gtk/testing/gtk_test_hooks.hpp"
#include "support/processes.hpp"
#include "support/scratch_dir.hpp"
#include "util/ordered_json.hpp"
#include "windows/window_commands.hpp"

namespace {

using qarn::bench::load_average;

namespace fs = std::filesystem;
using qarn::Json;
using qarn::platform::gtk::pump_until;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string q(const std::string& s) { return qarn::to_json_text(Json(s)); }

// The replies. Keywords are words of the text ("k00042"), each with a short
// definition; a text "of keywords" is those words in turn, so that the first
// of them are found at the start of the text.
struct Case {
  const char* name;
  const char* label;
  int chars;
  int keywords;
  bool one_line;  // the whole text on one line, else paragraphs of about 600 characters
};

constexpr Case kCases[] = {
    {"ordinary", "an ordinary reply", 0, 0, false},
    {"plain", "64,000 characters, no keywords", 64000, 0, false},
    {"keywords", "64,000 characters, 50,000 keywords", 64000, 50000, false},
    {"one-line", "the same on one line", 64000, 50000, true},
    {"stored", "60,000 characters, 5,000 keywords (stored in History)", 60000, 5000, false},
};
constexpr const char* kHistoryCase = "history";

std::string key(int i) { return fmt::format("k{:05d}", i); }

Json reply_of(const Case& c, const std::string& mark) {
  std::string text = mark + " ";
  Json keywords = Json::array();
  if (c.chars == 0) {
    text += "Bonjour, voici une phrase ordinaire: le train part a huit heures, et la gare est pres du marche.";
    for (const char* w : {"train", "gare", "marche"}) keywords.push_back({{"word", w}, {"definition", "a word"}});
  } else {
    for (int j = 0, line = 0; static_cast<int>(text.size()) < c.chars; ++j) {
      const std::string word = c.keywords > 0 ? key(j % c.keywords) : fmt::format("w{:05d}", j);
      text += word;
      line += static_cast<int>(word.size()) + 1;
      if (!c.one_line && line > 600) {
        text += "\n\n";
        line = 0;
      } else {
        text += ' ';
      }
    }
    text.resize(static_cast<std::size_t>(c.chars));
    for (int i = 0; i < c.keywords; ++i) keywords.push_back({{"word", key(i)}, {"definition", fmt::format("d{:05d}", i)}});
  }
  return {{"translation", text},
          {"detected_source_lang", "English"},
          {"hazard_level", "safe"},
          {"hazard_reason", ""},
          {"keywords", keywords}};
}

// The web process's main thread, its CPU time read every 50 ms.
class Sampler {
 public:
  struct Sample {
    Clock::time_point at;
    std::uint64_t cpu_ns;
  };
  explicit Sampler(pid_t pid) : path_(fmt::format("/proc/{}/task/{}/schedstat", pid, pid)) {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        const std::uint64_t cpu = read();
        {
          std::lock_guard g(lock_);
          samples_.push_back({Clock::now(), cpu});
        }
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Sample> since(Clock::time_point t) {
    std::lock_guard g(lock_);
    std::vector<Sample> out;
    for (const auto& s : samples_)
      if (s.at >= t) out.push_back(s);
    return out;
  }
  std::uint64_t read() const {
    std::ifstream f(path_);
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
  }

 private:
  std::string path_;
  std::mutex lock_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double cpu_ms = 0, stretch_ms = 0, longest_task_ms = 0, shown_ms = 0;
  int long_tasks = 0;  // tasks over 100 ms
  // Scrolling the text to its end afterwards, as a reader does.
  double read_cpu_ms = 0, read_longest_task_ms = 0, read_ms = 0;
};

// A timer in main's page asking to run every 4 ms; the gaps between its runs.
constexpr const char* kProbe = R"JS(
(() => {
  const p = (window.__renderProbe ??= { max: 0, long: 0, last: performance.now() });
  if (!p.on) {
    p.on = true;
    const tick = () => {
      const now = performance.now();
      const gap = now - p.last;
      if (gap > p.max) p.max = gap;
      if (gap > 104) p.long++;
      p.last = now;
      setTimeout(tick, 4);
    };
    setTimeout(tick, 4);
  }
  p.max = 0;
  p.long = 0;
  p.last = performance.now();
  return true;
})()
)JS";

class Bench {
 public:
  bool setup();
  bool round(const std::string& name, int n, Figures& f);
  bool fill_history(int entries, int keywords);
  void teardown() {
    sampler_.reset();
    qarn::testing::close_desktop(shell_);
    fake_.reset();
    dir_.reset();
  }

 private:
  std::string run(const std::string& label, const std::string& script) {
    return qarn::testing::run_in(*shell_->host, label, script);
  }
  // Asks every 100 ms, so that the asking itself keeps the page's thread no busier than a user would.
  bool until(const std::string& label, const std::string& condition, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (run(label, "!!(" + condition + ")") == "true") return true;
      wait(100);
    }
    return false;
  }
  void wait(int ms) {
    pump_until([] { return false; }, ms);
  }
  bool visible(const char* label) { return qarn::testing::window_visible(*shell_->host, label); }
  // The web process idle: three samples in a row in which its main thread ran under 5 ms of 50.
  bool settle(Clock::time_point from, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      wait(100);
      const auto s = sampler_->since(from);
      int quiet = 0;
      for (std::size_t i = s.size() > 3 ? s.size() - 3 : 1; i < s.size(); ++i)
        if (s[i].cpu_ns - s[i - 1].cpu_ns < 5'000'000) ++quiet;
      if (quiet == 3) return true;
    }
    return false;
  }
  bool translate_in_main(const std::string& text, const std::string& mark, Clock::time_point& shown_at);
  void measure(Clock::time_point from, Figures& f, const std::string& probe = "main");
  bool read_to_end(const std::string& label, const std::string& box, Figures& f);

  std::optional<qarn::testing::ScratchDir> dir_;
  std::unique_ptr<qarn::testing::ProviderFake> fake_;
  std::unique_ptr<qarn::Shell> shell_;
  std::unique_ptr<Sampler> sampler_;
  int entries_ = 0;
};

bool Bench::setup() {
  dir_.emplace("render-bench");
  fake_ = std::make_unique<qarn::testing::ProviderFake>();
  if (!fake_->ok()) return false;
  // "bench CASE N" is translated to that case's reply, marked "RN-CASE".
  fake_->server().set_handler([](const qarn::fakes::RecordedRequest& r) {
    auto body = qarn::parse_json(r.body);
    const std::string text = body && body->is_object() ? body->value("text", "") : "";
    char name[32] = {};
    int n = 0;
    Json result;
    if (std::sscanf(text.c_str(), "bench %31s %d", name, &n) == 2) {
      for (const auto& c : kCases)
        if (c.name == std::string(name)) result = reply_of(c, fmt::format("R{}-{}", n, name));
    }
    if (result.is_null()) result = reply_of(kCases[0], "R0-other");
    return qarn::fakes::ScriptedReply::json(200, qarn::to_json_text(Json{{"result", qarn::to_json_text(result)}}));
  });

  qarn::testing::DesktopStart start;
  start.assets = qarn::embedded_assets();
  qarn::bench::use_stand_in(start, fake_->endpoints(), fake_->trust());
  if (!qarn::bench::open_with_main("bench_render", std::move(start), *dir_ / "data", shell_)) return false;
  // Main pinned, so that it stays shown beside History.
  shell_->app->flags().sticky.store(true);
  const auto web = qarn::testing::descendants("WebKitWebProces");
  if (web.size() != 1) {
    std::fprintf(stderr, "bench_render: %zu web processes, not one\n", web.size());
    return false;
  }
  sampler_ = std::make_unique<Sampler>(*web.begin());
  if (run("main", kProbe) != "true") {
    std::fprintf(stderr, "bench_render: the probe did not start in main\n");
    return false;
  }
  wait(2000);
  return true;
}

// Scrolls the box 1,000 px every 50 ms until it shows its end and every text in the window is drawn whole.
bool Bench::read_to_end(const std::string& label, const std::string& box, Figures& f) {
  if (run(label, kProbe) != "true") return false;
  const auto t0 = Clock::now();
  const std::string at_end = "(b => b.scrollTop + b.clientHeight >= b.scrollHeight - 2 && "
                             "!document.querySelector('[data-drawn=\"part\"]'))(document.querySelector(" + q(box) + "))";
  bool done = false;
  while (!done && ms_since(t0) < 120000) {
    done = run(label, "(b => { b.scrollTop += 1000; return " + at_end + "; })(document.querySelector(" + q(box) + "))") == "true";
    if (!done) wait(50);
  }
  if (!done) {
    std::fprintf(stderr, "bench_render: %s never showed its end\n", label.c_str());
    return false;
  }
  f.read_ms = ms_since(t0);
  settle(t0);
  Figures r;
  measure(t0, r, label);
  f.read_cpu_ms = r.cpu_ms;
  f.read_longest_task_ms = r.longest_task_ms;
  return true;
}

void Bench::measure(Clock::time_point from, Figures& f, const std::string& probe_in) {
  const auto s = sampler_->since(from);
  double busy_run = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const double cpu = static_cast<double>(s[i].cpu_ns - s[i - 1].cpu_ns) / 1e6;
    f.cpu_ms += cpu;
    busy_run = cpu >= 40 ? busy_run + std::chrono::duration<double, std::milli>(s[i].at - s[i - 1].at).count() : 0;
    f.stretch_ms = std::max(f.stretch_ms, busy_run);
  }
  auto probe = qarn::parse_json(run(probe_in, "JSON.stringify([window.__renderProbe.max, window.__renderProbe.long])"));
  if (probe && probe->is_string()) probe = qarn::parse_json(probe->get<std::string>());
  if (probe && probe->is_array() && probe->size() == 2) {
    f.longest_task_ms = (*probe)[0].get<double>();
    f.long_tasks = (*probe)[1].get<int>();
  }
}

bool Bench::translate_in_main(const std::string& text, const std::string& mark, Clock::time_point& shown_at) {
  const auto t0 = Clock::now();
  run("main", "{ const e = document.querySelector('textarea'); e.focus(); e.value = " + q(text) +
                  "; e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new KeyboardEvent('keydown', "
                  "{key: 'Enter', bubbles: true, cancelable: true})); } 1");
  const bool ok = until("main",
                        "document.querySelector('[data-translation]') && "
                        "document.querySelector('[data-translation]').textContent.startsWith(" +
                            q(mark + " ") + ")");
  shown_at = ok ? Clock::now() : t0;
  if (!ok)
    std::fprintf(stderr, "bench_render: %s never showed: %s\n", mark.c_str(),
                 run("main", "document.querySelector('[data-view]').innerText.slice(0, 300)").c_str());
  return ok;
}

bool Bench::round(const std::string& name, int n, Figures& f) {
  if (run("main", kProbe) != "true") return false;
  wait(200);
  const auto t0 = Clock::now();
  if (name == kHistoryCase) {
    run("main", "document.querySelector('button[title=\"History\"]').click(); 1");
    // Main is covered by History, and the page of a covered window has its timers held back: the
    // probe runs in History's page from its first answer on (the page's own start is before it, in
    // the CPU figures only).
    if (!pump_until([&] { return visible("history"); }, 30000) || !until("history", "document.body") ||
        run("history", kProbe) != "true" ||
        !until("history", entries_ == 0 ? std::string("document.querySelector('[data-history-empty]')")
                                        : fmt::format("document.querySelectorAll('[data-entry]').length === {}", entries_))) {
      std::fprintf(stderr, "bench_render: History never listed its %d entries\n", entries_);
      return false;
    }
    f.shown_ms = ms_since(t0);
    if (!settle(t0)) std::fprintf(stderr, "bench_render: the web process stayed busy after History opened\n");
    measure(t0, f, "history");
    if (entries_ > 0 && !read_to_end("history", "[data-history-list]", f)) return false;
    run("history", "document.querySelector('button[title=\"Close\"]').click(); 1");
    if (!pump_until([&] { return !qarn::testing::window_visible(*shell_->host, "history"); }, 20000)) return false;
    wait(500);
    return true;
  }
  const std::string mark = fmt::format("R{}-{}", n, name);
  Clock::time_point shown;
  if (!translate_in_main(fmt::format("bench {} {}", name, n), mark, shown)) return false;
  f.shown_ms = std::chrono::duration<double, std::milli>(shown - t0).count();
  if (!settle(t0)) std::fprintf(stderr, "bench_render: the web process stayed busy after %s\n", mark.c_str());
  measure(t0, f);
  return read_to_end("main", "[data-zone=\"result\"] .overflow-y-auto", f);
}

// The history emptied, then `entries` entries of the stored case put in
// with the first `keywords` of its reply's keywords: 5,000 as an earlier
// build stored them, 500 as this one does.
bool Bench::fill_history(int entries, int keywords) {
  run("main", "window.__cleared = false; window.webkit.messageHandlers.invoke.postMessage({cmd: "
              "'clear_local_history', args: {}}).then(() => window.__cleared = true); 1");
  if (!until("main", "window.__cleared", 20000)) {
    std::fprintf(stderr, "bench_render: the history was not emptied\n");
    return false;
  }
  entries_ = 0;
  const Case& stored = kCases[4];
  for (int i = 0; i < entries; ++i) {
    const Json reply = reply_of(stored, fmt::format("R{}-stored", 1000 + i));
    const Json entry = {{"id", fmt::format("bench-{}", i)},
                        {"source_text", fmt::format("bench stored {}", 1000 + i)},
                        {"translated_text", reply["translation"]},
                        {"target_lang", "French"},
                        {"tone", "natural"},
                        {"model", "bench"},
                        {"keywords", Json(reply["keywords"].begin(), reply["keywords"].begin() + std::min<std::ptrdiff_t>(keywords, static_cast<std::ptrdiff_t>(reply["keywords"].size())))},
                        {"created_at", fmt::format("2026-01-01T10:0{}:00.000Z", i % 10)}};
    run("main", "window.webkit.messageHandlers.invoke.postMessage({cmd: 'add_to_local_history', args: {entry: " +
                    qarn::to_json_text(entry) + "}}).then(() => window.__added = " + std::to_string(i + 1) +
                    ", e => window.__added = String(e)); 1");
    if (!until("main", "window.__added === " + std::to_string(i + 1), 20000)) {
      std::fprintf(stderr, "bench_render: entry %d not stored: %s\n", i, run("main", "window.__added").c_str());
      return false;
    }
  }
  entries_ = entries;
  return true;
}

void print_case(const char* label, std::vector<Figures> rounds, bool read = true) {
  auto line = [&](const char* what, auto get) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    std::printf("    %-22s min %7.1f  median %7.1f  max %7.1f\n", what, v.front(), v[v.size() / 2], v.back());
  };
  std::printf("  %s (%zu rounds)\n", label, rounds.size());
  line("main-thread CPU, ms", [](const Figures& f) { return f.cpu_ms; });
  line("busy stretch, ms", [](const Figures& f) { return f.stretch_ms; });
  line("longest task, ms", [](const Figures& f) { return f.longest_task_ms; });
  line("tasks over 100 ms", [](const Figures& f) { return static_cast<double>(f.long_tasks); });
  line("shown after, ms", [](const Figures& f) { return f.shown_ms; });
  if (read) {
    std::printf("    scrolled to its end, 1,000 px each 50 ms:\n");
    line("main-thread CPU, ms", [](const Figures& f) { return f.read_cpu_ms; });
    line("longest task, ms", [](const Figures& f) { return f.read_longest_task_ms; });
    line("end shown after, ms", [](const Figures& f) { return f.read_ms; });
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, entries = 5, stored_keywords = 5000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc) entries = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else if (std::strcmp(argv[i], "--stored-keywords") == 0 && i + 1 < argc)
      stored_keywords = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: bench_render [--rounds N] [--only ordinary|plain|keywords|one-line|stored|history] "
                   "[--entries N] [--stored-keywords N]\n");
      return 2;
    }
  }
  Bench bench;
  if (!bench.setup()) {
    bench.teardown();
    return 1;
  }
  std::printf("replies drawn in main and History, %d rounds each, load average %.1f at the start\n", rounds,
              load_average());
  int code = 0, n = 0;
  for (const auto& c : kCases) {
    if (!only.empty() && only != c.name) continue;
    std::vector<Figures> figures;
    for (int r = 0; r < rounds && code == 0; ++r) {
      Figures f;
      if (!bench.round(c.name, ++n, f)) code = 1;
      else figures.push_back(f);
    }
    if (code != 0) break;
    print_case(c.label, figures);
  }
  if (code == 0 && (only.empty() || only == kHistoryCase)) {
    // The window alone first: what opening History costs with nothing to draw.
    std::vector<Figures> figures;
    if (!bench.fill_history(0, 0)) code = 1;
    for (int r = 0; r < rounds && code == 0; ++r) {
      Figures f;
      if (!bench.round(kHistoryCase, ++n, f)) code = 1;
      else figures.push_back(f);
    }
    if (code == 0) print_case("History opened empty", figures, false);
    figures.clear();
    if (code == 0 && !bench.fill_history(entries, stored_keywords)) code = 1;
    for (int r = 0; r < rounds && code == 0; ++r) {
      Figures f;
      if (!bench.round(kHistoryCase, ++n, f)) code = 1;
      else figures.push_back(f);
    }
    // The first opening stores the entries anew with the keywords they are drawn with.
    if (code == 0) {
      const std::string what = fmt::format("History opened with {} stored entries of {} keywords", entries, stored_keywords);
      print_case((what + ", the first time").c_str(), {figures.front()});
      if (figures.size() > 1)
        print_case((what + ", later").c_str(), std::vector<Figures>(figures.begin() + 1, figures.end()));
    }
  }
  std::printf("  (load average %.1f at the end)\n", load_average());
  bench.teardown();
  return code;
}
