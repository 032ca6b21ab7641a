// Secure tokens against the real Secret Service (the test command runs a
// session bus and an unlocked gnome-keyring), the clear error when no
// Secret Service is reachable, and the command mapping on the fake store.
#include <gtest/gtest.h>

#include <chrono>

#include "harness_runner.hpp"
#include "platform/secret/secret_credentials.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

// Checks secure tokens at three levels: the credential store called directly, the commands run
// through the harness, and the commands on a fake store inside StoreTestApp. Tests that need a
// real Secret Service skip themselves when there is no usable session bus; the error test disables
// the bus for its own run, and the fake store needs none. Entries in a real keyring outlive a
// test, so those tests use unique keys and delete what they saved.
bool have_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The null test comes first because a string_view must not be built from a null pointer. The
  // value disabled: is the one the test without a service hands to the harness.
  return bus && *bus && std::string_view(bus) != "disabled:";
}

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave the helper, and the test body would go on.
#define REQUIRE_SECRET_SERVICE() \
  if (!have_session_bus()) GTEST_SKIP() << "no session bus: run through scripts/test.sh"

// The process id keeps parallel runs apart and the clock count separates calls within one process,
// so a leftover entry from an earlier run is not met again. The tag tells keys apart even at equal
// clock counts.
std::string unique_key(const char* tag) {
  return std::string("qarn_test_") + tag + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SecretService, SaveReplaceReadDeleteAndIndependentKeys) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceCredentialStore store;
  const std::string a = unique_key("a"), b = unique_key("b");
  // An absent entry is a successful answer holding nullopt, not an error.
  EXPECT_EQ(store.credential_get("qarn-desktop", a).value(), std::nullopt);
  ASSERT_TRUE(store.credential_set("qarn-desktop", a, "first"));
  // Setting an existing key replaces its secret. The two escaped bytes are one UTF-8 character, so
  // the text beyond ASCII must come back unchanged as well.
  ASSERT_TRUE(store.credential_set("qarn-desktop", a, "second \xc3\xa9"));
  ASSERT_TRUE(store.credential_set("qarn-desktop", b, "other"));
  EXPECT_EQ(store.credential_get("qarn-desktop", a).value(), "second \xc3\xa9");
  // The service name is part of the lookup: the same key under another service finds nothing.
  EXPECT_EQ(store.credential_get("other-service", a).value(), std::nullopt);
  ASSERT_TRUE(store.credential_delete("qarn-desktop", a));
  ASSERT_TRUE(store.credential_delete("qarn-desktop", a));  // no entry is no error
  EXPECT_EQ(store.credential_get("qarn-desktop", a).value(), std::nullopt);
  EXPECT_EQ(store.credential_get("qarn-desktop", b).value(), "other");
  ASSERT_TRUE(store.credential_delete("qarn-desktop", b));
  // The length 10 is given because the constructor would otherwise stop at the NUL and pass just
  // the first three letters, which would be accepted.
  EXPECT_FALSE(store.credential_set("qarn-desktop", a, std::string("nul\0inside", 10)));
}

TEST(SecretService, SecretSurvivesARestartOfTheProgram) {
  REQUIRE_SECRET_SERVICE();
  ScratchDir scratch("secret");
  auto data = scratch / "com.brenwick.qarn";
  const std::string key = unique_key("byok_api_key_groq");
  auto first = run_harness(data, {call_line("get_secure_token", {{"key", key}}),
                                  call_line("save_secure_token", {{"key", key}, {"value", "gsk-secret-1"}}),
                                  call_line("save_secure_token", {{"key", key}})});
  // The command turns an absent entry into an empty string, where the store itself answers
  // nullopt.
  EXPECT_EQ(first[0].line, (Json{{"answer", ""}}));
  EXPECT_EQ(first[1].line, (Json{{"answer", nullptr}}));
  EXPECT_TRUE(first[2].line.contains("error"));  // no value: argument error
  // A second run on the same data folder has nothing in memory from the first, so the token it
  // reads must have been stored outside the process. Its deletes also clear the keyring of this
  // key.
  auto second = run_harness(
      data, {call_line("get_secure_token", {{"key", key}}), call_line("delete_secure_token", {{"key", key}}),
             call_line("delete_secure_token", {{"key", key}}), call_line("get_secure_token", {{"key", key}})});
  EXPECT_EQ(second[0].line, (Json{{"answer", "gsk-secret-1"}}));
  EXPECT_EQ(second[1].line, (Json{{"answer", nullptr}}));
  EXPECT_EQ(second[2].line, (Json{{"answer", nullptr}}));
  EXPECT_EQ(second[3].line, (Json{{"answer", ""}}));
  EXPECT_FALSE(fs::exists(data / "mirel_focus.json"));  // nothing of it in the settings file
}

