#include "ocr/engine/engine.hpp"

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/engine/detection.hpp"
#include "ocr/engine/line_crops.hpp"
#include "ocr/engine/line_split.hpp"
#include "ocr/engine/onnx_model.hpp"
#include "ocr/engine/tensor_pool.hpp"
#include "util/named_thread.hpp"
#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// Truncated, rounded to the nearest multiple of 32 (halves upward), at least 32.
int round32(double side) {
  const std::int64_t t = saturate<std::int64_t>(side);
  const std::int64_t r = (t + 16) / 32 * 32;
  return static_cast<int>(std::clamp<std::int64_t>(r, 32, 1 << 20));
}

// Far above a dictionary's size (6,623 entries in some 26 KB).
constexpr std::size_t kDictionaryMaxBytes = 4u << 20;

Result<std::vector<std::string>> read_dictionary(const std::filesystem::path& path) {
  // A device in its place (a link to /dev/zero) would be read without end.
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    return fail(fmt::format("{}: not a regular file", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: cannot be read", path.string()));
  std::string all(kDictionaryMaxBytes + 1, '\0');
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  all.resize(static_cast<std::size_t>(in.gcount()));
  if (all.size() > kDictionaryMaxBytes)
    return fail(fmt::format("{}: larger than a dictionary can be ({} bytes at most)", path.string(), kDictionaryMaxBytes));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    std::string entry = all.substr(start, nl - start);
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    // A final line end leaves no entry behind it.
    if (!(nl == all.size() && entry.empty())) out.push_back(std::move(entry));
    start = nl + 1;
  }
  if (out.empty()) return fail(fmt::format("{}: the dictionary is empty", path.string()));
  return out;
}

constexpr float kSeamTolerance = 0.4f;

// The text height at which a small image is read (on the bench's snipes of
// 10 to 32 pt: 24 px misread half as much again, 40 and 48 px no better
// and slower).
constexpr double kSnipeTextHeight = 32.0;
// Detection's input area per run for an input larger than kWholePixels (a
// page of 1280 x 720 is still detected whole), and the rows of context a
// band takes from either neighbour (a multiple of the model's stride, 32).
constexpr std::size_t kWholePixels = 1312 * 736;
constexpr std::size_t kBandPixels = 1920 * 288;
constexpr int kBandContext = 32;
// A small image whose pixels all lie this close to its backdrop is blank.
constexpr int kBlankDeviation = 8;

// Lines an image must hold, and the share of them the classifier may turn
// at most, for the image to count as upright.
constexpr std::size_t kUprightQuorum = 8;
constexpr double kUprightTurnedShare = 0.25;
// Lines of a recognition batch given to the model in one run.
constexpr std::size_t kLinesPerRun = 1;
// Long lines an image must hold to count as a page of them, and how far
// another line's height may be from theirs to be read as they are.
constexpr std::size_t kPageLongLines = 3;
constexpr double kPageHeightSpread = 1.25;
// A reading that scores this well is taken without reading the line the
// other way round.
constexpr float kSureScore = 0.9f;

bool plainly_upright(const std::vector<bool>& turned) {
  const auto n = static_cast<double>(std::count(turned.begin(), turned.end(), true));
  return turned.size() >= kUprightQuorum && n <= kUprightTurnedShare * static_cast<double>(turned.size());
}

std::vector<std::size_t> by_aspect(const std::vector<cv::Mat>& crops) {
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_less(aspect(crops[a]), aspect(crops[b])); });
  return order;
}

// One model's load on a thread of its own, or on the caller's when none can
// start; joined however the caller leaves, and what it threw is thrown
// again to whoever takes its result.
class LoadBeside {
 public:
  explicit LoadBeside(std::function<Status()> load) : load_(std::move(load)) {
    try {
      thread_ = named_thread("ocr-model-load", [this] { run(); });
    } catch (const std::system_error&) {
      run();
    }
  }
  ~LoadBeside() {
    if (thread_.joinable()) thread_.join();
  }
  LoadBeside(const LoadBeside&) = delete;
  LoadBeside& operator=(const LoadBeside&) = delete;
  Status get() {
    if (thread_.joinable()) thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    return status_;
  }

