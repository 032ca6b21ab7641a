#pragma once
// The credential store on Linux: the Secret Service (gnome-keyring, KWallet,
// ...) through libsecret, entries found by the attributes service and
// account. Every call is asynchronous under a timeout, so a missing or
// stuck service answers an error instead of hanging the caller. There is no
// fallback: without a Secret Service, secrets are not kept at all.
#include <chrono>
#include <memory>
#include <string>

#include "platform/credentials.hpp"

namespace qarn {

class SecretServiceCredentialStore : public platform::CredentialStore {
 public:
  // name_space, when given, is put before every service name, so that
  // programs sharing one keyring (tests running side by side) never touch
  // each other's entries; the program itself uses none.
  explicit SecretServiceCredentialStore(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                        std::string name_space = {});

  Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account) override;
  Status credential_set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status credential_delete(std::string_view service, std::string_view account) override;

 private:
  std::string service_name(std::string_view service) const;

  std::chrono::milliseconds timeout_;
  std::string name_space_;
};

}  // namespace qarn
