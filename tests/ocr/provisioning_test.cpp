/*
 * Exercises fetching, checking, unpacking and installing the ONNX Runtime library, using a
 * loopback HTTPS server and release archives assembled on the spot. The archives and test
 * certificates are built once per process and shared, while each fixture test gets its own server
 * and scratch folder. Replies are scripted in the order the requests are expected; then the
 * request log, the target folder and the library digest are compared. Separate tests check the
 * entry search in a Windows ZIP and the choice of download and resource folders.
 */
#include "ocr/provisioning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/app.hpp"
#include "fakes/loopback_server.hpp"
#include "ocr/ort_runtime.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/scratch_dir.hpp"
#include "support/zip_builder.hpp"

namespace qarn {
namespace {

using qarn::testing::read_file;
using qarn::testing::write_file;

namespace fs = std::filesystem;
using fakes::Fault;
using fakes::LoopbackServer;
using fakes::ScriptedReply;

const fs::path kNpm = fs::path(QARN_DEPS_DIR) / "node_modules";
// The package uses the short suffix .so.1; archives() copies the file under the full version name
// expected in the release.
const fs::path kNpmLibrary = kNpm / "onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
constexpr std::string_view kArchivePath =
    "/microsoft/onnxruntime/releases/download/v1.27.0/onnxruntime-linux-x64-1.27.0.tgz";

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The release archives the tests serve, made once from the npm packages: the
// Linux .tgz (with links named like the library before the file itself) and
// a small Windows ZIP.
struct Archives {
  testing::ScratchDir dir;
  std::optional<fakes::TestPki> pki;
  std::string tgz;
  // Taken from the archive just made: tar records file times, so the digest differs from run to
  // run and cannot be a constant.
  std::string tgz_sha;
  std::string other_tgz;  // holds a library that is not the known one
  std::string zip;
  std::string dll = "MZ a stand-in for the Windows library";
};

const Archives& archives() {
  // A function-local static is initialised once, on first use. The object is never deleted, so the
  // reference stays valid for all tests in the process.
  static Archives* a = [] {
    auto* x = new Archives;
    fs::create_directories(x->dir.path() / "pki");
    x->pki = fakes::TestPki::create(x->dir.path() / "pki");
    const fs::path top = x->dir.path() / "onnxruntime-linux-x64-1.27.0";
    fs::create_directories(top / "lib");
    fs::create_directories(top / "alt/lib");
    fs::copy_file(kNpmLibrary, top / "lib/libonnxruntime.so.1.27.0");
    // This link carries the exact library name in a lib folder and points two levels up at the
    // real file. An extractor that took the first matching name would get an entry without
    // contents, so it has to pass over links.
    fs::create_symlink("../../lib/libonnxruntime.so.1.27.0", top / "alt/lib/libonnxruntime.so.1.27.0");
    fs::create_symlink("libonnxruntime.so.1.27.0", top / "lib/libonnxruntime.so");
    const fs::path tgz = x->dir.path() / "release.tgz";
    // alt is named before lib so that its link comes ahead of the regular file in the archive. If
    // tar fails, tgz stays empty, which SetUp reports.
    if (testing::run_program({"tar", "-czf", tgz.string(), "-C", x->dir.path().string(),
                              "onnxruntime-linux-x64-1.27.0/alt", "onnxruntime-linux-x64-1.27.0/lib"}))
      x->tgz = read_file(tgz);
    x->tgz_sha = ocr::sha256_hex(x->tgz);
    const fs::path other = x->dir.path() / "other";
    // Same entry name, different contents: the archive unpacks well and the library digest has to
    // refuse it.
    write_file(other / "pkg/lib/libonnxruntime.so.1.27.0", "not the library we know");
    const fs::path other_tgz = x->dir.path() / "other.tgz";
    if (testing::run_program({"tar", "-czf", other_tgz.string(), "-C", other.string(), "pkg"}))
      x->other_tgz = read_file(other_tgz);
    x->zip = testing::build_zip({{"onnxruntime-win-x64-1.27.0/README.md", "read me", 8},
                                 {"onnxruntime-win-x64-1.27.0/lib/onnxruntime.dll", x->dll, 8}});
    return x;
  }();
  return *a;
}

class OrtDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kNpmLibrary)) << "run scripts/setup.sh";
    ASSERT_TRUE(archives().pki) << "test PKI";
    ASSERT_FALSE(archives().tgz.empty()) << "tar";
    server_ = std::make_unique<LoopbackServer>(archives().pki->server);
    ASSERT_NE(server_->port(), 0);
    // None of these folders exist yet, so the download must create the whole chain.
    target_ = scratch_.path() / "data/com.brenwick.qarn/ocr-v6-models/libonnxruntime.so.1.27.0";
  }

  // The archive digest is overridden because the archive is made locally. The library digest is
  // left to the platform table, which the packed library has to match.
  ocr::OrtDownloadSettings settings() const {
    ocr::OrtDownloadSettings s;
    s.platform = &ocr::kOrtLinuxX64;
    s.host = server_->base_url();
    s.archive_sha256 = archives().tgz_sha;
    return s;
  }
  static NetworkTrust trust() { return {archives().pki->ca_cert}; }

  static ScriptedReply archive_reply(std::string body) {
    return ScriptedReply::text(200, "application/octet-stream", std::move(body));
  }

  testing::ScratchDir scratch_;
  std::unique_ptr<LoopbackServer> server_;
  fs::path target_;
};

