// The updater plug-in's commands as a page calls them, against a loopback
// release feed, with archives signed at test time by a throwaway key.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "bridge/context.hpp"
#include "bridge/plugin_commands.hpp"
#include "core/dispatch.hpp"
#include "fakes/loopback_server.hpp"
#include "support/await_answer.hpp"
#include "support/scratch_dir.hpp"
#include "support/window_test_support.hpp"
#include "update/install.hpp"
#include "update/update_test_support.hpp"

namespace qarn::update {
namespace {

namespace fs = std::filesystem;
using fakes::ScriptedReply;
using testing::base64;
using testing::MinisignKeyPair;
using testing::read_file;
using testing::tar_entry;
using testing::tgz;
using testing::write_file;

// Lists files with their content but folders and links by name alone. is_regular_file follows
// links, so links are ruled out separately and their targets are not read. Sorting makes two
// listings comparable, as directory order is unspecified.
std::string tree_listing(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    lines.push_back(it->path().lexically_relative(dir).string() +
                    (it->is_regular_file() && !it->is_symlink() ? " = " + read_file(it->path()) : ""));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A command as the updater window's page sends it; nothing when it never
// answers (a restart).
std::optional<Answer> updater_call(qarn::testing::ShellFixture& f, const std::string& cmd, Json args) {
  config::PageCall c;
  c.command = cmd;
  c.args = std::move(args);
  // Later calls in a test reuse the window the first one added, so they all come from the same
  // page.
  c.window = f.host().get_window("updater");
  if (!c.window) c.window = f.host().add_window("updater");
  c.local = true;
  // Moves the call away when it runs, so this lambda is good for a single run.
  return qarn::testing::await_answer(f.app(), [&](std::shared_ptr<Responder> r) {
    c.responder = std::move(r);
    config::invoke_from_page(f.app(), std::move(c));
  });
}

// The kind a failure carries to the page, "" for none.
std::string page_kind(const Failure& f) { return failure_json(f).value("kind", std::string()); }

// An app shell, a loopback release server and an installed 0.8.2, wired together. Tests build it
// as a local object, so a table of cases can have a new one for each case. Member order matters:
// the scratch folder comes first because the certificates, key pairs and paths are made inside it
// by the initializers that follow, and the server needs the certificates.
struct UpdaterFixture : qarn::testing::ShellFixture {
  testing::ScratchDir scratch;
  std::optional<fakes::TestPki> pki = fakes::TestPki::create(scratch.path());
  // Without certificates the server still gets constructed, just without TLS; SetUpChecks then
  // reports what is missing.
  fakes::LoopbackServer server{pki ? std::optional<fakes::TlsFiles>(pki->server) : std::nullopt};
  std::optional<MinisignKeyPair> release_key = MinisignKeyPair::create(scratch.path(), "release");
  std::optional<MinisignKeyPair> other_key = MinisignKeyPair::create(scratch.path(), "other");
  fs::path opt = scratch.path() / "opt";
  fs::path root = opt / "qarn";
  // The app is given this same object, so a test can still change the endpoints after construction
  // and before the command runs.
  std::shared_ptr<UpdaterSettings> settings = std::make_shared<UpdaterSettings>();

  // Guards the replies and the held flag, which the server's handler reads on a different thread
  // from the test's.
  std::mutex mutex;
  std::map<std::string, ScriptedReply> files;
  // Requests for this path wait until the test lets them go.
  std::string held_path;
  // True from the start, yet nothing waits until a test names a path: the empty held_path matches
  // no request.
  bool held = true;
  std::condition_variable held_cv;
  std::promise<void> held_reached;

  UpdaterFixture() {
    app().manage(std::make_shared<config::AppContext>(config::build_context({})));
    write_file(root / "qarn", testing::program_script("0.8.2"));
    fs::permissions(root / "qarn", fs::perms(0755));
    write_file(root / "resources" / "ocr-v6" / "keys.txt", "old keys");
    // Answers from the map of replies as it stands when the request comes in, so a test can
    // publish or replace replies while the server is running.
    server.set_handler([this](const fakes::RecordedRequest& r) {
      std::unique_lock lock(mutex);
      if (r.target == held_path) {
        // A promise can be fulfilled only once, so the held path may be requested once per
        // fixture; a second request would throw here.
        held_reached.set_value();
        // Waiting releases the mutex, so other requests are still answered and serve() still works
        // while this one is held.
        held_cv.wait(lock, [this] { return !held; });
      }
      auto it = files.find(r.target);
      // The reply is copied before the lock is let go, so a later serve() on the same path cannot
      // change it midway.
      return it == files.end() ? ScriptedReply::text(404, "text/plain", "Not Found") : it->second;
    });
    settings->endpoints = {server.base_url() + "/app-updates/latest.json"};
    // Falls back to no key so that construction goes through; SetUpChecks is what fails the test.
    settings->public_key = release_key ? release_key->public_text() : "";
    settings->current_version = "0.8.2";
    // Points the updater at the scratch tree, so an install replaces that one and not the program
    // under which the tests run.
    settings->install_root = root;
    settings->program = "qarn";
    settings->download_dir = scratch.path() / "data" / "updates";
    app().manage(settings);
    // Gives the app the certificate authority of the test's own PKI, from which the server's TLS
    // files come too.
    app().manage(std::make_shared<NetworkTrust>(NetworkTrust{pki ? pki->ca_cert : fs::path()}));
  }

  // Kept out of the constructor because the ASSERT macros return from the function, which a
  // constructor does not allow. Tests that need the server or a key pair call this first.
  void SetUpChecks() {
    ASSERT_TRUE(pki && server.port() != 0);
    ASSERT_TRUE(release_key && other_key) << "minisign is needed (scripts/setup.sh --test installs it)";
  }

  void serve(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex);
    // Replaces an earlier reply for the path. Tests rely on it to publish a release and then swap
    // its archive or feed for a faulty one.
    files[path] = std::move(reply);
  }

  // Publishes archive as version: the archive, its signature by signer
  // (over signed_bytes when given) and the feed naming both.
  void publish(const std::string& version, const std::string& archive, const MinisignKeyPair& signer,
               std::optional<std::string> signed_bytes = std::nullopt, bool legacy = false) {
    const fs::path file = scratch.path() / ("signed-" + version + ".tar.gz");
    // The signed file is separate from the served bytes. Giving signed_bytes makes the two differ:
    // signing good + "x" while serving good yields a genuine signature that does not fit the
    // download.
    write_file(file, signed_bytes ? *signed_bytes : archive);
    auto sig = signer.sign(file, legacy);
    ASSERT_TRUE(sig);
    // Tests spell this path out to count, hold or replace the download: version 0.9.0 becomes
    // /app-updates/qarn-0.9.0.tar.gz.
    const std::string path = "/app-updates/qarn-" + version + ".tar.gz";
    serve(path, ScriptedReply::text(200, "application/gzip", archive));
    // The Windows entry is there to be passed over: an updater that took the wrong platform would
    // be sent to a host name that cannot resolve.
    Json feed{{"version", version},
              {"notes", "Faster and kinder."},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"windows-x86_64", {{"url", "https://example.invalid/setup.exe"}, {"signature", "x"}}},
                {"linux-x86_64", {{"url", server.base_url() + path}, {"signature", base64(*sig)}}}}}};
    // The feed goes up last, so it does not name an archive that is not served yet. It replaces
    // the previous feed, while archives of other versions stay available.
    serve("/app-updates/latest.json", ScriptedReply::json(200, feed.dump()));
  }

  // Keeps "never answered" apart from a failure, which the restart tests need.
  std::optional<Answer> call(const std::string& cmd, Json args = Json::object()) {
    return updater_call(*this, cmd, std::move(args));
  }
  // Turns a missing answer into a failure, so tests can check the result directly and a silent
  // command shows up as "no answer".
  Answer answer(const std::string& cmd, Json args = Json::object()) {
    auto a = call(cmd, std::move(args));
    return a ? *a : Answer(fail("no answer"));
  }

  std::vector<Json> progress_events() {
    std::vector<Json> out;
    // Keeps the order in which the host recorded the events, which the install test depends on.
    for (const auto& e : host().events())
      if (e.name == kDownloadEvent) out.push_back(Json::parse(e.payload_json));
    return out;
  }
  std::size_t requests_for(std::string_view path) {
    std::size_t n = 0;
    // Counts exact matches of the request target; the comparison adds 1 or 0.
    for (const auto& r : server.requests()) n += r.target == path;
    return n;
  }
  // Lists the parent of the root, so a staging folder or a replaced tree left beside the program
  // counts as a change too.
  std::string program_tree() { return tree_listing(opt); }
};

