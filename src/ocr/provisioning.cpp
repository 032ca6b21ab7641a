#include "ocr/provisioning.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "archive/tgz_reader.hpp"
#include "archive/zip_reader.hpp"
#include "core/app.hpp"
#include "net/http_client.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/private_dir.hpp"
#include "util/regular_file.hpp"

namespace qarn::ocr {

namespace fs = std::filesystem;

const RuntimePlatform kOrtWindowsX64{
    .archive_name = "onnxruntime-win-x64-1.27.0.zip",
    .kind = ArchiveKind::zip,
    .entry_suffix = "lib/onnxruntime.dll",
    .library_file = "onnxruntime.dll",
    // FIXME: the published digests of the Windows release; without the
    // library's, a downloaded library is refused.
    .archive_sha256 = "",
    .library_sha256 = "",
};

const RuntimePlatform kOrtLinuxX64{
    .archive_name = "onnxruntime-linux-x64-1.27.0.tgz",
    .kind = ArchiveKind::tgz,
    .entry_suffix = "lib/libonnxruntime.so.1.27.0",
    .library_file = "libonnxruntime.so.1.27.0",
    // FIXME: the published digest of the release archive. The library's is
    // that of the 1.27.0 build the set-up installs, which is what gets loaded.
    .archive_sha256 = "",
    .library_sha256 = "d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221",
};

const RuntimePlatform& ort_platform() {
#if defined(_WIN32)
  return kOrtWindowsX64;
#else
  return kOrtLinuxX64;
#endif
}

// ---- Digests -------------------------------------------------------------

namespace {

// A FIFO put in place of a recognition file must not hold the build (and
// every recognition waiting for it) in the open.
Result<UniqueFd> open_for_reading(const fs::path& file) {
  auto fd = open_regular_file(file, O_RDONLY);
  if (!fd) return fail(fd.error().text);
  return std::move(*fd);
}

Result<std::string> read_file(const fs::path& file, std::uint64_t max_bytes) {
  const UniqueFd fd = QARN_TRY(open_for_reading(file));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("file is larger than allowed");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(d, sizeof d);
}

Result<std::string> sha256_file(const fs::path& file) {
  auto opened = open_for_reading(file);
  if (!opened) return fail("sha256", opened.error());
  const UniqueFd fd = std::move(*opened);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("sha256", errno_text());
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  return hex_lower(d, sizeof d);
}

// ---- Folders -------------------------------------------------------------

Result<fs::path> ocr_download_dir(const App& app) {
  if (auto data = app.app_data_dir()) return *data / kDownloadFolderName;
  // Never the shared temporary folder itself: another user could plant a
  // library there for us to load.
  auto tmp = private_temp_dir();
  if (!tmp) return fail("ocr download folder", tmp.error());
  return *tmp / kDownloadFolderName;
}

Result<fs::path> ocr_resource_dir(const App& app) { return app.resolve_resource(kResourceFolderName); }

// ---- The run-time library ------------------------------------------------

std::string ort_archive_url(const OrtDownloadSettings& settings) {
  return fmt::format("{}/microsoft/onnxruntime/releases/download/v{}/{}", settings.host, kOrtVersion,
                     settings.platform->archive_name);
}

namespace {

Result<std::string> extract_from_zip(std::string_view bytes, const RuntimePlatform& p) {
  auto archive = zip::open_archive(bytes);
  if (!archive) return fail("zip open", archive.error());
  for (std::size_t i = 0; i < archive->entries.size(); ++i) {
    auto opened = zip::open_entry(*archive, i);
    if (!opened) return fail("zip entry", opened.error());
    if (!ends_with(opened->entry->name, p.entry_suffix)) continue;
    auto content = zip::read_entry(*opened);
    if (!content) return fail("zip extract", content.error());
    return content;
  }
  return fail(fmt::format("{} not found in zip", p.library_file));
}

Result<std::string> extract_from_tgz(std::string_view bytes, const RuntimePlatform& p) {
  auto reader = tgz::Reader::open(bytes);
  if (!reader) return fail("tgz open", reader.error());
  while (true) {
    auto entry = reader->next();
    if (!entry) return fail("tgz entry", entry.error());
    if (!*entry) break;
    // The release also carries links named like the library; only the file
    // itself holds its bytes.
    if (!(*entry)->regular_file || !ends_with((*entry)->name, p.entry_suffix)) continue;
    auto content = reader->read();
    if (!content) return fail("tgz extract", content.error());
    return content;
  }
  return fail(fmt::format("{} not found in tgz", p.library_file));
}

// The temporary file of an installed library: "<target stem>.part".
fs::path library_part_file(fs::path target) { return target.replace_extension("part"); }

fs::path with_part_suffix(fs::path p) { return p += ".part"; }

// Removes the staged archive on every way out.
struct StagedFile {
  fs::path path;
  ~StagedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

Result<std::string> extract_runtime_library(std::string_view archive, const RuntimePlatform& platform) {
  return platform.kind == ArchiveKind::zip ? extract_from_zip(archive, platform) : extract_from_tgz(archive, platform);
}

Result<std::string> extract_runtime_dll(std::string_view zip_bytes) {
  return extract_runtime_library(zip_bytes, kOrtWindowsX64);
}

Status download_onnx_runtime(const fs::path& target, const NetworkTrust& trust, const OrtDownloadSettings& settings) {
  const RuntimePlatform& p = *settings.platform;
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // 0700 like every folder of our data; the second call only says why not.
    (void)make_private_dirs(folder);
    fs::create_directories(folder, ec);
    if (ec) return fail("mkdir", ec.message());
  }
  const std::string library_sha = settings.library_sha256.value_or(std::string(p.library_sha256));
  const std::string archive_sha = settings.archive_sha256.value_or(std::string(p.archive_sha256));
  // Refused before any byte is fetched: a library we cannot check is never
  // installed.
  if (library_sha.empty()) return fail("ort library digest", "no known SHA-256 digest for this platform");

  HttpClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  options.max_redirects = settings.max_redirects;
  auto client = new_http_client(trust, options);
  if (!client) return fail("client", "the HTTP client could not be created");

  // The archive is staged in a .part file beside the target, then held in
  // memory while the library is taken out, and removed afterwards.
  StagedFile staged{folder / p.archive_name};
  DownloadRequest request;
  request.url = ort_archive_url(settings);
  request.destination = staged.path;
  request.connect_timeout = settings.connect_timeout;
  request.total_timeout = settings.total_timeout;
  request.stall_timeout = settings.total_timeout;
  request.max_redirects = settings.max_redirects;
  request.max_bytes = settings.max_archive_bytes;
  auto got = http_download(*client, request);
  if (!got) {
    const HttpError& e = got.error();
    if (e.kind == HttpError::Status) return fail("ort archive HTTP " + http_status_text(e.status));
    if (e.kind == HttpError::Decode) return fail("ort stream", e.text);
    return fail("ort archive download", e.text);
  }
  if (!archive_sha.empty() && got->sha256 != archive_sha)
    return fail("ort archive digest",
                fmt::format("SHA-256 {} does not match the expected {}", got->sha256, archive_sha));

  auto archive = read_file(staged.path, settings.max_archive_bytes);
  if (!archive) return fail("ort archive download", archive.error());
  auto library = extract_runtime_library(*archive, p);
  archive->clear();
  archive->shrink_to_fit();
  if (!library) return std::unexpected(library.error());
  const std::string lib_sha = sha256_hex(*library);
  if (lib_sha != library_sha)
    return fail("ort library digest", fmt::format("SHA-256 {} does not match the expected {}", lib_sha, library_sha));