TEST_F(OrtDownload, InstallsTheCheckedLibraryWhichThenLoads) {
  server_->script(archive_reply(archives().tgz));
  auto st = ocr::download_onnx_runtime(target_, trust(), settings());
  ASSERT_TRUE(st) << st.error().text;

  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "GET");
  EXPECT_EQ(server_->requests()[0].target, kArchivePath);
  // Only the library is left: no part file, no staged archive.
  EXPECT_EQ(listing(target_.parent_path()), std::vector<std::string>{"libonnxruntime.so.1.27.0"});
  EXPECT_EQ(*ocr::sha256_file(target_), ocr::kOrtLinuxX64.library_sha256);

  // Loading the installed file shows that it works as a library, beyond having the expected
  // digest.
  auto rt = ocr::load_ort_runtime(target_, ocr::kOrtLinuxX64.library_sha256);
  ASSERT_TRUE(rt) << rt.error().text;
  EXPECT_EQ(rt->version, "1.27.0");
}

TEST_F(OrtDownload, FollowsARedirectChainToAnotherHttpsOrigin) {
  // The three hops use a bare path, a full address on the same origin, and another host name. With
  // the final file that makes four requests.
  server_->script(ScriptedReply::redirect(302, "/hop/1"));
  server_->script(ScriptedReply::redirect(301, server_->base_url() + "/hop/2"));
  server_->script(ScriptedReply::redirect(307, server_->localhost_url() + "/hop/3"));
  server_->script(archive_reply(archives().tgz));
  auto st = ocr::download_onnx_runtime(target_, trust(), settings());
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(server_->requests()[3].target, "/hop/3");
  EXPECT_EQ(*ocr::sha256_file(target_), ocr::kOrtLinuxX64.library_sha256);
}

TEST_F(OrtDownload, ReplacesAStalePartFileAndAnEarlierTarget) {
  fs::path part = target_;
  // Only the last suffix is exchanged: libonnxruntime.so.1.27.0 becomes
  // libonnxruntime.so.1.27.part.
  part.replace_extension("part");
  write_file(part, "left over from a failed attempt");
  write_file(target_, "appeared meanwhile");
  server_->script(archive_reply(archives().tgz));
  auto st = ocr::download_onnx_runtime(target_, trust(), settings());
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(*ocr::sha256_file(target_), ocr::kOrtLinuxX64.library_sha256);
}

struct Failure {
  const char* what;
  // Null when no reply is needed: one such case contacts another port, the other fails on the
  // certificate before any request is sent.
  std::function<void(LoopbackServer&)> serve;  // scripts the server
  // Runs after the defaults and the host are set, so it can override either; null leaves them
  // alone.
  std::function<void(ocr::OrtDownloadSettings&)> adjust;
  // Only the start is compared, since the rest may hold a digest or a system message.
  std::string error_start;
  bool other_ca = false;  // the application trusts another CA than the server's
};

