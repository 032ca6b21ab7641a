#include "ocr/lifetime.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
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
  {
    std::lock_guard l(give_back_mutex_);
    closing_ = true;
  }
  give_back_cv_.notify_all();
  if (give_back_thread_.joinable()) give_back_thread_.join();
  pipeline.reset();
  entry = nullptr;
  ocr::unload_engine_module(module);
  ocr::unload_ort_runtime(runtime);
  ::malloc_trim(0);
}

Result<ocr::EngineRun> OcrEngine::run(const ocr::PixelView& image) {
  if (!entry || !pipeline) return fail("no engine");
  Result<ocr::EngineRun> result = entry->run(*pipeline, image);
  {
    std::lock_guard l(give_back_mutex_);
    ++runs_;
    if (!give_back_thread_.joinable()) {
      try {
        give_back_thread_ = platform::named_thread("ocr-give-back", [this] { give_back_loop(); });
      } catch (const std::system_error&) {
        // No thread: give back now, as each run did before.
        entry->give_back(*pipeline);
        given_back_ = runs_;
      }
    }
  }
  give_back_cv_.notify_all();
  return result;
}

void OcrEngine::give_back_loop() {
  std::unique_lock l(give_back_mutex_);
  for (;;) {
    give_back_cv_.wait(l, [this] { return closing_ || runs_ != given_back_; });
    if (closing_) return;
    const std::uint64_t seen = runs_;
    // Another run within the delay starts the wait again.
    if (give_back_cv_.wait_for(l, kOcrGiveBackDelay, [&] { return closing_ || runs_ != seen; })) continue;
    l.unlock();
    {
      std::lock_guard run_lock(lock);
      if (entry && pipeline) entry->give_back(*pipeline);
    }
    l.lock();
    given_back_ = seen;
    give_back_cv_.notify_all();
  }
}

void OcrEngine::await_give_back() {
  std::unique_lock l(give_back_mutex_);
  give_back_cv_.wait(l, [this] { return closing_ || given_back_ == runs_; });
}

