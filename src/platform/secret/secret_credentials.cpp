#include "platform/secret/secret_credentials.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <string>

#include "util/app_identifier.hpp"

namespace qarn {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {QARN_APP_IDENTIFIER ".Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// One asynchronous libsecret call driven on a private main context of the
// calling thread, cancelled when the timeout runs out. The commands run it
// on the blocking pool, never on the desktop's event loop: a keyring whose
// activation hangs holds one pool thread for the bound, never a window.
class Call {
 public:
  explicit Call(std::chrono::milliseconds timeout) : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer_,
        [](gpointer self) -> gboolean {
          auto* call = static_cast<Call*>(self);
          call->timed_out_ = true;
          g_cancellable_cancel(call->cancel_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, ctx_);
  }
  ~Call() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_) g_object_unref(result_);
    g_object_unref(cancel_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() { return cancel_; }
  static void done(GObject*, GAsyncResult* res, gpointer self) {
    auto* call = static_cast<Call*>(self);
    call->result_ = G_ASYNC_RESULT(g_object_ref(res));
  }
  bool timed_out() const { return timed_out_; }
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(ctx_, TRUE);
    return result_;
  }
  // The error text, reworded when it was our timeout.
  std::string error_text(GError* err, std::chrono::milliseconds timeout) const {
    if (timed_out_)
      return fmt::format("credential store: the Secret Service did not answer within {} s", timeout.count() / 1000);
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR))
      return "credential store: no Secret Service is reachable: " + msg;
    return "credential store: " + msg;
  }

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
};

// The Secret Service takes C strings: a key cut at a NUL would name
// another entry.
Status check_no_nul(std::string_view account, std::string_view secret = {}) {
  if (secret.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos)
    return fail("credential store: a key or secret cannot hold a NUL character");
  return {};
}

// libsecret keeps one connection to the Secret Service for the whole
// process, bound to the daemon that answered first and its session. A
// keyring that was restarted (after a crash or an update) is another
// process: every later call through the kept connection fails. So any
// failure drops it, and a failure of the bus itself is tried once more on
// a fresh connection, so the restarted keyring answers this very call.
bool bus_failure(const GError* err, bool timed_out) {
  if (timed_out || !err) return false;
  if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED) return false;
  // A locked collection would only ask the user a second time.
  if (err->domain == SECRET_ERROR) return err->code != SECRET_ERROR_IS_LOCKED;
  return err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR;
}

// Runs one call (start begins it, finish ends it and answers whether it
// failed, keeping its error) at most twice, as above.
template <class Start, class Finish>
Status with_fresh_service(std::chrono::milliseconds timeout, Start start, Finish finish) {
  for (int attempt = 0;; ++attempt) {
    Call call(timeout);
    start(call);
    GError* err = nullptr;
    const bool ok = finish(call.wait(), &err);
    if (ok && !err) return {};
    secret_service_disconnect();
    const bool again = attempt == 0 && bus_failure(err, call.timed_out());
    std::string text = call.error_text(err, timeout);
    if (err) g_error_free(err);
    if (!again) return fail(std::move(text));
  }
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::chrono::milliseconds timeout, std::string name_space)
    : timeout_(timeout), name_space_(std::move(name_space)) {}

std::string SecretServiceCredentialStore::service_name(std::string_view service) const {
  return name_space_.empty() ? std::string(service) : name_space_ + "/" + std::string(service);
}

Result<std::optional<std::string>> SecretServiceCredentialStore::credential_get(std::string_view service,
                                                                                std::string_view account) {
  QARN_TRY_STATUS(check_no_nul(account));
  const std::string svc = service_name(service), acc(account);
  std::optional<std::string> out;
  QARN_TRY_STATUS(with_fresh_service(
      timeout_,
      [&](Call& call) {
        secret_password_lookup(schema(), call.cancellable(), &Call::done, &call, "service", svc.c_str(), "account",
                               acc.c_str(), nullptr);
      },
      [&](GAsyncResult* res, GError** err) {
        gchar* secret = secret_password_lookup_finish(res, err);
        if (secret) {
          out = std::string(secret);
          secret_password_free(secret);
        }
        return true;  // no secret and no error: there is no entry
      }));
  return out;
}

Status SecretServiceCredentialStore::credential_set(std::string_view service, std::string_view account,
                                                    std::string_view secret) {
  QARN_TRY_STATUS(check_no_nul(account, secret));
  const std::string svc = service_name(service), acc(account), value(secret);
  const std::string label = fmt::format("{} {}", svc, acc);
  return with_fresh_service(
      timeout_,
      [&](Call& call) {
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), call.cancellable(),
                              &Call::done, &call, "service", svc.c_str(), "account", acc.c_str(), nullptr);
      },
      [](GAsyncResult* res, GError** err) { return secret_password_store_finish(res, err) != FALSE; });
}

Status SecretServiceCredentialStore::credential_delete(std::string_view service, std::string_view account) {
  QARN_TRY_STATUS(check_no_nul(account));
  const std::string svc = service_name(service), acc(account);
  return with_fresh_service(
      timeout_,
      [&](Call& call) {
        secret_password_clear(schema(), call.cancellable(), &Call::done, &call, "service", svc.c_str(), "account",
                              acc.c_str(), nullptr);
      },
      [](GAsyncResult* res, GError** err) {
        (void)secret_password_clear_finish(res, err);  // false without an error: there was no entry
        return true;
      });
}

}  // namespace qarn
