#include "ocr/lifetime.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/life_guard.hpp"
#include "core/memwatch.hpp"
#include "ocr/engine_loader.hpp"
#include "ocr/provisioning.hpp"
#include "platform/scheduler.hpp"
#include "util/private_dir.hpp"

namespace qarn {

namespace fs = std::filesystem;

OcrEngine::~OcrEngine() {
  pipeline.reset();
  entry = nullptr;
  ocr::unload_engine_module(module);
  ocr::unload_ort_runtime(runtime);
  ::malloc_trim(0);
}

Result<ocr::EngineRun> OcrEngine::run(const ocr::PixelView& image, platform::Scheduler* give_back_on) {
  if (!entry || !pipeline) return fail("no engine");
  Result<ocr::EngineRun> result = entry->run(*pipeline, image);
  {
    std::lock_guard l(give_back_mutex_);
    if (give_back_on) {
      last_run_ = give_back_on->steady_now();
      // A check already waiting there sees this run and waits on.
      if (armed_on_ == give_back_on && !armed_.expired()) return result;
      if (arm_give_back(*give_back_on, kOcrGiveBackDelay)) return result;
    }
    armed_.reset();
  }
  // No wait to be had: back now, as each run did before.
  entry->give_back(*pipeline);
  return result;
}

bool OcrEngine::arm_give_back(platform::Scheduler& s, std::chrono::milliseconds delay) {
  std::weak_ptr<OcrEngine> weak = weak_from_this();
  if (weak.expired()) return false;
  // The check holds the engine only while it runs: a dropped engine goes
  // without waiting for it.
  auto token = std::make_shared<const char>();
  if (!s.run_later(delay, [weak, &s, token] {
        if (auto engine = weak.lock()) engine->give_back_check(s, token.get());
      }))
    return false;
  armed_ = token;
  armed_on_ = &s;
  return true;
}

void OcrEngine::give_back_check(platform::Scheduler& s, const void* token) {
  {
    std::lock_guard l(give_back_mutex_);
    // A later check took over from this one.
    if (armed_.lock().get() != token) return;
    // A run within the delay: the wait goes on until the delay has passed
    // since that run.
    const auto quiet = s.steady_now() - last_run_;
    if (quiet < kOcrGiveBackDelay) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kOcrGiveBackDelay - quiet);
      if (arm_give_back(s, rest)) return;
    }
    armed_.reset();
  }
  std::lock_guard run_lock(lock);
  if (entry && pipeline) entry->give_back(*pipeline);
}

OcrLifetimeParts default_ocr_parts() {
  OcrLifetimeParts p;
  p.build = [](App& app, std::atomic<bool>& ready) { return build_ocr_engine(app, ready); };
  p.commit_pressure = [] { return qarn::commit_pressure(read_commit_status()); };
  return p;
}

OcrLifetime::OcrLifetime(OcrLifetimeParts parts)
    : parts_(std::move(parts)), alive_(std::make_shared<LifeGuard>()) {}

OcrLifetime::~OcrLifetime() {
  std::lock_guard lock(alive_->mutex);
  alive_->gone = true;
}

std::optional<OcrEngineHandle> OcrLifetime::from_slot() {
  std::lock_guard lock(slot_mutex_);
  if (slot_ && *slot_) return *slot_;
  return std::nullopt;
}

Result<OcrEngineHandle> OcrLifetime::engine(App& app) {
  if (auto h = from_slot()) {
    touch(app);
    return *h;
  }
  std::lock_guard build_lock(build_mutex_);
  // A caller that waited while another thread built receives that engine.
  if (auto h = from_slot()) {
    touch(app);
    return *h;
  }
  Result<OcrEngineHandle> built = fail("engine build: no builder");
  // A fault inside a build is an error text like any other; the next call
  // builds again.
  try {
    if (parts_.build) built = parts_.build(app, runtime_ready_);
  } catch (const std::exception& e) {
    built = fail("engine build", e.what());
  } catch (...) {
    built = fail("engine build", "unknown failure");
  }
  if (!built) return built;
  if (!*built) return fail("engine build", "no engine");
  {
    std::lock_guard lock(slot_mutex_);
    slot_ = *built;
  }
  touch(app);
  return built;
}