// Every failure of the exchange and of the checks; none leaves a file.
TEST_F(OrtDownload, FailuresGiveTheirTextsAndLeaveNothing) {
  // The prefix shows which step refused: "ort archive" covers the exchange and the archive digest,
  // "ort stream" the body, "tgz" the unpacking, and "ort library" the digest of the unpacked file.
  const std::vector<Failure> cases = {
      {"404", [](LoopbackServer& s) { s.script(ScriptedReply::html(404, "<h1>Not Found</h1>")); }, nullptr,
       "ort archive HTTP 404 Not Found"},
      {"status without a phrase", [](LoopbackServer& s) { s.script(ScriptedReply::html(599, "odd")); }, nullptr,
       "ort archive HTTP 599 <unknown status code>"},
      {"redirect to a 404",
       [](LoopbackServer& s) {
         s.script(ScriptedReply::redirect(302, "/gone"));
         s.script(ScriptedReply::html(404, "gone"));
       },
       nullptr, "ort archive HTTP 404 Not Found"},
      {"too many redirects",
       [](LoopbackServer& s) {
         // Each reply sends the client on, so eleven in a row run past the number of hops it
         // allows before any archive arrives.
         for (int i = 0; i < 11; ++i) s.script(ScriptedReply::redirect(302, "/again/" + std::to_string(i)));
       },
       nullptr, "ort archive download: error following redirect: too many redirects"},
      {"redirect to plain http",
       [](LoopbackServer& s) {
         // The same server and port, but without TLS: the scheme alone is the reason for the
         // refusal.
         s.script(ScriptedReply::redirect(302, "http://127.0.0.1:" + std::to_string(s.port()) + "/plain"));
       },
       nullptr, "ort archive download: error following redirect: redirect to a non-https address refused"},
      {"nobody listening", nullptr, [](ocr::OrtDownloadSettings& s) { s.host = "https://127.0.0.1:1"; },
       "ort archive download: error sending request: "},
      {"untrusted certificate", nullptr, nullptr, "ort archive download: error sending request: ", true},
      {"body cut short",
       [](LoopbackServer& s) { s.script(ScriptedReply::faulty(Fault::cut_body, 200, archives().tgz)); }, nullptr,
       "ort stream: error decoding response body: "},
      {"slow body", [](LoopbackServer& s) { s.script(ScriptedReply::faulty(Fault::stall_after_head, 200, "x")); },
       [](ocr::OrtDownloadSettings& s) { s.total_timeout = std::chrono::milliseconds(400); },
       "ort stream: error decoding response body: "},
      {"wrong bytes", [](LoopbackServer& s) { s.script(ScriptedReply::html(200, "<html>an error page</html>")); },
       nullptr, "ort archive digest: SHA-256 "},
      {"wrong bytes, archive digest unknown",
       [](LoopbackServer& s) { s.script(ScriptedReply::html(200, "<html>an error page</html>")); },
       [](ocr::OrtDownloadSettings& s) { s.archive_sha256 = ""; },
       "tgz open: invalid tar.gz archive: Not a gzip stream"},
      {"cut archive, digest unknown",
       [](LoopbackServer& s) { s.script(archive_reply(archives().tgz.substr(0, 100000))); },
       [](ocr::OrtDownloadSettings& s) { s.archive_sha256 = ""; },
       "tgz extract: invalid tar.gz archive: gzip stream is truncated"},
      {"another library", [](LoopbackServer& s) { s.script(archive_reply(archives().other_tgz)); },
       [](ocr::OrtDownloadSettings& s) { s.archive_sha256 = ocr::sha256_hex(archives().other_tgz); },
       "ort library digest: SHA-256 "},
      {"no library entry", [](LoopbackServer& s) { s.script(archive_reply(testing::gzip(std::string(1024, '\0')))); },
       [](ocr::OrtDownloadSettings& s) { s.archive_sha256 = ""; }, "libonnxruntime.so.1.27.0 not found in tgz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server per case, so replies that one case left unused cannot answer the next.
    LoopbackServer server(archives().pki->server);
    if (c.serve) c.serve(server);
    auto s = settings();
    s.host = server.base_url();
    if (c.adjust) c.adjust(s);
    // The previous case's folder goes, so finding the folder afterwards proves that this call made
    // it.
    fs::remove_all(target_.parent_path());
    auto st =
        ocr::download_onnx_runtime(target_, c.other_ca ? NetworkTrust{archives().pki->other_ca_cert} : trust(), s);
    server.stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(c.error_start)) << st.error().text;
    // The folder was made before anything was fetched; nothing is in it.
    EXPECT_TRUE(fs::is_directory(target_.parent_path()));
    EXPECT_EQ(listing(target_.parent_path()), std::vector<std::string>{});
  }
}