std::string release_tree_archive(const fs::path& scratch, const std::string& version) {
  // Laid out as `cmake --install` lays the program down, packed by the system tar.
  const fs::path stage = scratch / ("stage-" + version);
  write_file(stage / "qarn", testing::program_script(version));
  fs::permissions(stage / "qarn", fs::perms(0755));
  // Incompressible and large enough for several progress reports.
  std::string keys(1'500'000, '\0');
  // Random bytes do not compress, so about 1.5 MB really crosses the connection; the same length
  // of zeros would pack into a few kilobytes.
  randombytes_buf(keys.data(), keys.size());
  write_file(stage / "resources" / "ocr-v6" / "keys.txt", keys);
  const fs::path out = scratch / ("release-" + version + ".tar.gz");
  // EXPECT and not ASSERT, because this function returns a value.
  EXPECT_TRUE(testing::run_program({"tar", "-czf", out.string(), "-C", stage.string(), "."}));
  return read_file(out);
}

TEST(Updater, TheBuiltInFeedIsTheConfiguredBackendsOrNone) {
  // No feed placed by the test: the one of the application context.
  fakes::LoopbackServer backend;
  // Answers only at the storage path that the updater has to derive from the backend's base
  // address; a wrong path gets a 404 and fails the check.
  backend.set_handler([](const fakes::RecordedRequest& r) {
    return r.target == "/storage/v1/object/public/app-updates/latest.json"
               ? ScriptedReply::json(200, R"({"version":"0.8.2","platforms":{}})")
               : ScriptedReply::text(404, "text/plain", "Not Found");
  });
  ASSERT_NE(backend.port(), 0);
  // Runs once with a backend and once without. Both rounds share one server, so its request count
  // at the end covers them together.
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    qarn::testing::ShellFixture f;
    auto ctx = std::make_shared<config::AppContext>(config::build_context({}));
    config::use_backend(*ctx,
                        configured ? std::optional(config::BackendConfig{backend.base_url(), "k", ""}) : std::nullopt);
    f.app().manage(ctx);
    auto r = updater_call(f, "plugin:updater|check", Json::object());
    ASSERT_TRUE(r);
    if (configured) {
      ASSERT_TRUE(*r) << r->error().text;
      // The feed's 0.8.2 is not newer than the running program, and "no update" is a null result,
      // not a failure.
      EXPECT_EQ(**r, nullptr);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text, "No update feed is configured");
    }
  }
  // One request for two rounds: without a configured backend nothing may be sent.
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].target, "/storage/v1/object/public/app-updates/latest.json");
}