void OcrLifetime::touch(App& app) {
  const std::int64_t now = app.scheduler().system_now_ms();
  last_use_ms_.exchange(now > 0 ? static_cast<std::uint64_t>(now) : 0);
  bool expected = false;
  if (!unload_armed_.compare_exchange_strong(expected, true)) return;
  if (!arm_unload_check(app)) unload_armed_.exchange(false);
}

bool OcrLifetime::arm_unload_check(App& app) {
  if (run_later_while_alive(app, alive_, kOcrUnloadPeriod, [this, &app] { unload_check(app); })) return true;
  std::fprintf(stderr, "[ocr] unload timer not started \u2014 engine stays resident\n");
  return false;
}

bool OcrLifetime::idle(std::int64_t now) const {
  const std::uint64_t last = last_use_ms_.load();
  if (last == 0 || now < 0) return false;
  const std::int64_t since = now - static_cast<std::int64_t>(last);
  return (since > 0 ? since : 0) >= kOcrUnloadPeriodMs;
}

void OcrLifetime::unload_check(App& app) {
  // From here on a use arms a check of its own.
  unload_armed_.exchange(false);
  const double p = parts_.commit_pressure ? parts_.commit_pressure().value_or(0.0) : 0.0;
  const bool pressure = p >= kOcrPressureLimit;
  std::optional<OcrEngineHandle> dropped;
  {
    std::lock_guard lock(slot_mutex_);
    // Idleness is judged under the lock, so a use cannot land between the
    // judgement and the unload: one before it keeps the engine.
    if (pressure || idle(app.scheduler().system_now_ms())) {
      dropped = std::move(slot_);
      slot_.reset();
      const std::string line =
          pressure ? fmt::format("[memwatch] early OCR unload at {:.0f}% commit", p * 100.0)
                   : fmt::format("[ocr] engine idle-unloaded ({} min)", kOcrUnloadPeriodMs / 60'000);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  if (dropped) {
    // The engine itself goes outside the lock, or later with the last run
    // still holding it. The next use arms the next check.
    dropped.reset();
    return;
  }
  bool expected = false;
  // A use meanwhile armed a newer check: that one continues.
  if (!unload_armed_.compare_exchange_strong(expected, true)) return;
  if (!arm_unload_check(app)) unload_armed_.exchange(false);
}

void OcrLifetime::warmup(App& app) {
  auto r = engine(app);
  if (!r) std::fprintf(stderr, "[ocr] warmup failed (first real use will retry): %s\n", r.error().text.c_str());
}

void OcrLifetime::spawn_warmup(App& app) {
  // The build reads the application's folders; the lifetime's end (at the
  // application's) waits for a running warm-up, and one that starts after
  // it does nothing.
  (void)start_while_alive(app, alive_, "ocr-warmup", [this, &app] { warmup(app); });
}

OcrLifetime& ocr_lifetime(App& app) { return *app.state_or_create<OcrLifetime>(); }

Result<OcrEngineHandle> ocr_engine(App& app) { return ocr_lifetime(app).engine(app); }
void spawn_ocr_warmup(App& app) { ocr_lifetime(app).spawn_warmup(app); }

namespace {

// A file of the bundle that is gone or is no file (a link to a device, a
// folder) is said of that file, with the stage that needs it: what the run
// time would say names none.
Status check_bundle_files(const fs::path& folder, const ocr::ModelBundle& bundle) {
  constexpr const char* kStages[] = {"detection", "classification", "recognition", "recognition"};
  for (std::size_t i = 0; i < bundle.files.size(); ++i) {
    const fs::path file = folder / bundle.files[i].file_name;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) continue;
    return fail("engine init", fmt::format("failed to initialize {} stage: {}: {}", kStages[i], file.string(),
                                           fs::exists(file, ec) ? "not a regular file" : "no such model file"));
  }
  return {};
}

// The engine of a loaded module (kept by the engine from here on, also when
// the build fails) or of the linked code (module empty).
Result<OcrEngineHandle> construct(ocr::EngineModule module, const ocr::EngineEntry& entry, const fs::path& library,
                                  const fs::path& folder, const ocr::ModelBundle& bundle) {
  auto engine = std::make_shared<OcrEngine>();
  engine->module = std::exchange(module, ocr::EngineModule{});
  auto runtime = ocr::load_ort_runtime(library, ocr::ort_platform().library_sha256);
  // The run time is ours to check (its digest), so its cause is said too.
  if (!runtime) return fail("engine init: failed to initialize detection stage", runtime.error());
  engine->runtime = std::move(*runtime);
  QARN_TRY_STATUS(check_bundle_files(folder, bundle));
  const auto config =
      ocr::engine_config(folder / bundle.detection().file_name, folder / bundle.classification().file_name,
                         folder / bundle.recognition().file_name, folder / bundle.dictionary().file_name);
  auto pipeline = entry.create(engine->runtime, config);
  // Reading and rewriting the models leaves freed heap behind that the
  // resident engine would otherwise keep for as long as it lives.
  ::malloc_trim(0);
  if (!pipeline) return fail("engine init", pipeline.error().message);
  engine->entry = &entry;
  engine->pipeline = std::unique_ptr<ocr::Pipeline, PipelineRelease>(*pipeline, PipelineRelease{entry.destroy});
  return engine;
}

}  // namespace

Result<OcrEngineHandle> build_ocr_engine(App& app, std::atomic<bool>& runtime_ready) {
  // Builds run one at a time, so nothing downloads there now; a killed one
  // left its part files (one of hundreds of megabytes).
  if (const auto downloads = ocr::ocr_download_dir(app)) ocr::remove_partial_downloads(*downloads);
  // Our own code, so it comes only from the program's own folder; looked
  // for first, so that a missing module is said before anything is fetched.
  const auto module = app.resolve_resource(ocr::kEngineModuleFile);
  if (!module) return fail("recognition engine module", module.error());
  // A build that fails before the engine takes the module lets go of it.
  struct Hold {
    ocr::EngineModule module;
    ~Hold() { ocr::unload_engine_module(module); }
  } held{QARN_TRY(ocr::load_engine_module(*module))};
  const ocr::EngineEntry& entry = *held.module.entry;

  const ocr::RuntimePlatform& platform = ocr::ort_platform();
  const auto resources = ocr::ocr_resource_dir(app);
  std::error_code ec;
  // The run time is loaded from the file an ORT_DYLIB_PATH already in the
  // environment names, else from ours. Never set here: this runs beside
  // threads that read the environment, and setenv under them can crash.
  fs::path library;
  if (resources && fs::is_regular_file(*resources / platform.library_file, ec)) {
    library = *resources / platform.library_file;
  } else {
    const auto downloads = QARN_TRY(ocr::ocr_download_dir(app));
    library = downloads / platform.library_file;
    // A present file whose digest is wrong is fetched again.
    if (!runtime_ready.load()) QARN_TRY_STATUS(ocr::provision_onnx_runtime(library, network_trust(app)));
  }
  runtime_ready.store(true);
  if (const char* given = std::getenv("ORT_DYLIB_PATH"); given && *given) library = given;
  library = fs::absolute(library, ec);

  fs::path folder;
  const ocr::ModelBundle* bundle = resources ? ocr::bundle_in_folder(*resources) : nullptr;
  if (bundle) {
    folder = *resources;
  } else {
    folder = QARN_TRY(ocr::ocr_download_dir(app));
    // 0700 like every folder of our data; the second call only says why not.
    (void)make_private_dirs(folder);
    fs::create_directories(folder, ec);
    if (ec) return fail("mkdir ocr-v6-models", ec.message());
    bundle = &ocr::kBundlePpocrV6Small;
    if (auto fetched = ocr::fetch_model_bundle(folder, *bundle, network_trust(app), ocr::BundleFetchSettings{});
        !fetched)
      return fail("v6 model download", fetched.error().text);
  }
  return construct(std::exchange(held.module, ocr::EngineModule{}), entry, library, folder, *bundle);
}

Result<OcrEngineHandle> build_ocr_engine_from(const ocr::EngineEntry& entry, const fs::path& library,
                                              const fs::path& model_folder) {
  const ocr::ModelBundle* bundle = ocr::bundle_in_folder(model_folder);
  if (!bundle) return fail("engine init", "no recognition model in " + model_folder.string());
  return construct(ocr::EngineModule{}, entry, library, model_folder, *bundle);
}

}  // namespace qarn
