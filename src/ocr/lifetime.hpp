#pragma once
// The process keeps at most one recognition engine: built on first need
// (ahead of it, on a warm-up thread), handed out as shared handles, dropped
// after ten minutes without use or when commit memory runs short. A run
// that still holds a handle finishes on the old engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ocr/engine/engine.hpp"
#include "ocr/engine/engine_entry.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/ort_runtime.hpp"
#include "util/result.hpp"

namespace qarn {

class App;

// Returns a pipeline to the code that made it.
struct PipelineRelease {
  void (*destroy)(ocr::Pipeline*) = nullptr;
  void operator()(ocr::Pipeline* p) const {
    if (p && destroy) destroy(p);
  }
};

// How long runs must pause before the engine gives their memory back.
inline constexpr std::chrono::milliseconds kOcrGiveBackDelay{2000};

// The pipeline behind its own lock: every run holds it for the whole run.
// Its code is the module's (or, in tests and tools, the linked engine's):
// every call goes through that table. The engine holds the libraries it
// runs on and lets go of them when it goes, after the pipeline, so the last
// holder of a dropped engine returns their memory too.
//
// What a run took goes back to the system once runs have paused for
// kOcrGiveBackDelay, on a thread of the engine's: given back after every
// run, each next run faulted it all in again, which tripled a snipe's time
// here; runs in a row (a retry, zone after zone) keep it meanwhile. Keeping
// what a snipe took was tried: the process's growth cannot tell the
// engine's memory from the windows', and the program then held 43 MB more
// after a first snipe.
struct OcrEngine {
  std::mutex lock;
  const ocr::EngineEntry* entry = nullptr;
  std::unique_ptr<ocr::Pipeline, PipelineRelease> pipeline;
  // None for the linked engine.
  ocr::EngineModule module;
  ocr::OrtRuntime runtime;
  OcrEngine() = default;
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;
  // "no engine" for an empty one. The caller holds the lock.
  Result<ocr::EngineRun> run(const ocr::PixelView& image);
  // Waits for the give-back of the runs so far (the benchmark).
  void await_give_back();
  // The pipeline, then the module, then the run time; then the freed
  // memory goes back to the system.
  ~OcrEngine();

 private:
  void give_back_loop();
  std::mutex give_back_mutex_;
  std::condition_variable give_back_cv_;
  std::uint64_t runs_ = 0;
  std::uint64_t given_back_ = 0;
  bool closing_ = false;
  std::thread give_back_thread_;
};
using OcrEngineHandle = std::shared_ptr<OcrEngine>;

inline constexpr std::int64_t kOcrUnloadPeriodMs = 600'000;
inline constexpr double kOcrPressureLimit = 0.9;

// What the lifetime needs of the world, replaceable in tests.
struct OcrLifetimeHooks {
  // Milliseconds since 1970; negative before 1970.
  std::function<std::int64_t()> now_ms;
  // The unload timer's wait.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Commit pressure 0..1; nothing when the memory status cannot be read.
  std::function<std::optional<double>()> commit_pressure;
  // Provisions the files and constructs the engine; sets runtime_ready
  // once the run-time library is in place.
  std::function<Result<OcrEngineHandle>(App&, std::atomic<bool>& runtime_ready)> build;
  // Starts a detached thread of that name; false when it cannot be started.
  std::function<bool(const char* name, std::function<void()> body)> start_thread;
  // One diagnostic line, without its line end.
  std::function<void(const std::string& line)> log_line;
};

// The real clock, sleep, /proc/meminfo, build, threads and standard error.
OcrLifetimeHooks default_ocr_hooks();

class OcrLifetime {
 public:
  explicit OcrLifetime(OcrLifetimeHooks hooks);

  // The resident engine, or a new one built now (blocking: call it from a
  // thread that may block). Touches on every success.
  Result<OcrEngineHandle> engine(App& app);
  void touch();
  void spawn_warmup(App& app);
  void warmup(App& app);
  void unload_timer();

  // For tests and the benchmark.
  bool resident();
  std::int64_t last_use_ms() const { return last_use_ms_.load(); }
  bool unload_armed() const { return unload_armed_.load(); }
  std::atomic<bool>& runtime_ready() { return runtime_ready_; }

 private:
  std::optional<OcrEngineHandle> from_slot();
  bool idle(std::int64_t now) const;
  void unload(bool pressure, double p);

  OcrLifetimeHooks hooks_;
  std::mutex slot_mutex_;
  std::optional<OcrEngineHandle> slot_;
  std::mutex build_mutex_;
  std::atomic<bool> runtime_ready_{false};
  std::atomic<std::uint64_t> last_use_ms_{0};
  std::atomic<bool> unload_armed_{false};
};

// The process-wide lifetime, created on first use and never destroyed.
OcrLifetime& ocr_lifetime();

Result<OcrEngineHandle> ocr_engine(App& app);
void spawn_ocr_warmup(App& app);

// Provisioning and construction: the engine's module from the resources
// folder, the run-time library (resources first, else the download folder),
// ORT_DYLIB_PATH, the model folder, the engine. runtime_ready is set once the
// library is in place.
Result<OcrEngineHandle> build_ocr_engine(App& app, std::atomic<bool>& runtime_ready);

// The engine of the given code from a model folder and a library, without
// provisioning (tests and the benchmark, with the linked engine).
Result<OcrEngineHandle> build_ocr_engine_from(const ocr::EngineEntry& entry, const std::filesystem::path& library,
                                              const std::filesystem::path& model_folder);

}  // namespace qarn