TEST_F(OrtDownload, RefusesAPlatformWithoutAKnownLibraryDigestBeforeFetching) {
  auto s = settings();
  // No library digest is known for this platform, so a download could not be checked; the refusal
  // comes before the server is asked.
  s.platform = &ocr::kOrtWindowsX64;
  s.archive_sha256.reset();
  auto st = ocr::download_onnx_runtime(scratch_.path() / "onnxruntime.dll", trust(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ort library digest: no known SHA-256 digest for this platform");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(OrtDownload, LocalFailuresAfterTheFetch) {
  // The folder cannot be made: a file stands where it should be.
  write_file(scratch_.path() / "blocked", "a file");
  auto st = ocr::download_onnx_runtime(scratch_.path() / "blocked/ocr-v6-models/libonnxruntime.so.1.27.0", trust(),
                                       settings());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("mkdir: ")) << st.error().text;

  // The part file cannot be written: a folder holds its name.
  fs::path part = target_;
  part.replace_extension("part");
  fs::create_directories(part);
  server_->script(archive_reply(archives().tgz));
  st = ocr::download_onnx_runtime(target_, trust(), settings());
  ASSERT_FALSE(st);
  // The part file is what gets written first, but the message gives the path of the target.
  EXPECT_EQ(st.error().text, "lib write: cannot write " + target_.string() + ": Is a directory");
  // Must go, or the next attempt would stop at writing the part file again and not reach the
  // rename.
  fs::remove_all(part);

  // The rename fails: the target is a folder with something in it.
  write_file(target_ / "inside", "x");
  server_->script(archive_reply(archives().tgz));
  st = ocr::download_onnx_runtime(target_, trust(), settings());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("lib rename: ")) << st.error().text;
  EXPECT_EQ(*ocr::sha256_file(part), ocr::kOrtLinuxX64.library_sha256);  // the complete part file stays
}

TEST_F(OrtDownload, ProvisionKeepsAGoodLibraryAndFetchesAWrongOneAgain) {
  fs::create_directories(target_.parent_path());
  fs::copy_file(kNpmLibrary, target_);
  // Provisioning looks at the target first: the right digest ends the call without a request, a
  // wrong one leads to a download over the old file. No reply is scripted for this first call.
  auto st = ocr::provision_onnx_runtime(target_, trust(), settings());
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(server_->requests().empty());

  write_file(target_, "a damaged library");
  server_->script(archive_reply(archives().tgz));
  st = ocr::provision_onnx_runtime(target_, trust(), settings());
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(*ocr::sha256_file(target_), ocr::kOrtLinuxX64.library_sha256);
}

// The Windows table runs the same code path over a ZIP archive.
TEST_F(OrtDownload, WindowsArchiveThroughTheSameCodePath) {
  const fs::path target = scratch_.path() / "ocr-v6-models/onnxruntime.dll";
  // The part name follows from the target, onnxruntime.dll giving onnxruntime.part, so this stale
  // file must be gone afterwards.
  write_file(scratch_.path() / "ocr-v6-models/onnxruntime.part", "stale");
  server_->script(archive_reply(archives().zip));
  auto s = settings();
  s.platform = &ocr::kOrtWindowsX64;
  // Both digests are given here: the archive is made by the test, and the platform has no known
  // library digest, without which the download is refused.
  s.archive_sha256 = ocr::sha256_hex(archives().zip);
  s.library_sha256 = ocr::sha256_hex(archives().dll);
  auto st = ocr::download_onnx_runtime(target, trust(), s);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(server_->requests().at(0).target,
            "/microsoft/onnxruntime/releases/download/v1.27.0/onnxruntime-win-x64-1.27.0.zip");
  EXPECT_EQ(listing(target.parent_path()), std::vector<std::string>{"onnxruntime.dll"});
  EXPECT_EQ(read_file(target), archives().dll);
}

