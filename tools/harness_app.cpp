#include "harness_app.hpp"

#include "ai/service_state.hpp"
#include "core/memwatch.hpp"
#include "ocr/lifetime.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "store/settings_store.hpp"
#include "windows/upcalls.hpp"

namespace qarn {

HarnessApp::HarnessApp(std::optional<std::filesystem::path> data_dir, std::string credential_namespace,
                       std::optional<std::filesystem::path> resource_dir, AiEndpoints ai_endpoints,
                       NetworkTrust trust) {
  credentials_ =
      std::make_unique<SecretServiceCredentialStore>(std::chrono::seconds(10), std::move(credential_namespace));
  platform::Platform p = desktop_.platform();
  p.credentials = credentials_.get();
  // A desktop without a tray, a start with the system or a selection to
  // read, as the harness always ran; a test puts the desktop's own on.
  p.tray = nullptr;
  p.os = nullptr;
  p.selection = nullptr;
  app_ = std::make_unique<App>(p, AppPaths{std::move(data_dir), std::move(resource_dir)});
  desktop_.windows.add_window("main");
  // The fake desktop's memory is calm: a busy machine under the tests must
  // not add "system-memory-pressure" to the events they expect.
  app_->manage(std::make_shared<CommitStatusSource>(CommitStatusSource{
      [] { return std::optional<CommitStatus>(CommitStatus{16.0 * (1 << 30), 12.0 * (1 << 30)}); }}));
  if (!trust.ca_file.empty()) app_->manage(std::make_shared<NetworkTrust>(std::move(trust)));
  // As the setup step does: the AI commands find their state managed.
  create_ai_service_state(*app_, std::move(ai_endpoints));
  // As the shell does: an overlay that opens warms the engine up.
  give_window_upcalls(*app_, {.warm_up_recognition = spawn_ocr_warmup});
}

HarnessApp::~HarnessApp() = default;

std::shared_ptr<platform::Window> HarnessApp::calling_window(const std::string& label) {
  if (auto w = desktop_.windows.get_window(label)) return w;
  return desktop_.windows.add_window(label);
}

void HarnessApp::shutdown() { save_all_settings_stores(*app_); }

}  // namespace qarn