// Follows one release through the whole sequence the page drives: check, download and install,
// restart, and the later removal of the old tree. Each step depends on the one before, so the
// order cannot be changed.
TEST(Updater, AnOfferedUpdateIsDownloadedVerifiedInstalledAndStarted) {
  UpdaterFixture f;
  f.SetUpChecks();
  const std::string archive = release_tree_archive(f.scratch.path(), "0.9.0");
  f.publish("0.9.0", archive, *f.release_key);

  auto offer = f.answer("plugin:updater|check");
  ASSERT_TRUE(offer) << offer.error().text;
  // Compared as a whole, so an extra or missing field fails as well. The feed's pub_date and notes
  // reach the page as date and body.
  EXPECT_EQ(*offer, (Json{{"version", "0.9.0"},
                          {"currentVersion", "0.8.2"},
                          {"date", "2026-12-01T10:00:00Z"},
                          {"body", "Faster and kinder."}}));

  auto done = f.answer("plugin:updater|download_and_install", Json{{"version", "0.9.0"}});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, nullptr);

  // Started with the announced length, chunks that add up to it, Finished.
  auto events = f.progress_events();
  // Started, at least one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // Skips the first and the last event, which were checked above. With five events it visits 1, 2
  // and 3.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    // Each event reports the size of its own chunk and not a running total, so the sizes have to
    // be added up.
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, archive.size());

  // The new tree is in place, the old one kept beside it, the archive gone.
  EXPECT_EQ(read_file(f.root / "qarn"), testing::program_script("0.9.0"));
  EXPECT_EQ(read_file(f.opt / "qarn.previous" / "qarn"), testing::program_script("0.8.2"));
  // Fails on any leftover, be it a partial download or the finished archive.
  EXPECT_TRUE(fs::is_empty(f.settings->download_dir));

  // The restart starts the installed program, not the replaced one.
  EXPECT_FALSE(f.call("plugin:process|restart").has_value());
  // After an install the host is asked to relaunch a given path; without one it gets a plain
  // "restart", as the refused updates below show.
  EXPECT_EQ(f.host().app_requests(), (std::vector<std::string>{"relaunch " + (f.root / "qarn").string()}));
  std::string out;
  ASSERT_TRUE(testing::run_program({(f.root / "qarn").string()}, &out));
  EXPECT_EQ(out, "0.9.0\n");
  // Once started, the new program removes the tree it replaced.
  remove_replaced_tree(f.root);
  // Searches the listing of the parent folder, where the replaced tree was kept.
  EXPECT_EQ(tree_listing(f.opt).find("qarn.previous"), std::string::npos);
}

