#pragma once
// The engine built, run, unloaded and built again, as the program does it:
// runs on one long-lived worker (as the blocking pool's threads are), the
// unload on a thread of its own, the clock moved by the fake scheduler.
// Shared by the in-process test and the child that links no engine library.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/lifetime.hpp"
#include "ocr/ort_runtime.hpp"
#include "ocr/provisioning.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "util/result.hpp"

namespace qarn::test {

// One thread that runs the tasks given to it, one at a time, until it goes.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> task) {
    std::unique_lock l(m_);
    task_ = std::move(task);
    cv_.notify_all();
    cv_.wait(l, [this] { return !task_; });
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [this] { return done_ || task_; });
      if (done_) return;
      task_();
      task_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool done_ = false;
  std::thread thread_;
};

// What the process writes to standard error while fn runs.
inline std::string standard_error_of(const std::function<void()>& fn) {
  std::fflush(stderr);
  FILE* into = std::tmpfile();
  const int saved = into ? ::dup(2) : -1;
  if (saved < 0 || ::dup2(::fileno(into), 2) < 0) {
    fn();
    if (into) std::fclose(into);
    return "";
  }
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string said;
  std::rewind(into);
  for (int ch; (ch = std::fgetc(into)) != EOF;) said += static_cast<char>(ch);
  std::fclose(into);
  return said;
}

// The texts of every cycle's run, one string each ("line|line"), or what
// went wrong first. Odd cycles unload for memory pressure, even ones idle.
inline Result<std::vector<std::string>> unload_cycles(App& app, const CapturedImage& image, int cycles) {
  // The files this build loads, whatever else of the same names is mapped.
  const auto module = app.resolve_resource(ocr::kEngineModuleFile);
  const auto resources = ocr::ocr_resource_dir(app);
  if (!module || !resources) return fail("resources", "the module or the recognition files are not laid out");
  const std::filesystem::path module_file = *module;
  const std::filesystem::path runtime_file = *resources / ocr::ort_platform().library_file;
  // The application's scheduler is the fake one for the cycles.
  platform::fake::FakeScheduler clock;
  struct Swap {
    App& app;
    platform::Scheduler* was;
    ~Swap() { app.platform().scheduler = was; }
  } swap{app, app.platform().scheduler};
  app.platform().scheduler = &clock;
  std::atomic<int> cycle = 0;
  OcrLifetimeParts parts;
  parts.build = [](App& a, std::atomic<bool>& ready) { return build_ocr_engine(a, ready); };
  parts.commit_pressure = [&]() -> std::optional<double> { return cycle % 2 ? 0.95 : 0.2; };
  OcrLifetime lifetime(std::move(parts));
  Worker worker;
  std::vector<std::string> texts;
  for (int c = 0; c < cycles; ++c) {
    cycle = c;
    if (ocr::library_mapped(module_file) || ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), "the engine's libraries are mapped before its build");
    Result<std::vector<OcrSegment>> read = fail("not run");
    worker.run([&] { read = recognize_with(lifetime, app, image); });
    if (!read) return fail(fmt::format("cycle {}", c), read.error());
    std::string text;
    for (const auto& s : *read) text += (text.empty() ? "" : "|") + s.text;
    texts.push_back(text);
    // The resident engine, watched so that its end shows.
    std::weak_ptr<OcrEngine> engine;
    if (auto resident = lifetime.engine(app)) engine = *resident;
    if (engine.expired() || !ocr::library_mapped(module_file) || !ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), "the built engine is not resident with both libraries mapped");
    // The unload check and the run's give-back.
    if (clock.pending_later() != 2)
      return fail(fmt::format("cycle {}", c), "no unload check and give-back are waiting");
    // The check comes on a thread of its own, as on the real scheduler.
    const std::string said =
        standard_error_of([&] { std::thread([&] { clock.advance(kOcrUnloadPeriod); }).join(); });
    if (!engine.expired()) return fail(fmt::format("cycle {}", c), "the engine is still resident after the unload");
    if (ocr::library_mapped(module_file))
      return fail(fmt::format("cycle {}", c), module_file.string() + " is still mapped");
    if (ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), runtime_file.string() + " is still mapped");
    const char* expected =
        c % 2 ? "[memwatch] early OCR unload at 95% commit\n" : "[ocr] engine idle-unloaded (10 min)\n";
    if (said != expected) return fail(fmt::format("cycle {}", c), "the unload said \"" + said + "\"");
  }
  return texts;
}

}  // namespace qarn::test