  const fs::path part = library_part_file(target);
  // A complete part file that could not be renamed stays; the next attempt
  // truncates it.
  auto file = AtomicFile::create(target, {.mode = 0600, .temp_path = part, .remove_on_failure = false});
  if (!file) return fail("lib write", file.error());
  if (auto w = file->write(*library); !w) return fail("lib write", w.error());
  if (auto f = file->finish(); !f) return fail("lib write", f.error());
  if (auto r = file->replace(); !r) return fail("lib rename", r.error());
  return {};
}

Status provision_onnx_runtime(const fs::path& target, const NetworkTrust& trust, const OrtDownloadSettings& settings) {
  const std::string want = settings.library_sha256.value_or(std::string(settings.platform->library_sha256));
  std::error_code ec;
  if (!want.empty() && fs::is_regular_file(target, ec)) {
    auto have = sha256_file(target);
    if (have && *have == want) return {};
  }
  return download_onnx_runtime(target, trust, settings);
}

void remove_partial_downloads(const fs::path& folder) {
  std::vector<fs::path> leftovers;
  for (const RuntimePlatform* p : {&kOrtWindowsX64, &kOrtLinuxX64}) {
    leftovers.push_back(folder / p->archive_name);
    leftovers.push_back(with_part_suffix(folder / p->archive_name));
    leftovers.push_back(library_part_file(folder / p->library_file));
  }
  for (const ModelBundle* b : {&kBundlePpocrV6Small, &kBundlePpocrV4Mobile})
    for (const ModelFile& f : b->files) leftovers.push_back(with_part_suffix(folder / f.file_name));
  for (const auto& file : leftovers) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::remove(file, ec);
  }
}

// ---- Model bundles -------------------------------------------------------

const ModelBundle kBundlePpocrV6Small{
    .name = "ppocrv6-small",
    // FIXME: the digests published with these files on the model hub, and
    // the hub's address (BundleFetchSettings::base_url); until both are
    // filled in, a download of this bundle fails closed.
    .files = {{
        {"PP-OCRv6_det_small.onnx", "PP-OCRv6 small detection model", ""},
        {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", "PP-OCRv4 text direction classifier", ""},
        {"PP-OCRv6_rec_small.onnx", "PP-OCRv6 small recognition model", ""},
        {"ppocrv6_dict.txt", "PP-OCRv6 recognition dictionary", ""},
    }},
};

const ModelBundle kBundlePpocrV4Mobile{
    .name = "ppocrv4-mobile",
    .files = {{
        {"ch_PP-OCRv4_det_infer.onnx", "PP-OCRv4 detection model",
         "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"},
        {"ch_ppocr_mobile_v2.0_cls_infer.onnx", "PP-OCR mobile v2.0 text direction classifier",
         "491843a3c65de46295864c6815e41127eaa812c4dac1e19c6850ec49da9d3640"},
        {"ch_PP-OCRv4_rec_infer.onnx", "PP-OCRv4 recognition model",
         "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"},
        {"ppocr_keys_v1.txt", "PP-OCR recognition dictionary",
         "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7"},
    }},
};

const ModelBundle* bundle_in_folder(const fs::path& folder) {
  for (const ModelBundle* b : {&kBundlePpocrV6Small, &kBundlePpocrV4Mobile}) {
    std::error_code ec;
    // Whatever stands under the model's name is this bundle's: when it is
    // not a usable file, loading it says so of that file, rather than a
    // download of another bundle failing.
    if (fs::exists(fs::symlink_status(folder / b->recognition().file_name, ec))) return b;
  }
  return nullptr;
}

std::expected<void, BundleError> fetch_model_bundle(const fs::path& folder, const ModelBundle& bundle,
                                                    const NetworkTrust& trust, const BundleFetchSettings& settings) {
  std::error_code ec;
  (void)make_private_dirs(folder);
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(BundleError{fmt::format("failed to create model cache {}", folder.string()), ec.message()});

  std::shared_ptr<HttpClient> client;
  for (const ModelFile& f : bundle.files) {
    auto failed = [&](std::string cause) {
      return std::unexpected(BundleError{fmt::format("failed to prepare {}", f.description), std::move(cause)});
    };
    if (f.sha256.empty()) return failed("no known SHA-256 digest");
    const fs::path file = folder / f.file_name;
    if (fs::exists(file, ec)) {
      auto have = sha256_file(file);
      if (!have) return failed(have.error().text);
      if (*have == f.sha256) continue;
      // A wrong file is fetched again; the download replaces it only once
      // the new bytes have been checked.
    }
    if (settings.base_url.empty()) return failed("no download address is configured");
    if (!client) {
      client = new_http_client(trust);
      if (!client) return failed("the HTTP client could not be created");
    }
    DownloadRequest request;
    request.url = fmt::format("{}/{}", settings.base_url, f.file_name);
    request.destination = file;
    request.expected_sha256 = std::string(f.sha256);
    request.connect_timeout = settings.timeout;
    request.total_timeout = settings.timeout;
    request.stall_timeout = settings.timeout;
    request.max_redirects = settings.max_redirects;
    request.max_bytes = settings.max_file_bytes;
    auto got = http_download(*client, request);
    if (!got) return failed(got.error().text);
  }
  return {};
}

}  // namespace qarn::ocr
