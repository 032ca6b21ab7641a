/*
 * Finds, downloads and installs updates in two steps: a check asks the configured feeds and stores
 * the offer, then an install fetches, verifies and unpacks the stored one. Both share one
 * UpdaterState, whose mutex is held for bookkeeping and for clearing leftovers but not while a
 * feed is fetched or an update installs. The installing field covers that time: while it is set, a
 * check answers with that offer, a second install is refused and leftovers stay. Archive bytes
 * reach install_update only after verify_minisign has accepted them.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/logging.hpp"
#include "net/http_client.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace qarn::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kProgressStep = 64 * 1024;
constexpr std::string_view kArchivePrefix = "qarn-";
constexpr std::string_view kArchiveSuffix = ".tar.gz";

// The one updater of the process: the last check's offer and the running
// install.
struct UpdaterState {
  // Guards the three fields below.
  std::mutex mutex;
  std::optional<UpdateOffer> offer;
  // Set from the moment an install is accepted until install_offer has returned, whether it
  // succeeded or not.
  std::optional<UpdateOffer> installing;
  // The new program's path, set only after a successful install.
  std::optional<fs::path> installed;
};

std::shared_ptr<UpdaterState> state_of(App& app) {
  // Placed once; a second placement by a racing caller loses and reads the winner's.
  if (auto s = app.state<UpdaterState>()) return s;
  app.manage(std::make_shared<UpdaterState>());
  return app.state<UpdaterState>();
}

FailureKind kind_of_status(std::uint16_t status) {
  if (status == 401 || status == 403) return FailureKind::AccessDenied;
  if (status == 404) return FailureKind::NotFound;
  return FailureKind::Other;
}

std::shared_ptr<HttpClient> client_for(App& app, bool download) {
  HttpClientOptions o;
  // A feed is small and must come quickly, so it gets short limits and a cap of 1 MiB. A download
  // keeps the client's defaults here, and install_offer sets its limits on the request.
  if (!download) {
    o.total_timeout = std::chrono::milliseconds(30'000);
    o.connect_timeout = std::chrono::milliseconds(15'000);
    o.max_body_bytes = 1024 * 1024;
  }
  return new_http_client(network_trust(app), o);
}

// What a caller may act on in a failed request: the network's fault, the
// server's refusal or absence by its status, else only the words.
FailureKind kind_of(const HttpError& e) {
  switch (e.kind) {
    case HttpError::Send:
    case HttpError::Tls:
    case HttpError::TimedOut:
    case HttpError::Redirect:
    case HttpError::Decode:
      return FailureKind::NetworkDown;
    case HttpError::Status:
      return kind_of_status(e.status);
    case HttpError::Builder:
    case HttpError::Download:
      break;
  }
  return FailureKind::Other;
}

// An empty string is a success and means no update: a 204 answer gives it, and check_for_update
// does not parse it.
Result<std::string> fetch_feed(const HttpClient& client, const std::string& url) {
  auto origin = url_origin(url);
  if (!origin) return fail(fmt::format("The update feed address is invalid"));
  // Feeds travel over https; plain http only to this machine (tests).
  if (origin->scheme != "https" && !(origin->scheme == "http" && is_loopback_host(origin->host)))
    return fail("The update feed address must be https");
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto res = http_send(client, req);
  // Nothing of a feed request got through (only downloads answer a status as a failure).
  if (!res)
    return fail(FailureKind::NetworkDown,
                wrapped_text("Network error while fetching the update feed", res.error().text));
  // The body may break off after the status has arrived, so this is checked before the status is
  // trusted to describe a whole answer.
  if (res->body_error)
    return fail(FailureKind::NetworkDown,
                wrapped_text("Network error while fetching the update feed", res->body_error->text));
  if (res->status == 204) return std::string();
  if (res->status != 200)
    return fail(kind_of_status(res->status), fmt::format("The update feed answered {}", http_status_text(res->status)));
  return std::move(res->body);
}

Result<std::string> read_file(const fs::path& path, std::uint64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("update download", "cannot read " + path.string());
  std::string data;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Compared with the cap before the buffer is sized, so an oversized file takes up no memory.
  if (ec || size > cap) return fail("update download", "the archive is larger than allowed");
  data.resize(size);
  if (!in.read(data.data(), static_cast<std::streamsize>(size)))
    return fail("update download", "cannot read " + path.string());
  return data;
}

Status make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("update download", fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  struct stat st {};
  // lstat does not follow a link, so a link standing at this path is refused even when it leads to
  // a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("update download", dir.string() + " is not a folder of ours");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("update download", "cannot close " + dir.string() + " to others");
  return {};
}

void emit_progress(App& app, Json payload) { (void)emit_event(app, kDownloadEvent, payload); }

// The archive of one offer; its download's part file lies beside it.
fs::path archive_file(const UpdaterSettings& settings, const UpdateOffer& offer) {
  // Version 0.9.1 gives "qarn-0.9.1-linux-x86_64.tar.gz". remove_leftovers_locked finds archives
  // by the same prefix and suffix, so the name and that test must change together.
  return settings.download_dir /
         fmt::format("{}{}-{}{}", kArchivePrefix, offer.version, kUpdatePlatform, kArchiveSuffix);
}

// The caller holds the state's mutex and has seen that nothing is installing; a running install's
// archive and staging folder would match the names removed here.
void remove_leftovers_locked(const UpdaterSettings& settings) {
  if (!settings.install_root.empty()) remove_staging_leftovers(settings.install_root);
  if (settings.download_dir.empty()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(settings.download_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Needs the prefix and one of the two endings: "qarn-0.9.1-linux-x86_64.tar.gz.part" goes,
    // "notes.txt" stays.
    if (!name.starts_with(kArchivePrefix) ||
        !(name.ends_with(kArchiveSuffix) || name.ends_with(std::string(kArchiveSuffix) + ".part")))
      continue;
    std::error_code type_ec;
    // The status is that of the entry itself, so links and folders with a matching name stay.
    if (fs::is_regular_file(fs::symlink_status(entry.path(), type_ec))) fs::remove(entry.path(), type_ec);
  }
}

// Downloads, verifies and installs one offer; the installed program's path.
Result<fs::path> install_offer(App& app, const UpdaterSettings& settings, const UpdateOffer& offer) {
  // Everything about the signature that can be checked without the archive
  // is checked before anything is fetched.
  auto key = parse_minisign_key(settings.public_key);
  if (!key) return fail("The built-in update signature key is unusable", key.error());
  auto sig = QARN_TRY(parse_minisign_signature(offer.signature));
  if (sig.key_id != key->key_id)
    return fail(FailureKind::BadSignature,
                fmt::format("update signature was made by another key (key id {}, expected {})",
                            key_id_text(sig.key_id), key_id_text(key->key_id)));
  if (settings.install_root.empty() || settings.program.empty())
    return fail("update install", "the program's folder is unknown");

  QARN_TRY_STATUS(make_private_folder(settings.download_dir));
  const fs::path file = archive_file(settings, offer);
  // Removes the archive on every way out from here, success included: by then its content has been
  // read into memory and the file is no longer needed.
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_file{file};

  DownloadRequest req;
  req.url = offer.url;
  req.destination = file;
  req.connect_timeout = std::chrono::milliseconds(30'000);
  req.stall_timeout = std::chrono::milliseconds(60'000);
  req.total_timeout = std::chrono::milliseconds(30 * 60'000);
  req.max_bytes = kMaxUpdateBytes;
  bool started = false;
  std::uint64_t reported = 0;
  // Sends "Started" once, with a null length when the total is unknown. It is called from each
  // progress report and once more after the download.
  auto start = [&](std::optional<std::uint64_t> total) {
    if (started) return;
    started = true;
    emit_progress(app, Json{{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json(nullptr)}}}});
  };
  req.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    start(total);
    // Chunks of at least 64 KiB (and the last one), so a large download does
    // not flood every window with events.
    if (received > reported && (received - reported >= kProgressStep || (total && received >= *total))) {
      // Lengths are differences since the last event, not totals. With a larger total, 40 KiB
      // received sends nothing, 70 KiB sends 70 KiB, and the next event comes at 134 KiB or later.
      emit_progress(app, Json{{"event", "Progress"}, {"data", {{"chunkLength", received - reported}}}});
      reported = received;
    }
    return true;
  };
  auto got = http_download(*client_for(app, true), req);
  if (!got) {
    const HttpError& e = got.error();
    const FailureKind kind = kind_of(e);
    if (kind == FailureKind::NetworkDown)
      return fail(kind, wrapped_text("Network error while downloading the update", e.text));
    return fail(kind, wrapped_text("The update download failed", e.text));
  }
  // Does nothing if a progress report has already sent "Started"; otherwise the page still gets it
  // before "Finished".
  start(got->bytes);
  // The rest not yet reported, so that the chunk lengths add up to the whole download.
  if (got->bytes > reported)
    emit_progress(app, Json{{"event", "Progress"}, {"data", {{"chunkLength", got->bytes - reported}}}});
  // Only the download is finished here: verifying or installing may still fail, which the caller
  // learns from the result.
  emit_progress(app, Json{{"event", "Finished"}});

  // The archive is verified and unpacked from this one copy in memory, so a later change to the
  // file cannot come between the two.
  const std::string archive = QARN_TRY(read_file(file, kMaxUpdateBytes));
  QARN_TRY_STATUS(verify_minisign(*key, sig, archive));
  return install_update(settings.install_root, settings.program, archive);
}

}  // namespace

void remove_update_leftovers(App& app, const UpdaterSettings& settings) {
  auto state = state_of(app);
  // Held throughout, so that no install starts while its files go.
  std::lock_guard lock(state->mutex);
  if (!state->installing) remove_leftovers_locked(settings);
}

// The link names the place where the running file lies now. After install_update has swapped the
// trees, that is inside the old tree under its new name and no longer the install root.
std::optional<std::pair<fs::path, std::string>> running_program() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  return std::make_pair(exe.parent_path(), exe.filename().string());
}

// Asks the feeds in order; the first one that can be fetched decides the answer. The page gets the
// offer, or null when there is none.
Answer check_for_update(App& app, const UpdaterSettings& settings) {
  auto state = state_of(app);
  {
    // A check while an update installs leaves that install alone.
    std::lock_guard lock(state->mutex);
    if (state->installing) return offer_json(*state->installing);
    remove_leftovers_locked(settings);
  }
  if (settings.endpoints.empty()) return fail("No update feed is configured");
  auto client = client_for(app, false);
  Failure last_error;
  for (const auto& url : settings.endpoints) {
    auto body = fetch_feed(*client, url);
    if (!body) {
      // Only the last address's failure is reported when none could be fetched.
      last_error = body.error();
      continue;
    }
    std::optional<UpdateOffer> offer;
    // A feed that arrives but cannot be read ends the check with its failure; the next address is
    // tried only when fetching fails.
    if (!body->empty()) offer = QARN_TRY(read_feed(*body, settings.current_version));
    std::lock_guard lock(state->mutex);
    // Looked at again because the lock was free during the fetch and an install may have begun;
    // its offer is answered and the stored one left alone.
    if (state->installing) return offer_json(*state->installing);
    // Also clears an earlier offer when this feed has none.
    state->offer = offer;
    return offer ? offer_json(*offer) : Json(nullptr);
  }
  return fail(last_error);
}

Answer download_and_install(App& app, const UpdaterSettings& settings, const Json& args) {
  auto state = state_of(app);
  UpdateOffer offer;
  {
    std::lock_guard lock(state->mutex);
    if (state->installing) return fail("An update is already being installed");
    if (!state->offer) return fail("No update is offered: check for updates first");
    // The page may name the version it showed. If it showed 0.9.1 and a later check stored 0.9.2,
    // the install is refused; without the member the stored offer is taken.
    if (auto v = args.find("version");
        v != args.end() && !(v->is_string() && v->get<std::string>() == state->offer->version))
      return fail("The offered update has changed: check for updates again");
    // Compared again with the settings of this call, as the offer was stored by an earlier one.
    auto next = parse_version(state->offer->version);
    auto current = parse_version(settings.current_version);
    if (!next || !current || compare_versions(*next, *current) <= 0)
      return fail("No update is offered: check for updates first");
    offer = *state->offer;
    // Set under the same lock as the test above, so two callers cannot both get past it. The local
    // copy lets the install run without the lock.
    state->installing = offer;
  }
  auto result = install_offer(app, settings, offer);
  std::lock_guard lock(state->mutex);
  // Cleared on failure too, or later installs would be refused. The offer itself stays after a
  // failure, so the page can try again without a new check.
  state->installing.reset();
  if (!result) {
    log_record(LogLevel::Warn, "updater", fmt::format("update to {} refused: {}", offer.version, result.error().text));
    return fail(result.error());
  }
  state->offer.reset();
  state->installed = *result;
  log_record(LogLevel::Info, "updater", fmt::format("update to {} installed", offer.version));
  return Json(nullptr);
}

std::optional<fs::path> installed_program(App& app) {
  // Reads the state without creating it: if no check or install has placed one, nothing was
  // installed.
  auto state = app.state<UpdaterState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->installed;
}

}  // namespace qarn::update