OcrLifetimeHooks default_ocr_hooks() {
  OcrLifetimeHooks h;
  h.now_ms = [] {
    using namespace std::chrono;
    return static_cast<std::int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.commit_pressure = [] { return qarn::commit_pressure(read_commit_status()); };
  h.build = [](App& app, std::atomic<bool>& ready) { return build_ocr_engine(app, ready); };
  h.start_thread = [](const char* name, std::function<void()> body) {
    try {
      platform::named_thread(name, std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  h.log_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return h;
}

OcrLifetime::OcrLifetime(OcrLifetimeHooks hooks) : hooks_(std::move(hooks)) {}

std::optional<OcrEngineHandle> OcrLifetime::from_slot() {
  std::lock_guard lock(slot_mutex_);
  if (slot_ && *slot_) return *slot_;
  return std::nullopt;
}

bool OcrLifetime::resident() { return from_slot().has_value(); }

Result<OcrEngineHandle> OcrLifetime::engine(App& app) {
  if (auto h = from_slot()) {
    touch();
    return *h;
  }
  std::lock_guard build_lock(build_mutex_);
  // A caller that waited while another thread built receives that engine.
  if (auto h = from_slot()) {
    touch();
    return *h;
  }
  Result<OcrEngineHandle> built = fail("engine build: no builder");
  // A fault inside a build is an error text like any other; the next call
  // builds again.
  try {
    if (hooks_.build) built = hooks_.build(app, runtime_ready_);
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
  touch();
  return built;
}

void OcrLifetime::touch() {
  const std::int64_t now = hooks_.now_ms();
  last_use_ms_.exchange(now > 0 ? static_cast<std::uint64_t>(now) : 0);
  bool expected = false;
  if (!unload_armed_.compare_exchange_strong(expected, true)) return;
  if (!hooks_.start_thread("ocr-unload", [this] { unload_timer(); })) {
    unload_armed_.exchange(false);
    hooks_.log_line("[ocr] unload timer not started \u2014 engine stays resident");
  }
}

bool OcrLifetime::idle(std::int64_t now) const {
  const std::uint64_t last = last_use_ms_.load();
  if (last == 0 || now < 0) return false;
  const std::int64_t since = now - static_cast<std::int64_t>(last);
  return (since > 0 ? since : 0) >= kOcrUnloadPeriodMs;
}

void OcrLifetime::unload_timer() {
  for (;;) {
    hooks_.sleep(std::chrono::milliseconds(kOcrUnloadPeriodMs));
    unload_armed_.exchange(false);
    const double p = hooks_.commit_pressure ? hooks_.commit_pressure().value_or(0.0) : 0.0;
    if (p >= kOcrPressureLimit) return unload(true, p);
    if (idle(hooks_.now_ms())) return unload(false, 0);
    bool expected = false;
    // A use meanwhile started a newer timer: that one continues.
    if (!unload_armed_.compare_exchange_strong(expected, true)) return;
  }
}

void OcrLifetime::unload(bool pressure, double p) {
  std::optional<OcrEngineHandle> dropped;
  {
    std::lock_guard lock(slot_mutex_);
    // A use between the decision and the lock keeps the engine; its touch
    // started the timer that now takes over.
    if (!pressure && !idle(hooks_.now_ms())) return;
    dropped = std::move(slot_);
    slot_.reset();
    hooks_.log_line(pressure ? fmt::format("[memwatch] early OCR unload at {:.0f}% commit", p * 100.0)
                             : fmt::format("[ocr] engine idle-unloaded ({} min)", kOcrUnloadPeriodMs / 60'000));
  }
  // The engine itself goes outside the lock, or later with the last run
  // still holding it.
  dropped.reset();
}

void OcrLifetime::warmup(App& app) {
  auto r = engine(app);
  if (!r) hooks_.log_line("[ocr] warmup failed (first real use will retry): " + r.error());
}

void OcrLifetime::spawn_warmup(App& app) {
  // The build reads the application's folders; its end waits for a running
  // warm-up, and one that starts after it does nothing.
  App* a = &app;
  std::shared_ptr<LifeGuard> alive = app_life_guard<struct OcrWarmupTag>(app);
  (void)hooks_.start_thread("ocr-warmup", [this, a, alive] {
    std::lock_guard lock(alive->mutex);
    if (!alive->gone) warmup(*a);
  });
}

// Process-wide: one resident engine bounds the process's memory, its run time
// is loaded into the process, and the detached unload timer may outlive any
// handle.
OcrLifetime& ocr_lifetime() {
  static OcrLifetime* lifetime = new OcrLifetime(default_ocr_hooks());
  return *lifetime;
}

Result<OcrEngineHandle> ocr_engine(App& app) { return ocr_lifetime().engine(app); }
void spawn_ocr_warmup(App& app) { ocr_lifetime().spawn_warmup(app); }

namespace {

// The engine of a loaded module (kept by the engine from here on, also when
// the build fails) or of the linked code (module empty).
Result<OcrEngineHandle> construct(ocr::EngineModule module, const ocr::EngineEntry& entry, const fs::path& library,
                                  const fs::path& folder, const ocr::ModelBundle& bundle) {
  auto engine = std::make_shared<OcrEngine>();
  engine->module = std::exchange(module, ocr::EngineModule{});
  auto runtime = ocr::load_ort_runtime(library, ocr::ort_platform().library_sha256);
  // The run time is ours to check (its digest), so its cause is said too.
  if (!runtime) return fail("engine init", "failed to initialize detection stage: " + runtime.error());
  engine->runtime = std::move(*runtime);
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
  if (!runtime_ready.load()) {
    fs::path library;
    if (resources && fs::is_regular_file(*resources / platform.library_file, ec)) {
      library = *resources / platform.library_file;
    } else {
      const auto downloads = QARN_TRY(ocr::ocr_download_dir(app));
      library = downloads / platform.library_file;
      // A present file whose digest is wrong is fetched again.
      QARN_TRY_STATUS(ocr::provision_onnx_runtime(library, network_trust(app)));
    }
    // A value already present is left alone; the run time is loaded from
    // the file it names.
    ::setenv("ORT_DYLIB_PATH", fs::absolute(library, ec).c_str(), 0);
    runtime_ready.store(true);
  }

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
  const char* dylib = std::getenv("ORT_DYLIB_PATH");
  return construct(std::exchange(held.module, ocr::EngineModule{}), entry, dylib ? fs::path(dylib) : fs::path(), folder,
                   *bundle);
}

Result<OcrEngineHandle> build_ocr_engine_from(const ocr::EngineEntry& entry, const fs::path& library,
                                              const fs::path& model_folder) {
  const ocr::ModelBundle* bundle = ocr::bundle_in_folder(model_folder);
  if (!bundle) return fail("engine init", "no recognition model in " + model_folder.string());
  return construct(ocr::EngineModule{}, entry, library, model_folder, *bundle);
}

}  // namespace qarn