// Each case breaks one thing between the feed and the installed tree. The refusal must carry the
// right text and kind, and must leave the program tree, the download folder and the later restart
// as if no update had been tried.
TEST(Updater, RefusedUpdatesSayWhyAndChangeNothingOnDisk) {
  const std::string program = tar_entry("qarn", testing::program_script("0.9.0"), '0', 0755);
  const std::string good = tgz({program, tar_entry("resources/keys.txt", "new keys")});
  // The cases fill these fields by position, so a new field belongs at the end with a default, or
  // every row has to be changed.
  struct Case {
    const char* what;
    std::string archive;
    bool other_key = false;
    std::optional<std::string> signed_bytes;  // signed instead of the archive
    bool cut_in_transit = false;
    std::string error;  // a prefix of the answer
    std::string kind;   // as the page reads it, "" for none
    int archive_status = 200;
    std::optional<std::string> feed_signature;  // the feed's signature text instead of the real one
  };
  // Names 30,000 folders deep, as a pax path and as a GNU long name.
  std::string deep;
  // Two characters a round make a name of 60,000, far beyond the 4,096 bytes Linux accepts in one
  // path. The depth has to be judged from the name, before anything is created from it.
  for (int i = 0; i < 30'000; ++i) deep += "d/";
  // The rows whose names begin with "signed" carry a valid signature over the very bytes served,
  // so they get past verification and test the unpacking. The others fail earlier, at the
  // signature or during the download. A row that changes the archive without signing the new bytes
  // would only repeat the signature refusal.
  const Case cases[] = {
      {"signed, a file 30,000 folders deep",
       tgz({program, testing::pax_header("path", deep + "x"), tar_entry("x", "x")}), false, std::nullopt, false,
       "The update archive is refused: an entry lies more than 64 levels deep", ""},
      {"signed, a folder 30,000 deep", tgz({program, tar_entry("././@LongLink", deep, 'L'), tar_entry("d/", {}, '5')}),
       false, std::nullopt, false, "The update archive is refused: an entry lies more than 64 levels deep", ""},
      {"wrong signature", good, false, good + "x", false,
       "update signature does not verify: the archive is not the one that was signed", "bad-signature"},
      {"another key", good, true, std::nullopt, false, "update signature was made by another key (key id ",
       "bad-signature"},
      {"changed on the way", good.substr(0, good.size() - 1) + "!", false, good, false,
       "update signature does not verify", "bad-signature"},
      {"a signature that is none", good, false, std::nullopt, false,
       "update signature is malformed: not a minisign signature file", "bad-signature", 200, "bm90IGEgc2lnbmF0dXJl"},
      {"cut short on the way", good, false, std::nullopt, true,
       "Network error while downloading the update: error decoding response body", "network-down"},
      {"missing on the server", good, false, std::nullopt, false,
       "The update download failed: download: unexpected status 404 Not Found", "not-found", 404},
      {"refused by the server", good, false, std::nullopt, false,
       "The update download failed: download: unexpected status 401 Unauthorized", "access-denied", 401},
      {"forbidden by the server", good, false, std::nullopt, false,
       "The update download failed: download: unexpected status 403 Forbidden", "access-denied", 403},
      {"failing on the server", good, false, std::nullopt, false,
       "The update download failed: download: unexpected status 500 Internal Server Error", "", 500},
      {"signed but truncated", good.substr(0, good.size() / 2), false, std::nullopt, false,
       "The update archive is damaged: invalid tar.gz archive: ", ""},
      {"signed but leaving its folder", tgz({program, tar_entry("../escaped", "x")}), false, std::nullopt, false,
       "The update archive is refused: entry \"../escaped\" leaves its folder", ""},
      {"signed with an absolute name", tgz({program, tar_entry("/tmp/qarn-update-escaped", "x")}), false, std::nullopt,
       false, "The update archive is refused: entry \"/tmp/qarn-update-escaped\" has an absolute name", ""},
      {"signed with a link out", tgz({program, tar_entry("up", {}, '2', 0777, "../../..")}), false, std::nullopt, false,
       "The update archive is refused: link \"up\" points out of its folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the host's recorded requests are compared as a whole below
    // and must not include those of an earlier case.
    UpdaterFixture f;
    f.SetUpChecks();
    // Taken before the release is published, while only the fixture's own 0.8.2 tree is there.
    const std::string before = f.program_tree();
    f.publish("0.9.0", c.archive, c.other_key ? *f.other_key : *f.release_key, c.signed_bytes);
    const std::string archive_path = "/app-updates/qarn-0.9.0.tar.gz";
    // The replacements below must follow publish(), which would otherwise overwrite them. The cut
    // reply announces the same archive but breaks off in the body.
    if (c.cut_in_transit) f.serve(archive_path, ScriptedReply::faulty(fakes::Fault::cut_body, 200, c.archive));
    if (c.archive_status != 200) f.serve(archive_path, ScriptedReply::text(c.archive_status, "text/plain", "no"));
    if (c.feed_signature)
      f.serve("/app-updates/latest.json",
              ScriptedReply::json(
                  200, Json{{"version", "0.9.0"},
                            {"platforms",
                             {{"linux-x86_64",
                               {{"url", f.server.base_url() + archive_path}, {"signature", *c.feed_signature}}}}}}
                           .dump()));
    // The check succeeds in every case, even with an unusable signature: it only makes the offer,
    // and the refusal has to come from the install.
    ASSERT_TRUE(f.answer("plugin:updater|check"));
    auto r = f.answer("plugin:updater|download_and_install", Json{{"version", "0.9.0"}});
    ASSERT_FALSE(r);
    // Only the beginning is compared, since some answers go on with random key ids or details of
    // the damage.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_EQ(page_kind(r.error()), c.kind);
    EXPECT_EQ(f.program_tree(), before);
    // The folder may not exist at all when the update is refused before the download starts.
    EXPECT_TRUE(!fs::exists(f.settings->download_dir) || fs::is_empty(f.settings->download_dir));
    // Lies outside the scratch folder, so the tree listing would not show it.
    EXPECT_FALSE(fs::exists("/tmp/qarn-update-escaped"));
    // A refused update is not restarted into.
    EXPECT_FALSE(f.call("plugin:process|restart").has_value());
    // A plain restart of the running program, with no path to relaunch, and nothing else asked of
    // the host before it.
    EXPECT_EQ(f.host().app_requests(), (std::vector<std::string>{"restart"}));
  }
}

// The signature arrives with the feed and names its key, so a foreign key can be recognised
// without the archive.
TEST(Updater, AnotherKeysSignatureIsRefusedBeforeAnythingIsFetched) {
  UpdaterFixture f;
  f.SetUpChecks();
  // The archive is well formed and matches its signature, which leaves the key as the only ground
  // for refusal.
  f.publish("0.9.0", tgz({tar_entry("qarn", "#!/bin/sh\n", '0', 0755)}), *f.other_key);
  ASSERT_TRUE(f.answer("plugin:updater|check"));
  EXPECT_FALSE(f.answer("plugin:updater|download_and_install"));
  EXPECT_EQ(f.requests_for("/app-updates/qarn-0.9.0.tar.gz"), 0u);
}

TEST(Updater, FeedsWithoutANewerVersionOfferNothing) {
  // "v0.8.2" equals the installed version once its prefix is ignored, and "0.8.2-rc.1" is older
  // because semantic versioning ranks a pre-release below its release.
  for (const char* version : {"0.8.2", "v0.8.2", "0.8.1", "0.8.2-rc.1", "0.1.0"}) {
    SCOPED_TRACE(version);
    UpdaterFixture f;
    f.SetUpChecks();
    f.publish(version, tgz({tar_entry("qarn", "#!/bin/sh\n", '0', 0755)}), *f.release_key);
    auto r = f.answer("plugin:updater|check");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, nullptr);
    // A check that found nothing must leave nothing to install, although the feed names a signed
    // archive.
    auto d = f.answer("plugin:updater|download_and_install");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "No update is offered: check for updates first");
    // Also shows that the refused install did not ask the feed again.
    EXPECT_EQ(f.server.requests().size(), 1u);  // the feed only
    EXPECT_TRUE(f.host().events().empty());
  }
}

