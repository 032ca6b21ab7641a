// The setup step's two per-user duties, against the fake desktop
// integration (the XDG files themselves: tests/platform/xdg).
#include "app/startup_migration.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace qarn {
namespace {

using platform::fake::FakeOsIntegration;

// One table row: legacy and enable set up the fake desktop, and err is the exact stderr text the
// first run must print, so a changed message in the migration needs a change here too.
struct MigrationCase {
  const char* what;
  bool legacy;  // the earlier name's autostart entry is there
  enum { Works, Fails, Absent } enable;
  const char* err;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MigrationCase.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.what; }

class Migration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migration, RemovesLegacyEntriesAndTurnsStartWithTheSystemOn) {
  const auto& c = GetParam();
  platform::fake::FakeDesktop desktop;
  FakeOsIntegration& os = desktop.os;
  if (c.legacy) os.add_legacy_entries(kLegacyEntryName);
  // A control entry under a different name, which shows at the end that removal goes by name.
  os.add_legacy_entries("Another Name");
  if (c.enable == MigrationCase::Fails) os.fail_enable("autostart: read-only folder");
  if (c.enable == MigrationCase::Absent) os.set_autostart_unavailable();
  App app(desktop.platform(), AppPaths{});

  // Both passes share one desktop and App, so the second sees what the first left behind. It must
  // stay silent even after a failed enable, because the entry that triggers the work is already
  // gone.
  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    migrate_legacy_autostart(app);
    // Both captures end before the checks, since GoogleTest prints failures to stdout and they
    // would be swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool acts = c.legacy && run == 0;  // the next start does nothing
    EXPECT_EQ(out, acts ? "[migrate] stale autostart 'Velmo Qarn' from pre-rename product found — removing old "
                          "launch entries\n"
                        : "");
    EXPECT_EQ(err, acts ? std::string(c.err) : "");
  }
  EXPECT_FALSE(os.legacy_autostart_present(kLegacyEntryName));
  EXPECT_TRUE(os.legacy_autostart_present("Another Name")) << "only the earlier name's entries go";
  // The count spans both runs and includes failed attempts: "enable fails" gives 1, "no manager"
  // gives 0.
  EXPECT_EQ(os.enable_calls(), c.legacy && c.enable != MigrationCase::Absent ? 1 : 0);
  EXPECT_EQ(os.autostart_enabled(), c.legacy && c.enable == MigrationCase::Works);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Migration,
    ::testing::Values(MigrationCase{"legacy entry", true, MigrationCase::Works, ""},
                      MigrationCase{
                          "enable fails", true, MigrationCase::Fails,
                          "[migrate] could not re-enable autostart for current build: autostart: read-only folder\n"},
                      MigrationCase{"no manager", true, MigrationCase::Absent,
                                    "[migrate] autostart manager unavailable — skipping re-enable\n"},
                      MigrationCase{"no legacy entry", false, MigrationCase::Works, ""}),
    [](const ::testing::TestParamInfo<MigrationCase>& param_info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique:
      // "no legacy entry" becomes "nolegacyentry".
      std::string name;
      for (const char* p = param_info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

TEST(UrlScheme, RegisteredThroughTheDesktopAtEachStartAndNothingWithoutOne) {
  platform::fake::FakeDesktop desktop;
  FakeOsIntegration& os = desktop.os;
  App app(desktop.platform(), AppPaths{});
  register_url_scheme(app);
  register_url_scheme(app);
  // Two calls give two registrations, so an earlier one does not suppress the next.
  EXPECT_EQ(os.scheme_registrations(), 2);

  // With an empty Platform there is no desktop integration to call, and both steps must return
  // without output.
  App bare(platform::Platform{}, AppPaths{});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  register_url_scheme(bare);
  migrate_legacy_autostart(bare);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qarn
