/*
 * Keeps secrets in a map keyed by the pair of service and account, with one mutex around every
 * access. While a failure is set, get, set and delete return it and leave the entries as they are;
 * clearing it brings the earlier entries back into reach.
 */
#include "platform/fake/fake_credentials.hpp"

namespace qarn::platform::fake {

Result<std::optional<std::string>> FakeCredentialStore::credential_get(std::string_view service,
                                                                       std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  auto it = entries_.find({std::string(service), std::string(account)});
  // A missing entry is a successful result holding nothing, distinct from a failure.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::credential_set(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so that refused writes count too.
  ++set_calls_;
  if (failure_) return fail(*failure_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Status FakeCredentialStore::credential_delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void FakeCredentialStore::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::size_t FakeCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

int FakeCredentialStore::set_calls() const {
  std::lock_guard lock(mutex_);
  return set_calls_;
}

}  // namespace qarn::platform::fake