 private:
  void run() {
    try {
      status_ = load_();
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  std::function<Status()> load_;
  Status status_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

}  // namespace

struct Pipeline::Impl {
  const OrtApi* api = nullptr;
  EngineConfig cfg;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* mem = nullptr;
  // The sessions' tensors, registered with the environment.
  std::unique_ptr<TensorPool> pool;
  std::unique_ptr<MatPool> pictures;  // the large pictures of a run, from the pool
  bool pool_registered = false;
  Model det, cls, rec;
  // Decoded entries: index 0 is the CTC blank.
  std::vector<std::string> classes;
  Lut det_lut{}, line_lut{};
  // The models' inputs, reused from batch to batch within a run.
  std::vector<float> cls_input, rec_input;
  cv::Mat det_input;  // one row of floats

  ~Impl() {
    // Sessions before the environment.
    if (det.session) api->ReleaseSession(std::exchange(det.session, nullptr));
    if (cls.session) api->ReleaseSession(std::exchange(cls.session, nullptr));
    if (rec.session) api->ReleaseSession(std::exchange(rec.session, nullptr));
    if (pool_registered) {
      if (OrtStatus* st = api->UnregisterAllocator(env, mem)) api->ReleaseStatus(st);
    }
    if (env) api->ReleaseEnv(env);
    det_input.release();
    pool.reset();
    if (mem) api->ReleaseMemoryInfo(mem);
  }

  // max_ratio > 0 bounds the scaling up to the side limit.
  Result<std::vector<Quad>> detect(const cv::Mat& img, EngineTimings& t, double max_ratio);
  Result<std::vector<bool>> classify(std::vector<cv::Mat>& crops, EngineTimings& t);
  // What the pool and the heap hold that no tensor or line needs goes
  // back to the system: a resident engine kept the largest run's memory
  // until it was unloaded ten minutes later (a 1080p screen's 130 MB, a
  // snipe's 400 MB when snipes went to detection at 2,900 x 736). The next
  // run's memory is faulted in anew, cheaply for the pool's huge pages, so
  // the caller gives back once runs pause, not after each (OcrEngine).
  void give_back() {
    pool->release_spare();
    std::vector<float>().swap(cls_input);
    std::vector<float>().swap(rec_input);
    det_input.release();
    ::malloc_trim(0);
  }
  // Each crop's text and score; a long crop is read in pieces, all pieces
  // and whole crops in the same batches, and its pieces joined.
  Result<std::vector<std::pair<std::string, float>>> read_lines(const std::vector<cv::Mat>& crops, EngineTimings& t);
  // Per crop its characters, placed in the crop's own columns.
  Result<std::vector<std::vector<ReadChar>>> recognize(const std::vector<cv::Mat>& crops, EngineTimings& t);

  // A run's stages (Pipeline::run).
  // The picture detection reads, and what takes its points back to the
  // image given.
  struct Prepared {
    cv::Mat img;
    double sx = 1, sy = 1;
    // Read at the scale of its own text, in a frame of its backdrop.
    bool small = false;
    int frame = 0;
    double frame_x = 0, frame_y = 0;  // the frame in pixels of the image given
    cv::Scalar fill{0, 0, 0};
    int pad = 0;  // rows above and below
  };
  // Nothing for a small image without text.
  std::optional<Prepared> prepare(const PixelView& image, EngineTimings& t);
  // Each detected box's line, cut and framed for reading, beside its box.
  struct LineCrops {
    std::vector<cv::Mat> crops;
    std::vector<Quad> kept;
  };
  LineCrops crop_lines(const Prepared& p, const std::vector<Quad>& boxes, const PixelView& image, EngineTimings& t);
  // Each crop's text and score, read the way round the classifier and the
  // scores agree on (crops are turned in place).
  Result<std::vector<std::pair<std::string, float>>> read_upright(std::vector<cv::Mat>& crops, EngineTimings& t);
  // The readings that score enough, in the coordinates of the image given.
  void place_lines(const Prepared& p, const std::vector<Quad>& kept, std::vector<std::pair<std::string, float>> texts,
                   const PixelView& image, EngineRun& result);
};

Result<std::vector<Quad>> Pipeline::Impl::detect(const cv::Mat& img, EngineTimings& t, double max_ratio) {
  auto t0 = SteadyClock::now();
  const int h = img.rows, w = img.cols;
  const int s = std::min(h, w);
  double ratio = s < cfg.det_side_limit ? static_cast<double>(cfg.det_side_limit) / s : 1.0;
  if (max_ratio > 0) ratio = std::min(ratio, max_ratio);
  const int rh = round32(h * ratio), rw = round32(w * ratio);
  cv::Mat resized;
  resized.allocator = pictures.get();
  if (rh == h && rw == w) resized = img;
  else cv::resize(img, resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
  t.prep_ms += ms_since(t0);
  // A large input goes through the model in bands of rows, each with
  // kBandContext rows of its neighbours on either side, and the bands'
  // maps make up the image's: a 1080p screen took the process to some
  // 500 MB read whole, to 215 MB in bands. The boxes come from the
  // whole map, so a line across a band's edge is found whole. (The model
  // pools each band's features as a whole, so a band's map is not quite
  // that part of the whole image's: the bench's 1080p screens read 0.07 %
  // instead of 0.11 %, but its pages of 1280 x 720 0.21 % instead of
  // 0.12 %, which is why those are still detected whole.)
  cv::Mat prob;
  prob.allocator = pictures.get();
  prob.create(rh, rw, CV_32FC1);
  const int per_band = std::max(32, static_cast<int>(kBandPixels / rw) / 32 * 32);
  int core = rh;
  if (static_cast<std::size_t>(rh) * static_cast<std::size_t>(rw) > kWholePixels && rh > per_band) {
    const int bands = (rh - 2 * kBandContext + (per_band - 2 * kBandContext) - 1) / (per_band - 2 * kBandContext);
    core = ((rh + bands - 1) / bands + 31) / 32 * 32;
  }
  for (int y0 = 0; y0 < rh; y0 += core) {
    t0 = SteadyClock::now();
    const int y1 = std::min(rh, y0 + core);
    // Every band of one image as tall as the others, so that the run time
    // reuses one band's memory for the next instead of adding to it.
    const int span = std::min(rh, core + 2 * kBandContext);
    const int in0 = std::clamp(y0 - kBandContext, 0, rh - span), in1 = in0 + span;
    const int rows = in1 - in0;
    const std::size_t plane = static_cast<std::size_t>(rw) * static_cast<std::size_t>(rows);
    // Every value is written below.
    det_input.allocator = pictures.get();
    det_input.create(1, static_cast<int>(plane * 3), CV_32FC1);
    to_planar(resized.rowRange(in0, in1), det_lut, det_input.ptr<float>(), plane, static_cast<std::size_t>(rw));
    t.prep_ms += ms_since(t0);
    t0 = SteadyClock::now();
    auto out = det.run(mem, det_input.ptr<float>(), det_input.total(), {1, 3, rows, rw});
    t.det_model_ms += ms_since(t0);
    if (!out) return fail("detection", out.error());
    t0 = SteadyClock::now();
    const auto& shape = out->shape;
    if (shape.size() != 4 || shape[2] != rows || shape[3] != rw)
      return fail("detection", "the model's output is not a probability map of its input");
    const cv::Mat band(rows, rw, CV_32FC1, const_cast<float*>(out->data));
    band.rowRange(y0 - in0, y1 - in0).copyTo(prob.rowRange(y0, y1));
    t.det_post_ms += ms_since(t0);
  }
  t0 = SteadyClock::now();
  const BoxRules rules{cfg.det_threshold, cfg.det_box_threshold, cfg.det_unclip_ratio, cfg.det_min_size,
                       cfg.det_max_candidates};
  auto boxes = boxes_from_map(prob, rules, static_cast<float>(w) / static_cast<float>(rw),
                              static_cast<float>(h) / static_cast<float>(rh), w, h);
  t.det_post_ms += ms_since(t0);
  return boxes;
}

Result<std::vector<bool>> Pipeline::Impl::classify(std::vector<cv::Mat>& crops, EngineTimings& t) {
  std::vector<bool> turned(crops.size(), false);
  const int H = cfg.cls_height, W = cfg.cls_width;
  const auto order = by_aspect(crops);
  const std::size_t per = static_cast<std::size_t>(H) * W * 3;
  for (std::size_t b = 0; b < order.size(); b += static_cast<std::size_t>(cfg.cls_batch)) {
    auto t0 = SteadyClock::now();
    const std::size_t n = std::min(order.size() - b, static_cast<std::size_t>(cfg.cls_batch));
    cls_input.assign(per * n, 0.0f);
    cv::Mat resized;
    for (std::size_t k = 0; k < n; ++k) {
      const cv::Mat& c = crops[order[b + k]];
      const int rw = std::clamp(saturate<int>(std::ceil(H * aspect(c))), 1, W);
      cv::resize(c, resized, cv::Size(rw, H), 0, 0, cv::INTER_LINEAR);
      to_planar(resized, line_lut, cls_input.data() + per * k, static_cast<std::size_t>(H) * W,
                static_cast<std::size_t>(W));
    }
    t.cls_own_ms += ms_since(t0);
    t0 = SteadyClock::now();
    auto out = cls.run(mem, cls_input.data(), cls_input.size(), {static_cast<std::int64_t>(n), 3, H, W});
    t.cls_model_ms += ms_since(t0);
    if (!out) return fail("classification", out.error());
    t0 = SteadyClock::now();
    if (out->shape.size() != 2 || out->shape[0] != static_cast<std::int64_t>(n) || out->shape[1] < 2)
      return fail("classification", "the model's output is not one score per label");
    const std::size_t labels = static_cast<std::size_t>(out->shape[1]);
    for (std::size_t k = 0; k < n; ++k) {
      const float* p = out->data + k * labels;
      // Label 1 is "180".
      if (p[1] > p[0] && p[1] > cfg.cls_threshold) {
        cv::rotate(crops[order[b + k]], crops[order[b + k]], cv::ROTATE_180);
        turned[order[b + k]] = true;
      }
    }
    t.cls_own_ms += ms_since(t0);
  }
  return turned;
}

Result<std::vector<std::vector<ReadChar>>> Pipeline::Impl::recognize(const std::vector<cv::Mat>& crops,
                                                                     EngineTimings& t) {
  std::vector<std::vector<ReadChar>> results(crops.size());
  const int H = cfg.rec_height;
  const auto order = by_aspect(crops);
  const std::int64_t fixed_w = rec.input_shape[3];
  for (std::size_t b = 0; b < order.size(); b += static_cast<std::size_t>(cfg.rec_batch)) {
    auto t0 = SteadyClock::now();
    const std::size_t n = std::min(order.size() - b, static_cast<std::size_t>(cfg.rec_batch));
    // The batch is as wide as its widest line (sorted, so its last), never
    // narrower than the configured shape.
    float max_ratio = static_cast<float>(cfg.rec_width) / static_cast<float>(H);
    for (std::size_t k = 0; k < n; ++k) max_ratio = std::fmax(max_ratio, aspect(crops[order[b + k]]));
    int W = fixed_w > 0 ? static_cast<int>(fixed_w) : std::clamp(saturate<int>(H * max_ratio), 1, 1 << 16);
    const std::size_t plane = static_cast<std::size_t>(H) * W, per = plane * 3;
    rec_input.assign(per * n, 0.0f);
    cv::Mat resized;
    for (std::size_t k = 0; k < n; ++k) {
      const cv::Mat& c = crops[order[b + k]];
      const int rw = std::clamp(saturate<int>(std::ceil(H * aspect(c))), 1, W);
      cv::resize(c, resized, cv::Size(rw, H), 0, 0, cv::INTER_LINEAR);
      to_planar(resized, line_lut, rec_input.data() + per * k, plane, static_cast<std::size_t>(W));
    }
    t.rec_own_ms += ms_since(t0);
    // The batch's lines go through the model one at a time, each at the
    // batch's width: the same input as the batch's, read the same, but
    // the run's tensors stay within the cache (a whole batch of six made
    // recognition of a 1080p screen a fifth slower).
    for (std::size_t k0 = 0; k0 < n; k0 += kLinesPerRun) {
      const std::size_t m = std::min(n - k0, kLinesPerRun);
      t0 = SteadyClock::now();
      auto out = rec.run(mem, rec_input.data() + per * k0, per * m, {static_cast<std::int64_t>(m), 3, H, W});
      t.rec_model_ms += ms_since(t0);
      if (!out) return fail("recognition", out.error());
      t0 = SteadyClock::now();
      const auto& shape = out->shape;
      if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(m) ||
          shape[2] != static_cast<std::int64_t>(classes.size()))
        return fail("recognition", fmt::format("the model gives {} classes per step, the dictionary holds {}",
                                               shape.size() == 3 ? shape[2] : -1, classes.size()));
      const std::size_t steps = static_cast<std::size_t>(shape[1]), C = classes.size();
      for (std::size_t k = k0; k < k0 + m; ++k) {
        // CTC: the best class per step; repeats collapse, blanks separate. A
        // character's place is the middle of its run of steps, in the crop's
        // columns (the crop was scaled to rw of the batch's W columns).
        const cv::Mat& c = crops[order[b + k]];
        const int rw = std::clamp(saturate<int>(std::ceil(H * aspect(c))), 1, W);
        const double to_crop = steps ? static_cast<double>(W) / static_cast<double>(steps) *
                                           static_cast<double>(c.cols) / static_cast<double>(rw)
                                     : 0.0;
        std::vector<ReadChar>& chars = results[order[b + k]];
        std::size_t prev = 0;
        for (std::size_t s = 0; s < steps; ++s) {
          const float* p = out->data + ((k - k0) * steps + s) * C;
          const std::size_t best = static_cast<std::size_t>(std::max_element(p, p + C) - p);
          if (best != 0 && best == prev && !chars.empty()) {
            chars.back().x += static_cast<float>(0.5 * to_crop);  // the run goes on: its middle moves
          } else if (best != 0) {
            chars.push_back({classes[best], static_cast<float>((static_cast<double>(s) + 0.5) * to_crop), p[best]});
          }
          prev = best;
        }
      }
      t.rec_own_ms += ms_since(t0);
    }
  }
  return results;
}

Result<std::vector<std::pair<std::string, float>>> Pipeline::Impl::read_lines(const std::vector<cv::Mat>& crops,
                                                                              EngineTimings& t) {
  auto t0 = SteadyClock::now();
  std::vector<cv::Mat> inputs;
  std::vector<LinePlan> plans(crops.size());
  std::vector<std::size_t> first(crops.size());
  inputs.reserve(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const cv::Mat& c = crops[i];
    first[i] = inputs.size();
    if (cfg.rec_split_ratio > 0 && aspect(c) > cfg.rec_split_ratio)
      plans[i] = plan_line_pieces(blank_columns(c), c.rows, cfg.rec_split_ratio, cfg.rec_split_overlap);
    if (plans[i].pieces.size() < 2) {
      inputs.push_back(c);
      continue;
    }
    for (const auto& p : plans[i].pieces) inputs.push_back(c(cv::Rect(p.begin, 0, p.end - p.begin, c.rows)));
  }
  t.rec_own_ms += ms_since(t0);
  auto reads = recognize(inputs, t);
  if (!reads) return fail(reads.error());
  t0 = SteadyClock::now();
  std::vector<std::pair<std::string, float>> texts(crops.size());
  std::vector<std::vector<ReadChar>> lines(crops.size());
  std::vector<std::vector<bool>> blanks(crops.size());
  std::vector<int> heights(crops.size());
  for (std::size_t i = 0; i < crops.size(); ++i) {
    std::vector<ReadChar> chars;
    if (plans[i].pieces.size() < 2) {
      chars = std::move((*reads)[first[i]]);
    } else {
      std::vector<std::vector<ReadChar>> parts;
      for (std::size_t j = 0; j < plans[i].pieces.size(); ++j) {
        auto& part = parts.emplace_back(std::move((*reads)[first[i] + j]));
        for (auto& ch : part) ch.x += static_cast<float>(plans[i].pieces[j].begin);
      }
      // Two readings of one character lie well within half a character of
      // each other; neighbours lie further apart.
      chars = join_piece_readings(plans[i], parts, kSeamTolerance * static_cast<float>(crops[i].rows));
    }
    lines[i] = std::move(chars);
    blanks[i] = blank_columns(crops[i]);
    heights[i] = ink_height(crops[i]);
  }
  restore_word_blanks(lines, blanks, heights);
  for (std::size_t i = 0; i < crops.size(); ++i) {
    std::vector<ReadChar>& chars = lines[i];
    // A blank at either end is the margin read as a blank, not text.
    while (!chars.empty() && chars.back().text == " ") chars.pop_back();
    std::size_t lead = 0;
    while (lead < chars.size() && chars[lead].text == " ") ++lead;
    chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(lead));
    texts[i] = {reading_text(chars), reading_score(chars)};
  }
  t.rec_own_ms += ms_since(t0);
  return texts;
}

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipeline::~Pipeline() = default;
const EngineConfig& Pipeline::config() const { return impl_->cfg; }
void Pipeline::give_back() { impl_->give_back(); }
std::size_t Pipeline::class_count() const { return impl_->classes.size() - 1; }

std::expected<std::unique_ptr<Pipeline>, EngineError> Pipeline::create(const OrtRuntime& runtime,
                                                                       const EngineConfig& config) {
  auto err = [](std::string message, std::string cause) {
    return std::unexpected(EngineError{std::move(message), std::move(cause)});
  };
  if (!runtime.api) return err("failed to initialize detection stage", "Failed to initialize ORT API");
  if (config.cls_batch < 1 || config.rec_batch < 1 || config.cls_height < 1 || config.cls_width < 1 ||
      config.rec_height < 1 || config.rec_width < 1 || config.det_side_limit < 1)
    return err("invalid OCR config", "sizes and batch sizes must be positive");
  auto impl = std::make_unique<Impl>();
  impl->api = runtime.api;
  impl->cfg = config;
  const OrtApi* api = runtime.api;
  if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "qarn-ocr", &impl->env))
    return err("failed to initialize detection stage", take_status(api, st));
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &impl->mem))
    return err("failed to initialize detection stage", take_status(api, st));
  impl->pool = std::make_unique<TensorPool>(impl->mem);
  impl->pictures = std::make_unique<MatPool>(impl->pool.get());
  if (OrtStatus* st = api->RegisterAllocator(impl->env, impl->pool.get()))
    return err("failed to initialize detection stage", take_status(api, st));
  impl->pool_registered = true;

  // The three models load side by side: reading, rewriting and preparing
  // each takes a single thread 40 to 170 ms, which the first recognition
  // of a one-shot process (and a warm-up racing the user's snipe) waits
  // for. A failure is still said for the first stage that failed.
  auto load = [api, env = impl->env](const std::filesystem::path& path, Model& m) {
    return std::function<Status()>([api, env, &path, &m] { return load_model(api, env, path, m); });
  };
  LoadBeside rec_loaded(load(config.rec_model, impl->rec));
  LoadBeside cls_loaded(load(config.cls_model, impl->cls));
  const Status det_status = load(config.det_model, impl->det)();
  const Status cls_status = cls_loaded.get();
  const Status rec_status = rec_loaded.get();
  if (!det_status) return err("failed to initialize detection stage", det_status.error().text);
  if (!cls_status) return err("failed to initialize classification stage", cls_status.error().text);
  if (!rec_status) return err("failed to initialize recognition stage", rec_status.error().text);
  auto dict = read_dictionary(config.dictionary);
  if (!dict) return err("failed to initialize recognition stage", dict.error().text);

  // The class count comes from the model: the blank, the dictionary and,
  // when the model has room for it, a blank character at the end.
  const auto& os = impl->rec.output_shape;
  const std::int64_t model_classes = os.size() == 3 ? os[2] : -1;
  const auto n = static_cast<std::int64_t>(dict->size());
  impl->classes.reserve(dict->size() + 2);
  impl->classes.emplace_back();
  for (auto& e : *dict) impl->classes.push_back(std::move(e));
  if (model_classes == n + 2) {
    impl->classes.emplace_back(" ");
  } else if (model_classes != n + 1) {
    return err("failed to initialize recognition stage",
               fmt::format("the recognition model has {} classes, which does not fit a dictionary of {} entries",
                           model_classes, n));
  }
  const auto& cs = impl->cls.input_shape;
  if ((cs[2] > 0 && cs[2] != config.cls_height) || (cs[3] > 0 && cs[3] != config.cls_width))
    return err("failed to initialize classification stage", "the model's input shape differs from the configuration");
  if (impl->rec.input_shape[2] > 0 && impl->rec.input_shape[2] != config.rec_height)
    return err("failed to initialize recognition stage", "the model's input height differs from the configuration");

  impl->det_lut = make_lut(config.det_mean, config.det_std);
  impl->line_lut = make_lut({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(impl)));
}

