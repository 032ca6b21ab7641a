#pragma once
// The engine built, run, unloaded and built again, as the program does it:
// runs on one long-lived worker (as the blocking pool's threads are), the
// unload on a timer thread of its own, the clock moved by the timer's sleep.
// Shared by the in-process test and the child that links no engine library.
#include <condition_variable>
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

// The texts of every cycle's run, one string each ("line|line"), or what
// went wrong first. Odd cycles unload for memory pressure, even ones idle.
inline Result<std::vector<std::string>> unload_cycles(App& app, const CapturedImage& image, int cycles) {
  // The files this build loads, whatever else of the same names is mapped.
  const auto module = app.resolve_resource(ocr::kEngineModuleFile);
  const auto resources = ocr::ocr_resource_dir(app);
  if (!module || !resources) return fail("resources", "the module or the recognition files are not laid out");
  const std::filesystem::path module_file = *module;
  const std::filesystem::path runtime_file = *resources / ocr::ort_platform().library_file;
  std::mutex m;
  std::int64_t now = 1'700'000'000'000;
  int cycle = 0;
  std::optional<std::function<void()>> timer;
  std::vector<std::string> log;
  OcrLifetimeHooks h;
  h.now_ms = [&] {
    std::lock_guard l(m);
    return now;
  };
  h.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard l(m);
    now += d.count();
  };
  h.commit_pressure = [&]() -> std::optional<double> {
    std::lock_guard l(m);
    return cycle % 2 ? 0.95 : 0.2;
  };
  h.build = [](App& a, std::atomic<bool>& ready) { return build_ocr_engine(a, ready); };
  h.start_thread = [&](const char*, std::function<void()> body) {
    std::lock_guard l(m);
    timer = std::move(body);
    return true;
  };
  h.log_line = [&](const std::string& line) {
    std::lock_guard l(m);
    log.push_back(line);
  };
  OcrLifetime lifetime(std::move(h));
  Worker worker;
  std::vector<std::string> texts;
  for (int c = 0; c < cycles; ++c) {
    {
      std::lock_guard l(m);
      cycle = c;
    }
    if (ocr::library_mapped(module_file) || ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), "the engine's libraries are mapped before its build");
    Result<std::vector<OcrSegment>> read = fail("not run");
    worker.run([&] { read = recognize_with(lifetime, app, image); });
    if (!read) return fail(fmt::format("cycle {}", c), read.error());
    std::string text;
    for (const auto& s : *read) text += (text.empty() ? "" : "|") + s.text;
    texts.push_back(text);
    if (!lifetime.resident() || !ocr::library_mapped(module_file) || !ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), "the built engine is not resident with both libraries mapped");
    std::function<void()> body;
    {
      std::lock_guard l(m);
      if (!timer) return fail(fmt::format("cycle {}", c), "no unload timer was started");
      body = std::move(*timer);
      timer.reset();
    }
    std::thread(std::move(body)).join();
    if (lifetime.resident()) return fail(fmt::format("cycle {}", c), "the engine is still resident after the unload");
    if (ocr::library_mapped(module_file))
      return fail(fmt::format("cycle {}", c), module_file.string() + " is still mapped");
    if (ocr::library_mapped(runtime_file))
      return fail(fmt::format("cycle {}", c), runtime_file.string() + " is still mapped");
    std::string said;
    {
      std::lock_guard l(m);
      if (!log.empty()) said = log.back();
    }
    const char* expected = c % 2 ? "[memwatch] early OCR unload at 95% commit" : "[ocr] engine idle-unloaded (10 min)";
    if (said != expected) return fail(fmt::format("cycle {}", c), "the unload said \"" + said + "\"");
  }
  return texts;
}

}  // namespace qarn::test
