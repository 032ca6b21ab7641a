// The hosted backend's address and key as the installation sets them: build, file and
// environment in that order of strength, and only addresses that cannot leak the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "bridge/backend_config.hpp"
#include "bridge/context.hpp"
#include "support/scratch_dir.hpp"

namespace qarn::config {
namespace {

namespace fs = std::filesystem;

using qarn::testing::ScratchDir;

// Builds the reader's input without touching the process environment. The lambda owns a copy of
// the map, so the result stays valid after the argument is gone. A name missing from the map gives
// nullopt while a name mapped to "" gives an empty string, and the tests need that difference: the
// first falls through to the file and the build, the second overrides them. The build fields keep
// their defaults until a test sets them.
BackendConfigSources sources(std::map<std::string, std::string> env = {}, std::optional<fs::path> file = {}) {
  BackendConfigSources s;
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.file = std::move(file);
  return s;
}

TEST(BackendAddress, OnlyHttpsOrPlainHttpToThisMachine) {
  struct Case {
    const char* url;
    const char* answer;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"HTTPS://api.example.test:8443", "HTTPS://api.example.test:8443"},
      {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
      {"http://localhost:9000/", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://api.example.test", nullptr},
      {"http://10.0.0.5", nullptr},
      {"ftp://api.example.test", nullptr},
      {"api.example.test", nullptr},
      {"https://user:pw@api.example.test", nullptr},
      {"https://api.example.test/?x=1", nullptr},
      {"https://api.example.test/#frag", nullptr},
      {"https://api.example.test/\r\nX: y", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = checked_backend_url(c.url);
    if (c.answer) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text;
      EXPECT_EQ(*r, c.answer) << c.url;
    } else {
      EXPECT_FALSE(r) << c.url << " was accepted as " << r.value_or("");
    }
  }
}

TEST(BackendConfig, NothingSetIsNotConfiguredAndSaysNothing) {
  // With no source set the page value is JSON null, not an object of empty strings, so a page can
  // tell "no backend" by one test.
  auto r = read_backend_config(sources());
  EXPECT_FALSE(r.config);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_TRUE(backend_page_value(r.config).is_null());
}

TEST(BackendConfig, EnvironmentOverFileOverBuild) {
  ScratchDir dir("backend-config");
  const fs::path file = dir / "backend.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reader opens the file.
  std::ofstream(file) << R"({"url": "https://file.example.test", "public_key": "file-key"})";
  // Every field is settled on its own rather than one source winning as a whole. Here the key
  // comes from the environment although the file has one, the address from the file although the
  // build has one, and the site address from the build because nothing stronger names it.
  auto s = sources({{"QARN_BACKEND_PUBLIC_KEY", "env-key"}}, file);
  s.build_url = "https://build.example.test";
  s.build_public_key = "build-key";
  s.build_site_url = "https://site.example.test/";
  auto r = read_backend_config(s);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->url, "https://file.example.test");
  EXPECT_EQ(r.config->public_key, "env-key");
  EXPECT_EQ(r.config->site_url, "https://site.example.test");
  // Comparing the whole text pins the member names the page reads and their order, not just the
  // values.
  EXPECT_EQ(to_json_text(backend_page_value(r.config)),
            R"({"url":"https://file.example.test","publicKey":"env-key","siteUrl":"https://site.example.test"})");

  // An empty environment value switches a built-in backend off.
  auto off = sources({{"QARN_BACKEND_URL", ""}, {"QARN_BACKEND_PUBLIC_KEY", ""}});
  // Both build values are good, so the configuration would be present if an empty environment
  // value counted as unset.
  off.build_url = "https://build.example.test";
  off.build_public_key = "build-key";
  EXPECT_FALSE(read_backend_config(off).config);
}

TEST(BackendConfig, RefusedValuesLeaveTheBackendOffAndSayWhy) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* said;
  };
  // Every row must give exactly one problem. In the first, the key is good and the address
  // refused, so the reader may not add a second complaint about a key without an address. The line
  // break in the last key would start a new header line if the key were sent in a request header.
  const Case cases[] = {
      {{{"QARN_BACKEND_URL", "http://api.example.test"}, {"QARN_BACKEND_PUBLIC_KEY", "k"}}, "only to this machine"},
      {{{"QARN_BACKEND_URL", "https://api.example.test"}}, "without its public key"},
      {{{"QARN_BACKEND_PUBLIC_KEY", "k"}}, "without the backend's address"},
      {{{"QARN_BACKEND_URL", "https://api.example.test"}, {"QARN_BACKEND_PUBLIC_KEY", "a b"}}, "blank"},
      {{{"QARN_BACKEND_URL", "https://api.example.test"}, {"QARN_BACKEND_PUBLIC_KEY", "k\r\nX-Injected: 1"}},
       "printable"},
  };
  for (const auto& c : cases) {
    auto r = read_backend_config(sources(c.env));
    EXPECT_FALSE(r.config) << c.said;
    ASSERT_EQ(r.problems.size(), 1u) << c.said;
    // A fragment is looked for, so the wording around it may change without touching the table.
    EXPECT_NE(r.problems[0].find(c.said), std::string::npos) << r.problems[0];
  }
  // A bad web site address is dropped on its own; the backend still works.
  auto r = read_backend_config(sources({{"QARN_BACKEND_URL", "https://api.example.test"},
                                        {"QARN_BACKEND_PUBLIC_KEY", "k"},
                                        {"QARN_SITE_URL", "http://site.example.test"}}));
  // A configuration can be present together with a problem, so a caller may not read a non-empty
  // problem list as "no backend". The refused site address becomes an empty string.
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->site_url, "");
  EXPECT_EQ(r.problems.size(), 1u);
}