TEST(SecretService, NoSecretServiceIsAClearErrorWithoutFallback) {
  ScratchDir scratch("nobus");
  auto data = scratch / "com.brenwick.qarn";
  // The limit of 30 seconds covers the whole run with its three commands, not each one.
  const auto start = std::chrono::steady_clock::now();
  auto replies = run_harness(data,
                             {call_line("save_secure_token", {{"key", "byok_api_key_groq"}, {"value", "gsk-plain"}}),
                              call_line("get_secure_token", {{"key", "byok_api_key_groq"}}),
                              call_line("delete_secure_token", {{"key", "byok_api_key_groq"}})},
                             "DBUS_SESSION_BUS_ADDRESS=disabled:");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // no hang
  for (const auto& r : replies) {
    ASSERT_TRUE(r.line.contains("error")) << r.line.dump();
    EXPECT_TRUE(r.line["error"].get<std::string>().starts_with("credential store: no Secret Service is reachable: "))
        << r.line.dump();
    // The save command was given the secret, and its error reply must not repeat it.
    EXPECT_EQ(r.line.dump().find("gsk-plain"), std::string::npos);
  }
  // Nothing was written anywhere in the data folder.
  EXPECT_FALSE(fs::exists(data));
}

TEST(SecretService, AKeyWithANulNamesNoOtherEntry) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceCredentialStore store;
  const std::string key = unique_key("nul");
  ASSERT_TRUE(store.credential_set("qarn-desktop", key, "kept"));
  // Code that reads this as a C string would stop at the NUL and see the existing key. The NUL is
  // added as a string of length one, since a literal starting with it would append nothing.
  const std::string cut = key + std::string(1, '\0') + "tail";
  const std::string refused = "credential store: a key or secret cannot hold a NUL character";
  // Get, delete and set must each refuse the key with the same text, because any of them could
  // otherwise reach the entry under the shortened name.
  EXPECT_EQ(store.credential_get("qarn-desktop", cut).error().text, refused);
  EXPECT_EQ(store.credential_delete("qarn-desktop", cut).error().text, refused);
  EXPECT_EQ(store.credential_set("qarn-desktop", cut, "x").error().text, refused);
  // A delete that got through would leave no entry, and a set would leave x. The fallback to an
  // empty string turns a missing entry into a failed comparison instead of an exception.
  EXPECT_EQ(store.credential_get("qarn-desktop", key).value().value_or(""), "kept");
  ASSERT_TRUE(store.credential_delete("qarn-desktop", key));
}

TEST(SecureTokenCommands, MapTheStoreAnswers) {
  StoreTestApp t;
  // The fake store starts without the key, and the command answers an empty string for it.
  EXPECT_EQ(t.call("get_secure_token", {{"key", "k"}}).value(), "");
  EXPECT_EQ(t.call("save_secure_token", {{"key", "k"}, {"value", "v1"}}).value(), nullptr);
  EXPECT_EQ(t.call("save_secure_token", {{"key", "k"}, {"value", "v2"}}).value(), nullptr);
  EXPECT_EQ(t.call("get_secure_token", {{"key", "k"}}).value(), "v2");
  EXPECT_EQ(t.call("delete_secure_token", {{"key", "k"}}).value(), nullptr);
  // Deleting an absent key is answered like a successful delete, so a caller may repeat it.
  EXPECT_EQ(t.call("delete_secure_token", {{"key", "k"}}).value(), nullptr);
  // From here the fake store refuses each call, and the commands must pass its error text on
  // without adding words of their own.
  t.credentials().set_failure("credential store: refused");
  for (auto [cmd, args] :
       std::vector<std::pair<std::string, Json>>{{"get_secure_token", {{"key", "k"}}},
                                                 {"save_secure_token", {{"key", "k"}, {"value", "v"}}},
                                                 {"delete_secure_token", {{"key", "k"}}}})
    EXPECT_EQ(t.call(cmd, args).error().text, "credential store: refused") << cmd;
  // Covers the whole test: neither the successful saves and deletes nor the refused calls announce
  // anything about a token.
  EXPECT_TRUE(t.events(true).empty());
}

}  // namespace
}  // namespace qarn