// Leftovers are recognised by name alone, so the test sets names the updater makes beside close
// lookalikes and expects only the first to go.
TEST(Updater, ACheckRemovesWhatAKilledUpdateLeft) {
  UpdaterFixture f;
  f.SetUpChecks();
  // Offers the version already installed: the removal must happen even when there is no update.
  f.publish("0.8.2", tgz({tar_entry("qarn", "#!/bin/sh\n", '0', 0755)}), *f.release_key);
  const fs::path updates = f.settings->download_dir;
  // What kills during an install and a download leave.
  const std::vector<fs::path> left = {f.opt / "qarn.update-Ab12Cd", f.opt / "qarn.update-Zz99Yy",
                                      updates / "qarn-0.9.0-linux-x86_64.tar.gz.part",
                                      updates / "qarn-0.9.0-linux-x86_64.tar.gz"};
  write_file(left[0] / "resources" / "half.txt", "half");
  // What an older install left of an archive nested past the path-length
  // and descriptor limits, with a link out at its bottom.
  const fs::path outside = f.scratch.path() / "outside";
  write_file(outside / "mine.txt", "mine");
  // Makes a tree that cannot be removed by full path names or by keeping a descriptor open for
  // each level.
  ASSERT_TRUE(testing::nest_past_limits(left[1], outside));
  write_file(left[2], "part");
  write_file(left[3], "whole");
  // Names the updater never makes.
  const std::vector<fs::path> kept = {f.opt / "qarn.update-notes", f.opt / "other.update-Ab12Cd",
                                      updates / "notes.txt"};
  // Each differs from a real leftover in one respect: the first has five characters after the dash
  // where the updater's folders have six, and the second has a fitting suffix but another
  // program's name.
  fs::create_directories(kept[0]);
  fs::create_directories(kept[1]);
  write_file(kept[2], "mine");
  // The lambda confines the descriptor limit to the check, so the assertions and file reads that
  // follow run without it.
  auto r = [&] {
    testing::FewDescriptors few;
    return f.answer("plugin:updater|check");
  }();
  ASSERT_TRUE(r) << r.error().text;
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(f.root / "qarn"));
  // The link at the bottom of the deep tree must be removed as a link, without following it into
  // this folder.
  EXPECT_EQ(read_file(outside / "mine.txt"), "mine");
}