// The library entry search of the Windows archive.
TEST(ExtractRuntimeDll, EntrySearch) {
  using testing::build_zip;
  const std::string dll = "the library";
  // Placed ahead of the library in one case: the search takes entries in order and stops at one it
  // cannot read, even though the library follows.
  auto encrypted = testing::ZipItem{"a/secret.txt", "x", 0, 1};
  // The search wants a name ending in lib/onnxruntime.dll, in exact case with nothing after it,
  // and takes the first match. So x/lib/onnxruntime.dll matches, while LIB/onnxruntime.dll and
  // lib/onnxruntime.dll.sig do not.
  struct Case {
    const char* what;
    std::string zip;
    std::string want;  // the library, or the error text
    bool ok;
  } cases[] = {
      {"under a version folder",
       build_zip({{"readme", "r", 8}, {"onnxruntime-win-x64-1.27.0/lib/onnxruntime.dll", dll, 8}}), dll, true},
      {"exact name", build_zip({{"lib/onnxruntime.dll", dll, 0}}), dll, true},
      {"first match wins", build_zip({{"x/lib/onnxruntime.dll", "first", 8}, {"y/lib/onnxruntime.dll", "second", 8}}),
       "first", true},
      {"something after the name", build_zip({{"lib/onnxruntime.dll.sig", dll, 8}}), "onnxruntime.dll not found in zip",
       false},
      {"another case", build_zip({{"LIB/onnxruntime.dll", dll, 8}, {"lib/OnnxRuntime.dll", dll, 8}}),
       "onnxruntime.dll not found in zip", false},
      {"not under lib/", build_zip({{"bin/onnxruntime.dll", dll, 8}}), "onnxruntime.dll not found in zip", false},
      {"no entries", build_zip({}), "onnxruntime.dll not found in zip", false},
      {"encrypted entry first", build_zip({encrypted, {"lib/onnxruntime.dll", dll, 8}}),
       "zip entry: unsupported Zip archive: Password required to decrypt file", false},
      {"not a zip", "<html>an error page</html>", "zip open: invalid Zip archive: Could not find EOCD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ocr::extract_runtime_dll(c.zip);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.want);
    }
  }
  // A damaged library entry.
  testing::ZipLayout layout;
  std::string zip = build_zip({{"lib/onnxruntime.dll", dll, 8}}, false, &layout);
  // Byte 16 of a central directory record starts its stored CRC-32. Flipping one bit there leaves
  // the entry's data intact, so the failure comes from the checksum comparison alone.
  zip[layout.central_offsets[0] + 16] ^= 1;
  auto got = ocr::extract_runtime_dll(zip);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "zip extract: invalid Zip archive: Invalid checksum");
}

TEST(OcrFolders, DownloadFolderUnderAppDataElseAPrivateTemporaryFolder) {
  testing::ScratchDir dir;
  App with(platform::Platform{}, AppPaths{dir.path() / "data", dir.path() / "res"});
  EXPECT_EQ(*ocr::ocr_download_dir(with), dir.path() / "data/ocr-v6-models");
  EXPECT_EQ(*ocr::ocr_resource_dir(with), dir.path() / "res/ocr-v6");

  // With no application folders the download falls back to a temporary folder, while the resource
  // lookup has no fallback and fails.
  App without(platform::Platform{}, AppPaths{});
  auto d = ocr::ocr_download_dir(without);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->filename(), "ocr-v6-models");
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link. The parent must belong to the
  // current user and grant nothing to group and others: 0700 & 077 is 0, while 0755 & 077 is 055.
  ASSERT_EQ(::lstat(d->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_FALSE(ocr::ocr_resource_dir(without));
}

}  // namespace
}  // namespace qarn