TEST(BackendConfig, AnUnreadableFileIsReportedAndSkipped) {
  ScratchDir dir("backend-config");
  const fs::path file = dir / "backend.json";
  // Three depths of failure: text that is no JSON, JSON that is no object, and an object whose
  // address has the wrong type. In the last the key alone is good, which is not enough for a
  // configuration.
  for (const char* text : {"not json", "[1, 2]", R"({"url": 5, "public_key": "k"})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    auto r = read_backend_config(sources({}, file));
    EXPECT_FALSE(r.config) << text;
    EXPECT_FALSE(r.problems.empty()) << text;
  }
}

TEST(BackendConfig, TheUpdateFeedFollowsTheConfiguredBackend) {
  AppContext c;
  c.config = build_app_config();
  // The feed path is appended to the full address, so the "/base" part stays in front of
  // "/storage".
  use_backend(c, BackendConfig{"https://api.example.test/base", "k", ""});
  EXPECT_EQ(c.config.plugins["updater"]["endpoints"],
            Json::array({"https://api.example.test/base/storage/v1/object/public/app-updates/latest.json"}));
  AppContext none;
  none.config = build_app_config();
  // Without a backend the built-in endpoint is replaced by an empty list, not kept: the updater is
  // left with no address to ask.
  use_backend(none, std::nullopt);
  EXPECT_EQ(none.config.plugins["updater"]["endpoints"], Json::array());
}

TEST(BackendConfig, ThePageMayConnectToTheConfiguredOriginOnly) {
  AppContext c;
  c.config = build_app_config();
  // The configured origin is added behind the two built-in sources. The semicolon in the expected
  // text shows that it ends the directive and that nothing follows it.
  use_backend(c, BackendConfig{"http://127.0.0.1:54321", "k", ""});
  auto text = csp_text(c.config.csp);
  EXPECT_NE(
      text.find("connect-src 'self' https://qarn.brenwick.example wss://qarn.brenwick.example http://127.0.0.1:54321;"),
      std::string::npos)
      << text;
  AppContext none;
  none.config = build_app_config();
  use_backend(none, std::nullopt);
  // Here no backend means the policy stays as built, unlike the updater's endpoints, which are
  // emptied.
  EXPECT_EQ(csp_text(none.config.csp), csp_text(build_app_config().csp));
  // The path is cut because a policy source ending in "/base" matches that exact path and would
  // block the requests below it.
  EXPECT_EQ(backend_origin(BackendConfig{"https://api.example.test/base", "k", ""}), "https://api.example.test");
}

}  // namespace
}  // namespace qarn::config
