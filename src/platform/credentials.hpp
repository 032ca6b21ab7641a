#pragma once
// The per-user credential store: one text secret per (service, account),
// kept across runs. Errors are texts fit to show (never holding the secret).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nothing when there is no such entry.
  virtual Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  virtual Status credential_set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the entry; no entry is no error.
  virtual Status credential_delete(std::string_view service, std::string_view account) = 0;
};

}  // namespace qarn::platform