// A run in five stages: the picture prepared, its text detected, the lines
// cropped, read the right way round, and placed back in the image given.
Result<EngineRun> Pipeline::run(const PixelView& image) {
  const auto start = SteadyClock::now();
  EngineRun result;
  EngineTimings& t = result.timings;
  if (image.width < 0 || image.height < 0 || (image.channels != 3 && image.channels != 4) ||
      (image.size && !image.pixels) ||
      image.size != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                        static_cast<std::size_t>(image.channels))
    return fail("image", "the pixel buffer does not match the size");
  if (image.width == 0 || image.height == 0) return result;
  try {
    const std::optional<Pipeline::Impl::Prepared> prepared = impl_->prepare(image, t);
    if (!prepared) {
      t.total_ms = ms_since(start);
      return result;
    }
    // A small image is already at its text's scale.
    auto boxes = impl_->detect(prepared->img, t, prepared->small ? 1.0 : 0.0);
    if (!boxes) return fail(boxes.error());
    Pipeline::Impl::LineCrops lines = impl_->crop_lines(*prepared, *boxes, image, t);
    auto texts = impl_->read_upright(lines.crops, t);
    if (!texts) return fail(texts.error());
    impl_->place_lines(*prepared, lines.kept, std::move(*texts), image, result);
  } catch (const std::exception& e) {
    return fail("pipeline", e.what());
  }
  t.total_ms = ms_since(start);
  return result;
}