// Covers three stages at which a check can fail: reaching the server, its status code, and the
// content of the feed. The kind groups them for the page, and a 500 has none.
TEST(Updater, FeedFailuresSayWhy) {
  struct Case {
    const char* what;
    std::optional<ScriptedReply> reply;  // none: nothing listens
    std::string error;                   // a prefix of the answer
    std::string kind;                    // as the page reads it, "" for none
  };
  // The content cases get one step further each, from not being JSON to a release without its
  // signature, so each message is reached only when the earlier conditions hold.
  const Case cases[] = {
      {"not JSON", ScriptedReply::html(200, "<html>maintenance</html>"), "The update feed is not valid JSON",
       "malformed-manifest"},
      {"JSON but no object", ScriptedReply::json(200, "[1, 2]"), "The update feed is not a JSON object",
       "malformed-manifest"},
      {"no version", ScriptedReply::json(200, R"({"platforms": {}})"), "The update feed names no version",
       "malformed-manifest"},
      {"a version that is none", ScriptedReply::json(200, R"({"version": "next"})"),
       "The update feed's version: \"next\" is not a semantic version", "malformed-manifest"},
      {"no release for this platform",
       ScriptedReply::json(200,
                           R"({"version": "0.9.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})"),
       "The update feed has no release for linux-x86_64", "malformed-manifest"},
      {"a release without its signature",
       ScriptedReply::json(200, R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "u"}}})"),
       "The update feed's release for linux-x86_64 lacks its address or signature", "malformed-manifest"},
      {"missing", ScriptedReply::text(404, "text/plain", "Not Found"), "The update feed answered 404 Not Found",
       "not-found"},
      {"forbidden", ScriptedReply::text(403, "text/plain", "no"), "The update feed answered 403 Forbidden",
       "access-denied"},
      {"unauthorized", ScriptedReply::text(401, "text/plain", "no"), "The update feed answered 401 Unauthorized",
       "access-denied"},
      {"failing", ScriptedReply::text(500, "text/plain", "no"), "The update feed answered 500 Internal Server Error",
       ""},
      {"cut short", ScriptedReply::faulty(fakes::Fault::cut_body, 200, R"({"version": "0.9.0", "notes": "long"})"),
       "Network error while fetching the update feed: ", "network-down"},
      {"nobody listening", std::nullopt, "Network error while fetching the update feed: error sending request",
       "network-down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterFixture f;
    f.SetUpChecks();
    if (c.reply) {
      f.serve("/app-updates/latest.json", *c.reply);
    } else {
      // The fixture's server keeps running, so the updater is pointed at a port where nothing
      // listens. The app shares the settings object, so the change takes effect for the check
      // below.
      f.settings->endpoints = {"https://127.0.0.1:9/latest.json"};
    }
    auto r = f.answer("plugin:updater|check");
    ASSERT_FALSE(r);
    // The network cases end in details that depend on the failure, so only the beginning is
    // compared.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_EQ(page_kind(r.error()), c.kind);
    // The feed's text is never shown.
    EXPECT_EQ(r.error().text.find("maintenance"), std::string::npos);
  }
}

