#pragma once
// A credential store in memory, for tests: entries by (service, account),
// with an injectable failure.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.hpp"

namespace qarn::platform::fake {

class FakeCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account) override;
  Status credential_set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status credential_delete(std::string_view service, std::string_view account) override;

  // Every later call fails with text (nullopt: no failure).
  void set_failure(std::optional<std::string> text);
  std::size_t size() const;
  // How many writes were asked for, failed ones included.
  int set_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> failure_;
  int set_calls_ = 0;
};

}  // namespace qarn::platform::fake
