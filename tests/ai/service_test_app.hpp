#pragma once
// An application for the AI service and command tests: a fresh data folder,
// the fake platform (or the harness's, with the real Secret Service), the AI
// state as the setup step places it, and the own-key providers pointed at an
// HTTPS loopback fake that also serves as the hosted backend.
#include <memory>
#include <optional>

#include "ai/service_state.hpp"
#include "core/dispatch.hpp"
#include "fakes/loopback_server.hpp"
#include "harness_app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "provider_fake.hpp"
#include "support/await_answer.hpp"
#include "support/scratch_dir.hpp"

namespace qarn::testing {

// The fake platform with an in-memory credential store.
class ServiceTestApp {
 public:
  explicit ServiceTestApp(bool with_data_dir = true) {
    std::optional<std::filesystem::path> data;
    if (with_data_dir) data = dir_.path() / "com.brenwick.qarn";
    app_ = std::make_unique<App>(desktop_.platform(), AppPaths{data, std::nullopt});
    if (fake_.ok()) fake_.serve(*app_);
    state_ = create_ai_service_state(*app_);
  }
  App& app() { return *app_; }
  AiServiceState& state() { return *state_; }
  ProviderFake& fake() { return fake_; }
  fakes::LoopbackServer& server() { return fake_.server(); }
  platform::fake::FakeCredentialStore& credentials() { return desktop_.credentials; }
  Answer call(const std::string& cmd, Json args = Json::object()) { return call_command(*app_, cmd, std::move(args)); }
  std::shared_ptr<AiProvider> current() {
    std::lock_guard lock(state_->provider_lock);
    return state_->provider;
  }

 private:
  testing::ScratchDir dir_;
  ProviderFake fake_;
  platform::fake::FakeDesktop desktop_;
  std::unique_ptr<App> app_;
  std::shared_ptr<AiServiceState> state_;
};

}  // namespace qarn::testing