// Needs neither the server nor a key pair, so SetUpChecks is not called. The host name cannot
// resolve, so an updater that tried to connect would report a network error and not this message.
TEST(Updater, AFeedOverPlainHttpToAnotherHostIsRefused) {
  UpdaterFixture f;
  f.settings->endpoints = {"http://updates.example.invalid/latest.json"};
  EXPECT_EQ(f.answer("plugin:updater|check").error().text, "The update feed address must be https");
}

// Holds a download open on the server so that the other commands are certain to arrive in the
// middle of an install, without relying on timing.
TEST(Updater, ACheckWhileADownloadRunsIsIgnored) {
  UpdaterFixture f;
  f.SetUpChecks();
  f.publish("0.9.0", release_tree_archive(f.scratch.path(), "0.9.0"), *f.release_key);
  ASSERT_TRUE(f.answer("plugin:updater|check"));
  // Set after the check and before the installing thread starts, while no request is under way
  // that could be reading it.
  f.held_path = "/app-updates/qarn-0.9.0.tar.gz";
  auto reached = f.held_reached.get_future();
  // Runs on its own thread because the call returns only when the install is over, and that cannot
  // happen until this thread releases the download.
  auto install = std::async(std::launch::async, [&] { return f.answer("plugin:updater|download_and_install"); });
  // From here the install is known to be waiting inside its download.
  reached.wait();

  // A newer feed now; the running install is what a check reports, and the
  // feed is not even asked.
  f.publish("1.0.0", tgz({tar_entry("qarn", "#!/bin/sh\n", '0', 0755)}), *f.release_key);
  // Counted after publishing and before the check, so the comparison below isolates what the check
  // itself asks for.
  const auto feeds = f.requests_for("/app-updates/latest.json");
  auto during = f.answer("plugin:updater|check");
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["version"], "0.9.0");
  EXPECT_EQ(f.requests_for("/app-updates/latest.json"), feeds);
  // The second install is refused at once and neither waits for the first nor disturbs it.
  EXPECT_EQ(f.answer("plugin:updater|download_and_install").error().text, "An update is already being installed");
  {
    // Changed under the mutex so that the handler cannot test the flag, miss the notification and
    // then wait for good.
    std::lock_guard lock(f.mutex);
    f.held = false;
  }
  f.held_cv.notify_all();
  auto done = install.get();
  ASSERT_TRUE(done) << done.error().text;
  // The install finishes the version it began with, although the feed has named 1.0.0 since.
  EXPECT_EQ(read_file(f.root / "qarn"), testing::program_script("0.9.0"));
}

}  // namespace
}  // namespace qarn::update