std::optional<Pipeline::Impl::Prepared> Pipeline::Impl::prepare(const PixelView& image, EngineTimings& t) {
  auto t0 = SteadyClock::now();
  Prepared p;
  const cv::Mat given(image.height, image.width, image.channels == 4 ? CV_8UC4 : CV_8UC3,
                      const_cast<std::uint8_t*>(image.pixels));
  auto scale_to = [&](const cv::Mat& from, cv::Mat& to, double ratio) {
    const int nw = round32(from.cols * ratio), nh = round32(from.rows * ratio);
    p.sx *= static_cast<double>(nw) / from.cols;
    p.sy *= static_cast<double>(nh) / from.rows;
    cv::resize(from, to, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
  };
  // The models were trained on blue-green-red images. A picture larger
  // than detection ever reads is scaled first, straight from the caller's
  // pixels (scaling and turning the channels commute exactly), so that no
  // copy of a large screen's whole size is made.
  cv::Mat& img = p.img;
  img.allocator = pictures.get();
  const int to_bgr = image.channels == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR;
  if (std::max(given.cols, given.rows) > cfg.max_side) {
    cv::Mat scaled;
    scale_to(given, scaled, static_cast<double>(cfg.max_side) / std::max(given.cols, given.rows));
    cv::cvtColor(scaled, img, to_bgr);
  } else {
    cv::cvtColor(given, img, to_bgr);
  }
  // An image smaller than detection's side limit (a snipe, a zone) would
  // be scaled up until its shorter side reaches the limit: a one-line
  // snipe 28 px high went to detection some 2,900 x 736 px, its text 130
  // px high with black bands above and below, and was read in pieces and
  // misread. It is read at the scale of its own text instead: padded on
  // every side with its backdrop, which a tight snipe needs to be
  // detected at all, and scaled so that its text is about
  // kSnipeTextHeight px high, as a screen's text is detected unscaled;
  // its lines are cropped from that picture, cut to their ink.
  //
  // Whether a picture is read as a snipe is told by its own size, scaled
  // down first or not.
  if (const int side = std::min(given.cols, given.rows); side < cfg.det_side_limit) {
    const InkSurvey ink = survey_ink(img);
    // Nothing stands out of the backdrop: no text to find.
    if (ink.deviation < kBlankDeviation) {
      t.prep_ms += ms_since(t0);
      return std::nullopt;
    }
    const int line = std::max(ink.line_height, 1);
    // Never beyond the longest side the whole image may have.
    const double longest = std::max(img.cols, img.rows) + 2.0 * std::clamp(0.5 * line, 2.0, 32.0);
    const double to_text = std::clamp(kSnipeTextHeight / line, 1.0, std::max(1.0, cfg.max_side / longest));
    // A page a little smaller than the limit is detected nearly as it is.
    p.small = static_cast<double>(cfg.det_side_limit) / side > to_text;
    if (p.small) {
      p.frame = std::clamp(saturate<int>(std::lround(0.5 * line)), 2, 32);
      p.frame_x = p.frame / p.sx;
      p.frame_y = p.frame / p.sy;
      p.fill = ink.backdrop;
      cv::copyMakeBorder(img, img, p.frame, p.frame, p.frame, p.frame, cv::BORDER_CONSTANT, p.fill);
      // Lines are cropped from this picture too: small text read from
      // it loses fewer blanks than from its own few pixels.
      if (to_text > 1) {
        const int nw = saturate<int>(img.cols * to_text), nh = saturate<int>(img.rows * to_text);
        p.sx *= static_cast<double>(nw) / img.cols;
        p.sy *= static_cast<double>(nh) / img.rows;
        cv::resize(img, img, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
      }
    }
  }
  if (std::max(img.cols, img.rows) > cfg.max_side)
    scale_to(img, img, static_cast<double>(cfg.max_side) / std::max(img.cols, img.rows));
  if (std::min(img.cols, img.rows) < cfg.min_side)
    scale_to(img, img, static_cast<double>(cfg.min_side) / std::min(img.cols, img.rows));
  if (static_cast<float>(img.cols) > cfg.width_height_ratio * static_cast<float>(img.rows) ||
      img.rows <= cfg.min_height) {
    const int band = std::max(saturate<int>(std::floor(img.cols / cfg.width_height_ratio)), cfg.min_height);
    p.pad = std::abs(img.rows - 2 * band) / 2;
    cv::copyMakeBorder(img, img, p.pad, p.pad, 0, 0, cv::BORDER_CONSTANT, p.fill);
  }
  t.prep_ms += ms_since(t0);
  return p;
}

Pipeline::Impl::LineCrops Pipeline::Impl::crop_lines(const Prepared& p, const std::vector<Quad>& boxes,
                                                     const PixelView& image, EngineTimings& t) {
  const auto t0 = SteadyClock::now();
  const cv::Mat& img = p.img;
  LineCrops lines;
  std::vector<cv::Mat>& crops = lines.crops;
  std::vector<Quad>& kept = lines.kept;
  crops.reserve(boxes.size());
  // The image as it was given, without the frame and padding.
  const cv::Rect2f picture(static_cast<float>(p.frame * p.sx), static_cast<float>(p.pad + p.frame * p.sy),
                           static_cast<float>(image.width * p.sx), static_cast<float>(image.height * p.sy));
  std::vector<bool> cut;
  for (const auto& q : boxes) {
    cv::Mat c = crop_text(
        img, p.small ? through_cut_glyphs(img, lengthened(q, kEndRoom, img.cols, img.rows), boxes) : q, picture);
    if (c.empty()) continue;
    // A box of a glyph or two beside a line's is left as it was: given
    // room, a stroke or a frame's piece alone is read as a letter.
    if (p.small && aspect(c) >= 3) c = with_end_room(c);
    const bool long_line = cfg.rec_split_ratio > 0 && aspect(c) > kTrimRatio * (1 + 2 * kLineMargin);
    cut.push_back(long_line || p.small);
    crops.push_back(std::move(c));
    kept.push_back(q);
  }
  // A page of long lines: its shorter lines of the same text height (a
  // paragraph's last line) are read as its long ones, else their
  // letters get too few of the model's steps and doubled letters go
  // ("stil there").
  {
    std::vector<int> heights;
    for (std::size_t i = 0; i < crops.size(); ++i)
      if (cut[i] && !p.small) heights.push_back(crops[i].rows);
    if (heights.size() >= kPageLongLines) {
      std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2),
                       heights.end());
      const double h = heights[heights.size() / 2];
      for (std::size_t i = 0; i < crops.size(); ++i)
        if (!cut[i] && crops[i].rows <= kPageHeightSpread * h && crops[i].rows * kPageHeightSpread >= h &&
            crops[i].cols > 2 * crops[i].rows)
          cut[i] = true;
    }
  }
  // Such lines' boxes are lengthened at both ends as a snipe's are: a
  // last full stop lay outside the box and was lost (a turned, vertical
  // line is left as it is).
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const Quad& q = kept[i];
    if (cut[i] && !p.small && cv::norm(q[1] - q[0]) > cv::norm(q[3] - q[0])) {
      cv::Mat c = crop_text(img, lengthened(q, kEndRoom, img.cols, img.rows), picture);
      if (!c.empty()) crops[i] = std::move(c);
    }
    crops[i] = cut[i] ? with_margin(trim_rows(crops[i]), kTrimmedMargin) : with_margin(crops[i]);
  }
  t.cls_own_ms += ms_since(t0);
  return lines;
}

