#pragma once
// The application keeps at most one recognition engine: built on first need
// (ahead of it, on a warm-up thread), handed out as shared handles, dropped
// after ten minutes without use or when commit memory runs short. A run
// that still holds a handle finishes on the old engine. The clock, the
// unload timer and the warm-up's thread are the application's scheduler's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ocr/engine/engine.hpp"
#include "ocr/engine/engine_entry.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/ort_runtime.hpp"
#include "platform/scheduler.hpp"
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
// kOcrGiveBackDelay, timed on the scheduler the run names: given back after
// every run, each next run faulted it all in again, which tripled a snipe's
// time here; runs in a row (a retry, zone after zone) keep it meanwhile.
// Keeping what a snipe took was tried: the process's growth cannot tell the
// engine's memory from the windows', and the program then held 43 MB more
// after a first snipe.
struct OcrEngine : std::enable_shared_from_this<OcrEngine> {
  std::mutex lock;
  const ocr::EngineEntry* entry = nullptr;
  std::unique_ptr<ocr::Pipeline, PipelineRelease> pipeline;
  // None for the linked engine.
  ocr::EngineModule module;
  ocr::OrtRuntime runtime;
  OcrEngine() = default;
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;
  // "no engine" for an empty one. The caller holds the lock. The give-back
  // waits on give_back_on; without one (or a wait), or for an engine that
  // no shared handle holds, it comes at once.
  Result<ocr::EngineRun> run(const ocr::PixelView& image, platform::Scheduler* give_back_on = nullptr);
  // The pipeline, then the module, then the run time; then the freed
  // memory goes back to the system.
  ~OcrEngine();

 private:
  // Under give_back_mutex_: a give-back check on s after delay.
  bool arm_give_back(platform::Scheduler& s, std::chrono::milliseconds delay);
  void give_back_check(platform::Scheduler& s, const void* token);
  std::mutex give_back_mutex_;
  std::chrono::steady_clock::time_point last_run_{};
  // The waiting check's token, which lives as long as the check does: a
  // check dropped with its scheduler lets the next run arm another. And the
  // scheduler it waits on, compared only.
  std::weak_ptr<const char> armed_;
  const platform::Scheduler* armed_on_ = nullptr;
};
using OcrEngineHandle = std::shared_ptr<OcrEngine>;

inline constexpr std::int64_t kOcrUnloadPeriodMs = 600'000;
inline constexpr double kOcrPressureLimit = 0.9;

inline constexpr std::chrono::milliseconds kOcrUnloadPeriod{kOcrUnloadPeriodMs};

struct LifeGuard;

// What the engine is made of and how full the memory is.
struct OcrLifetimeParts {
  // Provisions the files and constructs the engine; sets runtime_ready
  // once the run-time library is in place.
  std::function<Result<OcrEngineHandle>(App&, std::atomic<bool>& runtime_ready)> build;
  // Commit pressure 0..1; nothing when the memory status cannot be read.
  std::function<std::optional<double>()> commit_pressure;
};

// build_ocr_engine and /proc/meminfo.
OcrLifetimeParts default_ocr_parts();

// Serves one application and goes no later than it: its unload checks and
// warm-ups run on that application's scheduler.
class OcrLifetime {
 public:
  explicit OcrLifetime(OcrLifetimeParts parts = default_ocr_parts());
  // Waits for a running warm-up or unload check; those due later do nothing.
  ~OcrLifetime();
  OcrLifetime(const OcrLifetime&) = delete;
  OcrLifetime& operator=(const OcrLifetime&) = delete;

  // The resident engine, or a new one built now (blocking: call it from a
  // thread that may block). Touches on every success.
  Result<OcrEngineHandle> engine(App& app);
  // Records a use and arms the unload check when none waits.
  void touch(App& app);
  // Builds the engine on a thread "ocr-warmup", failures said on standard
  // error; a thread that cannot start is not reported.
  void spawn_warmup(App& app);

 private:
  std::optional<OcrEngineHandle> from_slot();
  bool idle(std::int64_t now) const;
  void warmup(App& app);
  // False when no wake could be had.
  bool arm_unload_check(App& app);
  void unload_check(App& app);

  OcrLifetimeParts parts_;
  std::mutex slot_mutex_;
  std::optional<OcrEngineHandle> slot_;
  std::mutex build_mutex_;
  std::atomic<bool> runtime_ready_{false};
  std::atomic<std::uint64_t> last_use_ms_{0};
  std::atomic<bool> unload_armed_{false};
  std::shared_ptr<LifeGuard> alive_;
};

// The application's lifetime, made with the default parts on first use
// unless one was placed in its state before.
OcrLifetime& ocr_lifetime(App& app);

Result<OcrEngineHandle> ocr_engine(App& app);
void spawn_ocr_warmup(App& app);

// Provisioning and construction: the engine's module from the resources
// folder, the run-time library (resources first, else the download folder),
// or the one ORT_DYLIB_PATH names, the model folder, the engine. runtime_ready is set once the
// library is in place.
Result<OcrEngineHandle> build_ocr_engine(App& app, std::atomic<bool>& runtime_ready);

// The engine of the given code from a model folder and a library, without
// provisioning (tests and the benchmark, with the linked engine).
Result<OcrEngineHandle> build_ocr_engine_from(const ocr::EngineEntry& entry, const std::filesystem::path& library,
                                              const std::filesystem::path& model_folder);

}  // namespace qarn