Result<std::vector<std::pair<std::string, float>>> Pipeline::Impl::read_upright(std::vector<cv::Mat>& crops,
                                                                                EngineTimings& t) {
  const std::vector<bool> turned = QARN_TRY(classify(crops, t));
  // The classifier now and then turns an upright line, which then reads
  // as nonsense and is lost: a turned line is also read the other way
  // round, and the reading with the better score is kept. On an image
  // whose lines are plainly upright (of a 1080p screen's 60 lines it
  // turned 6, and reading each twice took a tenth of recognition's
  // time) a line it turns is read as it was first, and turned only when
  // that reading is doubtful.
  auto t0 = SteadyClock::now();
  const std::size_t n_lines = crops.size();
  const bool upright = plainly_upright(turned);
  std::vector<std::size_t> second_of;
  for (std::size_t i = 0; i < n_lines; ++i) {
    if (!turned[i]) continue;
    if (upright) {
      cv::rotate(crops[i], crops[i], cv::ROTATE_180);
      continue;
    }
    cv::Mat as_was;
    cv::rotate(crops[i], as_was, cv::ROTATE_180);
    crops.push_back(std::move(as_was));
    second_of.push_back(i);
  }
  t.cls_own_ms += ms_since(t0);
  auto texts = read_lines(crops, t);
  if (!texts) return fail(texts.error());
  if (upright) {
    t0 = SteadyClock::now();
    std::vector<cv::Mat> other_way;
    for (std::size_t i = 0; i < n_lines; ++i) {
      if (!turned[i] || (*texts)[i].second >= kSureScore) continue;
      cv::rotate(crops[i], other_way.emplace_back(), cv::ROTATE_180);
      second_of.push_back(i);
    }
    t.cls_own_ms += ms_since(t0);
    if (!other_way.empty()) {
      auto more = read_lines(other_way, t);
      if (!more) return fail(more.error());
      texts->resize(n_lines);
      std::move(more->begin(), more->end(), std::back_inserter(*texts));
    }
  }
  for (std::size_t j = 0; j < second_of.size(); ++j) {
    auto& first = (*texts)[second_of[j]];
    auto& other = (*texts)[n_lines + j];
    if (other.second > first.second) first = std::move(other);
  }
  return texts;
}

void Pipeline::Impl::place_lines(const Prepared& p, const std::vector<Quad>& kept,
                                 std::vector<std::pair<std::string, float>> texts, const PixelView& image,
                                 EngineRun& result) {
  const auto t0 = SteadyClock::now();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto& [text, score] = texts[i];
    if (score < cfg.min_score) continue;
    EngineLine line;
    line.text = std::move(text);
    line.score = score;
    for (int k = 0; k < 4; ++k) {
      // Back to the image we were given: undo the padding, scaling and frame.
      line.corners[k].x =
          std::clamp(static_cast<float>(kept[i][k].x / p.sx - p.frame_x), 0.0f, static_cast<float>(image.width));
      line.corners[k].y = std::clamp(static_cast<float>((kept[i][k].y - p.pad) / p.sy - p.frame_y), 0.0f,
                                     static_cast<float>(image.height));
    }
    result.lines.push_back(std::move(line));
  }
  result.timings.rec_own_ms += ms_since(t0);
}

}  // namespace qarn::ocr
