#include "ocr/engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "ocr/engine/line_split.hpp"
#include "ocr/engine/model_rewrite.hpp"
#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// A strict weak order on floats with every NaN equal to every other and
// greater than all numbers.
bool nan_last_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Truncated, rounded to the nearest multiple of 32 (halves upward), at least 32.
int round32(double side) {
  const std::int64_t t = saturate<std::int64_t>(side);
  const std::int64_t r = (t + 16) / 32 * 32;
  return static_cast<int>(std::clamp<std::int64_t>(r, 32, 1 << 20));
}

std::string take_status(const OrtApi* api, OrtStatus* status) {
  std::string msg = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return msg;
}

#define QARN_ORT(api, expr)                                                      \
  do {                                                                           \
    if (OrtStatus* qarn_st_ = (expr)) return fail(take_status((api), qarn_st_)); \
  } while (0)

// One ORT value, released with the engine's API.
struct OwnedValue {
  const OrtApi* api = nullptr;
  OrtValue* value = nullptr;
  OwnedValue() = default;
  OwnedValue(const OrtApi* a, OrtValue* v) : api(a), value(v) {}
  OwnedValue(OwnedValue&& o) noexcept : api(o.api), value(std::exchange(o.value, nullptr)) {}
  OwnedValue& operator=(OwnedValue&& o) noexcept {
    std::swap(api, o.api);
    std::swap(value, o.value);
    return *this;
  }
  ~OwnedValue() {
    if (value) api->ReleaseValue(value);
  }
};

struct Tensor {
  OwnedValue owner;
  const float* data = nullptr;
  std::vector<std::int64_t> shape;
};

struct Model {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::string input_name;
  std::string output_name;
  std::vector<std::int64_t> input_shape;   // -1 where dynamic
  std::vector<std::int64_t> output_shape;  // -1 where dynamic

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() {
    if (session) api->ReleaseSession(session);
  }

  Result<Tensor> run(const OrtMemoryInfo* mem, float* data, std::size_t count,
                     const std::array<std::int64_t, 4>& shape) const {
    OrtValue* input = nullptr;
    QARN_ORT(api, api->CreateTensorWithDataAsOrtValue(mem, data, count * sizeof(float), shape.data(), shape.size(),
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    OwnedValue in(api, input);
    const char* in_names[] = {input_name.c_str()};
    const char* out_names[] = {output_name.c_str()};
    OrtValue* output = nullptr;
    QARN_ORT(api, api->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output));
    Tensor t;
    t.owner = OwnedValue(api, output);
    OrtTensorTypeAndShapeInfo* info = nullptr;
    QARN_ORT(api, api->GetTensorTypeAndShape(output, &info));
    std::size_t dims = 0;
    OrtStatus* st = api->GetDimensionsCount(info, &dims);
    if (!st) {
      t.shape.resize(dims);
      st = api->GetDimensions(info, t.shape.data(), dims);
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (st) return fail(take_status(api, st));
    void* p = nullptr;
    QARN_ORT(api, api->GetTensorMutableData(output, &p));
    t.data = static_cast<const float*>(p);
    return t;
  }
};

Result<std::vector<std::int64_t>> type_shape(const OrtApi* api, OrtTypeInfo* type_info) {
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  OrtStatus* st = api->CastTypeInfoToTensorInfo(type_info, &info);
  std::vector<std::int64_t> shape;
  if (!st && info) {
    std::size_t dims = 0;
    st = api->GetDimensionsCount(info, &dims);
    if (!st) {
      shape.resize(dims);
      st = api->GetDimensions(info, shape.data(), dims);
    }
  }
  api->ReleaseTypeInfo(type_info);
  if (st) return fail(take_status(api, st));
  return shape;
}

Status load_model(const OrtApi* api, OrtEnv* env, const std::filesystem::path& path, Model& m) {
  m.api = api;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail(fmt::format("{}: no such model file", path.string()));
  OrtSessionOptions* so = nullptr;
  QARN_ORT(api, api->CreateSessionOptions(&so));
  OrtStatus* st = api->SetIntraOpNumThreads(so, 1);
  if (!st) st = api->SetInterOpNumThreads(so, 1);
  if (!st) st = api->SetSessionExecutionMode(so, ORT_SEQUENTIAL);
  if (!st) st = api->SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL);
  if (!st) {
    // The rewritten graph computes the same and runs faster; a file the
    // rewriter cannot read goes to the run time as it is, which then says
    // what is wrong with it.
    std::string bytes;
    if (std::ifstream in(path, std::ios::binary); in)
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto rewritten = rewrite_model(bytes);
    if (rewritten) {
      bytes.clear();
      bytes.shrink_to_fit();
      st = api->CreateSessionFromArray(env, rewritten->bytes.data(), rewritten->bytes.size(), so, &m.session);
    } else {
      st = api->CreateSession(env, path.c_str(), so, &m.session);
    }
  }
  api->ReleaseSessionOptions(so);
  if (st) return fail(take_status(api, st));

  OrtAllocator* alloc = nullptr;
  QARN_ORT(api, api->GetAllocatorWithDefaultOptions(&alloc));
  char* name = nullptr;
  QARN_ORT(api, api->SessionGetInputName(m.session, 0, alloc, &name));
  m.input_name = name;
  if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);
  QARN_ORT(api, api->SessionGetOutputName(m.session, 0, alloc, &name));
  m.output_name = name;
  if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);

  OrtTypeInfo* ti = nullptr;
  QARN_ORT(api, api->SessionGetInputTypeInfo(m.session, 0, &ti));
  m.input_shape = QARN_TRY(type_shape(api, ti));
  QARN_ORT(api, api->SessionGetOutputTypeInfo(m.session, 0, &ti));
  m.output_shape = QARN_TRY(type_shape(api, ti));
  if (m.input_shape.size() != 4) return fail(fmt::format("{}: input is not an image batch", path.string()));
  return {};
}

Result<std::vector<std::string>> read_dictionary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: cannot be read", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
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

// Normalisation (v / 255 - mean) / std as a table per channel.
using Lut = std::array<std::array<float, 256>, 3>;
Lut make_lut(const std::array<float, 3>& mean, const std::array<float, 3>& sd) {
  Lut lut{};
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) lut[c][v] = (static_cast<float>(v) / 255.0f - mean[c]) / sd[c];
  return lut;
}

// Writes a BGR 8-bit image into planar float at dst (channel stride
// plane, row stride row_stride), normalised; columns beyond the image keep
// whatever the caller put there.
void to_planar(const cv::Mat& bgr, const Lut& lut, float* dst, std::size_t plane, std::size_t row_stride) {
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* s = bgr.ptr<std::uint8_t>(y);
    float* d0 = dst + static_cast<std::size_t>(y) * row_stride;
    float* d1 = d0 + plane;
    float* d2 = d1 + plane;
    for (int x = 0; x < bgr.cols; ++x, s += 3) {
      d0[x] = lut[0][s[0]];
      d1[x] = lut[1][s[1]];
      d2[x] = lut[2][s[2]];
    }
  }
}

using Quad = std::array<cv::Point2f, 4>;

// The corners of a rotated rectangle: top-left, top-right, bottom-right,
// bottom-left.
Quad mini_box(const cv::RotatedRect& r) {
  cv::Point2f p[4];
  r.points(p);
  std::sort(p, p + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return nan_last_less(a.x, b.x); });
  int i1 = 0, i4 = 1, i2 = 2, i3 = 3;
  if (p[1].y <= p[0].y) i1 = 1, i4 = 0;
  if (p[3].y <= p[2].y) i2 = 3, i3 = 2;
  return {p[i1], p[i2], p[i3], p[i4]};
}

// Mean probability inside the quadrilateral.
float box_score(const cv::Mat& prob, const Quad& q) {
  float minx = q[0].x, maxx = q[0].x, miny = q[0].y, maxy = q[0].y;
  for (const auto& p : q) {
    minx = std::fmin(minx, p.x), maxx = std::fmax(maxx, p.x);
    miny = std::fmin(miny, p.y), maxy = std::fmax(maxy, p.y);
  }
  const int w = prob.cols, h = prob.rows;
  const int x0 = std::clamp(saturate<int>(std::floor(minx)), 0, w - 1);
  const int x1 = std::clamp(saturate<int>(std::ceil(maxx)), 0, w - 1);
  const int y0 = std::clamp(saturate<int>(std::floor(miny)), 0, h - 1);
  const int y1 = std::clamp(saturate<int>(std::ceil(maxy)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<cv::Point> poly;
  for (const auto& p : q) poly.emplace_back(saturate<int>(p.x) - x0, saturate<int>(p.y) - y0);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
  return static_cast<float>(cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// The box grown by area * ratio / perimeter on every side, rounded corners.
std::vector<cv::Point2f> unclip(const Quad& q, float ratio) {
  std::vector<cv::Point2f> pts(q.begin(), q.end());
  const double area = std::fabs(cv::contourArea(pts));
  const double length = cv::arcLength(pts, true);
  if (!(length > 0)) return {};
  const double distance = area * ratio / length;
  ClipperLib::Path path;
  for (const auto& p : q)
    path.emplace_back(saturate<ClipperLib::cInt>(std::llround(p.x)), saturate<ClipperLib::cInt>(std::llround(p.y)));
  ClipperLib::ClipperOffset offset;
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths solution;
  offset.Execute(solution, distance);
  if (solution.empty()) return {};
  const auto& best = *std::max_element(solution.begin(), solution.end(),
                                       [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<cv::Point2f> out;
  out.reserve(best.size());
  for (const auto& p : best) out.emplace_back(static_cast<float>(p.X), static_cast<float>(p.Y));
  return out;
}

// Reading order: top to bottom, and left to right among boxes whose tops
// lie within 10 pixels of each other.
void sort_boxes(std::vector<Quad>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
    if (nan_last_less(a[0].y, b[0].y)) return true;
    if (nan_last_less(b[0].y, a[0].y)) return false;
    return nan_last_less(a[0].x, b[0].x);
  });
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::fabs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x)
        std::swap(boxes[j], boxes[j + 1]);
      else break;
    }
  }
}

// The line's pixels, straightened; a crop much taller than wide is
// turned a quarter to the left, as vertical text is read.
cv::Mat crop_line(const cv::Mat& img, const Quad& q) {
  const float w = std::max(cv::norm(q[0] - q[1]), cv::norm(q[2] - q[3]));
  const float h = std::max(cv::norm(q[0] - q[3]), cv::norm(q[1] - q[2]));
  const int cw = saturate<int>(w), ch = saturate<int>(h);
  if (cw < 1 || ch < 1) return {};
  cv::Mat out;
  const bool axis_aligned = q[0].y == q[1].y && q[2].y == q[3].y && q[0].x == q[3].x && q[1].x == q[2].x &&
                            q[0].x == std::floor(q[0].x) && q[0].y == std::floor(q[0].y) &&
                            static_cast<float>(cw) == w && static_cast<float>(ch) == h;
  const int x0 = saturate<int>(q[0].x), y0 = saturate<int>(q[0].y);
  if (axis_aligned && x0 >= 0 && y0 >= 0 && x0 + cw <= img.cols && y0 + ch <= img.rows) {
    // A plain rectangle: the warp would only copy it.
    out = img(cv::Rect(x0, y0, cw, ch)).clone();
  } else {
    const cv::Point2f src[4] = {q[0], q[1], q[2], q[3]};
    const cv::Point2f dst[4] = {{0, 0}, {float(cw), 0}, {float(cw), float(ch)}, {0, float(ch)}};
    cv::warpPerspective(img, out, cv::getPerspectiveTransform(src, dst), cv::Size(cw, ch), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE);
  }
  if (static_cast<float>(out.rows) / static_cast<float>(out.cols) >= 1.5f)
    cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// The line models were trained on lines with room above and below, while
// the detected box hugs the glyphs (at screen sizes it even cuts the tops
// of capitals): so cropped, the recogniser runs words together and the
// classifier turns upright lines. A band of the line's own backdrop is
// added above and below, not the image's pixels, so that a neighbouring
// line never comes into the crop. The boxes themselves stay as detected.
constexpr float kLineMargin = 0.35f;

cv::Mat with_margin(const cv::Mat& line, float margin = kLineMargin) {
  const int m = saturate<int>(std::lround(margin * static_cast<float>(line.rows)));
  if (m < 1 || line.cols < 1) return line;
  // The backdrop: per channel, the median of the first and last rows.
  std::array<std::array<int, 256>, 3> hist{};
  for (const int y : {0, line.rows - 1}) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  const int half = line.cols;  // of 2 * cols samples
  cv::Scalar bg;
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < half) ++v;
    bg[c] = v;
  }
  cv::Mat out;
  cv::copyMakeBorder(line, out, m, m, 0, 0, cv::BORDER_CONSTANT, bg);
  return out;
}

// Columns without ink: every pixel within a small distance of the
// backdrop, taken as with_margin takes it (the median of the first and
// last rows). Light text on dark and dark on light alike.
std::vector<bool> blank_columns(const cv::Mat& line) {
  std::vector<bool> blank(static_cast<std::size_t>(std::max(line.cols, 0)), true);
  if (line.rows < 1 || line.cols < 1) return blank;
  std::array<std::array<int, 256>, 3> hist{};
  for (const int y : {0, line.rows - 1}) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  std::array<int, 3> bg{};
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < line.cols) ++v;
    bg[c] = v;
  }
  constexpr int kInk = 48;
  for (int y = 0; y < line.rows; ++y) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      if (std::abs(p[0] - bg[0]) > kInk || std::abs(p[1] - bg[1]) > kInk || std::abs(p[2] - bg[2]) > kInk)
        blank[static_cast<std::size_t>(x)] = false;
  }
  return blank;
}

constexpr float kSeamTolerance = 0.4f;

// A long line's detected box can be a third taller than the same text's
// box elsewhere (20 rows against 16 for 14 pt): with the margin on top,
// its glyphs then get about 1.3 of the model's output steps each, too few
// to write a doubled letter, and words run together. Rows without ink are
// cut from its top and bottom first, and the margin then added is a
// quarter of the text's own height (measured on pages of prose: a third
// or more of it, or a fifth, and blanks between words are lost again).
// Only lines longer than kTrimRatio times their height with the margin are
// cut, which takes in a paragraph's last line of half a page's width:
// interface lines of a few words read better as they always did.
constexpr float kTrimRatio = 16.0f;
constexpr float kTrimmedMargin = 0.25f;
cv::Mat trim_rows(const cv::Mat& line) {
  if (line.rows < 3 || line.cols < 1) return line;
  cv::Mat t;
  cv::transpose(line, t);
  const std::vector<bool> blank = blank_columns(t);
  int top = 0, bottom = line.rows;
  while (top < bottom && blank[static_cast<std::size_t>(top)]) ++top;
  while (bottom > top && blank[static_cast<std::size_t>(bottom - 1)]) --bottom;
  if (bottom - top < line.rows / 2 || bottom - top < 3) return line;
  return line(cv::Rect(0, top, line.cols, bottom - top)).clone();
}

float aspect(const cv::Mat& m) { return static_cast<float>(m.cols) / static_cast<float>(m.rows); }

std::vector<std::size_t> by_aspect(const std::vector<cv::Mat>& crops) {
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_less(aspect(crops[a]), aspect(crops[b])); });
  return order;
}

}  // namespace

struct Pipeline::Impl {
  const OrtApi* api = nullptr;
  EngineConfig cfg;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* mem = nullptr;
  Model det, cls, rec;
  // Decoded entries: index 0 is the CTC blank.
  std::vector<std::string> classes;
  Lut det_lut{}, line_lut{};
  // Kept between runs so that a warm run allocates no tensors of its own.
  std::vector<float> det_input, cls_input, rec_input;

  ~Impl() {
    // Sessions before the environment.
    if (det.session) api->ReleaseSession(std::exchange(det.session, nullptr));
    if (cls.session) api->ReleaseSession(std::exchange(cls.session, nullptr));
    if (rec.session) api->ReleaseSession(std::exchange(rec.session, nullptr));
    if (mem) api->ReleaseMemoryInfo(mem);
    if (env) api->ReleaseEnv(env);
  }

  Result<std::vector<Quad>> detect(const cv::Mat& img, EngineTimings& t);
  Result<std::vector<bool>> classify(std::vector<cv::Mat>& crops, EngineTimings& t);
  // Each crop's text and score; a long crop is read in pieces, all pieces
  // and whole crops in the same batches, and its pieces joined.
  Result<std::vector<std::pair<std::string, float>>> read_lines(const std::vector<cv::Mat>& crops, EngineTimings& t);
  // Per crop its characters, placed in the crop's own columns.
  Result<std::vector<std::vector<ReadChar>>> recognize(const std::vector<cv::Mat>& crops, EngineTimings& t);
};

Result<std::vector<Quad>> Pipeline::Impl::detect(const cv::Mat& img, EngineTimings& t) {
  auto t0 = SteadyClock::now();
  const int h = img.rows, w = img.cols;
  const int s = std::min(h, w);
  const double ratio = s < cfg.det_side_limit ? static_cast<double>(cfg.det_side_limit) / s : 1.0;
  const int rh = round32(h * ratio), rw = round32(w * ratio);
  cv::Mat resized;
  if (rh == h && rw == w) resized = img;
  else cv::resize(img, resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
  const std::size_t plane = static_cast<std::size_t>(rw) * rh;
  det_input.resize(plane * 3);
  to_planar(resized, det_lut, det_input.data(), plane, static_cast<std::size_t>(rw));
  t.prep_ms += ms_since(t0);

  t0 = SteadyClock::now();
  auto out = det.run(mem, det_input.data(), det_input.size(), {1, 3, rh, rw});
  t.det_model_ms += ms_since(t0);
  if (!out) return fail("detection", out.error());
  t0 = SteadyClock::now();
  const auto& shape = out->shape;
  if (shape.size() != 4 || shape[2] != rh || shape[3] != rw)
    return fail("detection", "the model's output is not a probability map of its input");
  const cv::Mat prob(rh, rw, CV_32FC1, const_cast<float*>(out->data));
  cv::Mat bitmap;
  cv::compare(prob, cfg.det_threshold, bitmap, cv::CMP_GT);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  std::vector<Quad> boxes;
  const std::size_t n = std::min<std::size_t>(contours.size(), static_cast<std::size_t>(cfg.det_max_candidates));
  const float sx = static_cast<float>(w) / static_cast<float>(rw), sy = static_cast<float>(h) / static_cast<float>(rh);
  for (std::size_t i = 0; i < n; ++i) {
    if (contours[i].size() < 3) continue;
    const cv::RotatedRect r = cv::minAreaRect(contours[i]);
    if (std::min(r.size.width, r.size.height) < cfg.det_min_size) continue;
    const Quad q = mini_box(r);
    if (box_score(prob, q) < cfg.det_box_threshold) continue;
    const auto grown = unclip(q, cfg.det_unclip_ratio);
    if (grown.size() < 3) continue;
    const cv::RotatedRect r2 = cv::minAreaRect(grown);
    if (std::min(r2.size.width, r2.size.height) < cfg.det_min_size + 2) continue;
    Quad b = mini_box(r2);
    for (auto& p : b) {
      p.x = std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(w));
      p.y = std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(h));
    }
    if (saturate<int>(cv::norm(b[0] - b[1])) <= 3 || saturate<int>(cv::norm(b[0] - b[3])) <= 3) continue;
    boxes.push_back(b);
  }
  sort_boxes(boxes);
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
    t0 = SteadyClock::now();
    auto out = rec.run(mem, rec_input.data(), rec_input.size(), {static_cast<std::int64_t>(n), 3, H, W});
    t.rec_model_ms += ms_since(t0);
    if (!out) return fail("recognition", out.error());
    t0 = SteadyClock::now();
    const auto& shape = out->shape;
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(n) ||
        shape[2] != static_cast<std::int64_t>(classes.size()))
      return fail("recognition", fmt::format("the model gives {} classes per step, the dictionary holds {}",
                                             shape.size() == 3 ? shape[2] : -1, classes.size()));
    const std::size_t steps = static_cast<std::size_t>(shape[1]), C = classes.size();
    for (std::size_t k = 0; k < n; ++k) {
      // CTC: the best class per step; repeats collapse, blanks separate. A
      // character's place is the middle of its run of steps, in the crop's
      // columns (the crop was scaled to rw of the batch's W columns).
      const cv::Mat& c = crops[order[b + k]];
      const int rw = std::clamp(saturate<int>(std::ceil(H * aspect(c))), 1, W);
      const double to_crop = steps ? static_cast<double>(W) / static_cast<double>(steps) * static_cast<double>(c.cols) /
                                         static_cast<double>(rw)
                                   : 0.0;
      std::vector<ReadChar>& chars = results[order[b + k]];
      std::size_t prev = 0;
      for (std::size_t s = 0; s < steps; ++s) {
        const float* p = out->data + (k * steps + s) * C;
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
    texts[i] = {reading_text(chars), reading_score(chars)};
  }
  t.rec_own_ms += ms_since(t0);
  return texts;
}

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipeline::~Pipeline() = default;
const EngineConfig& Pipeline::config() const { return impl_->cfg; }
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
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->mem))
    return err("failed to initialize detection stage", take_status(api, st));

  if (auto s = load_model(api, impl->env, config.det_model, impl->det); !s)
    return err("failed to initialize detection stage", s.error());
  if (auto s = load_model(api, impl->env, config.cls_model, impl->cls); !s)
    return err("failed to initialize classification stage", s.error());
  if (auto s = load_model(api, impl->env, config.rec_model, impl->rec); !s)
    return err("failed to initialize recognition stage", s.error());
  auto dict = read_dictionary(config.dictionary);
  if (!dict) return err("failed to initialize recognition stage", dict.error());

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

Result<EngineRun> Pipeline::run(const RgbImage& image) {
  const auto start = SteadyClock::now();
  EngineRun result;
  EngineTimings& t = result.timings;
  if (image.width < 0 || image.height < 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
    return fail("image", "the pixel buffer does not match the size");
  if (image.width == 0 || image.height == 0) return result;
  try {
    const EngineConfig& cfg = impl_->cfg;
    auto t0 = SteadyClock::now();
    // The models were trained on blue-green-red images.
    cv::Mat img;
    cv::cvtColor(cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data())), img,
                 cv::COLOR_RGB2BGR);
    double sx = 1, sy = 1;
    auto scale_to = [&](double ratio) {
      const int nw = round32(img.cols * ratio), nh = round32(img.rows * ratio);
      sx *= static_cast<double>(nw) / img.cols;
      sy *= static_cast<double>(nh) / img.rows;
      cv::resize(img, img, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    };
    if (std::max(img.cols, img.rows) > cfg.max_side)
      scale_to(static_cast<double>(cfg.max_side) / std::max(img.cols, img.rows));
    if (std::min(img.cols, img.rows) < cfg.min_side)
      scale_to(static_cast<double>(cfg.min_side) / std::min(img.cols, img.rows));
    int pad = 0;
    if (static_cast<float>(img.cols) > cfg.width_height_ratio * static_cast<float>(img.rows) ||
        img.rows <= cfg.min_height) {
      const int band = std::max(saturate<int>(std::floor(img.cols / cfg.width_height_ratio)), cfg.min_height);
      pad = std::abs(img.rows - 2 * band) / 2;
      cv::copyMakeBorder(img, img, pad, pad, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    }
    t.prep_ms += ms_since(t0);

    auto boxes = impl_->detect(img, t);
    if (!boxes) return fail(boxes.error());

    t0 = SteadyClock::now();
    std::vector<cv::Mat> crops;
    std::vector<Quad> kept;
    crops.reserve(boxes->size());
    for (const auto& q : *boxes) {
      cv::Mat c = crop_line(img, q);
      if (c.empty()) continue;
      const bool long_line = cfg.rec_split_ratio > 0 && aspect(c) > kTrimRatio * (1 + 2 * kLineMargin);
      crops.push_back(long_line ? with_margin(trim_rows(c), kTrimmedMargin) : with_margin(c));
      kept.push_back(q);
    }
    t.cls_own_ms += ms_since(t0);
    const std::vector<bool> turned = QARN_TRY(impl_->classify(crops, t));
    // The classifier now and then turns an upright line, which then reads
    // as nonsense and is lost: a turned line is also read as it was, and
    // the reading with the better score is kept. Screens rarely hold
    // turned text, so this costs little.
    t0 = SteadyClock::now();
    const std::size_t n_lines = crops.size();
    std::vector<std::size_t> second_of;
    for (std::size_t i = 0; i < n_lines; ++i) {
      if (!turned[i]) continue;
      cv::Mat as_was;
      cv::rotate(crops[i], as_was, cv::ROTATE_180);
      crops.push_back(std::move(as_was));
      second_of.push_back(i);
    }
    t.cls_own_ms += ms_since(t0);
    auto texts = impl_->read_lines(crops, t);
    if (!texts) return fail(texts.error());
    for (std::size_t j = 0; j < second_of.size(); ++j) {
      auto& first = (*texts)[second_of[j]];
      auto& other = (*texts)[n_lines + j];
      if (other.second > first.second) first = std::move(other);
    }

    t0 = SteadyClock::now();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto& [text, score] = (*texts)[i];
      if (score < cfg.min_score) continue;
      EngineLine line;
      line.text = std::move(text);
      line.score = score;
      for (int k = 0; k < 4; ++k) {
        // Back to the image we were given: undo the padding and scaling.
        line.corners[k].x = std::clamp(static_cast<float>(kept[i][k].x / sx), 0.0f, static_cast<float>(image.width));
        line.corners[k].y =
            std::clamp(static_cast<float>((kept[i][k].y - pad) / sy), 0.0f, static_cast<float>(image.height));
      }
      result.lines.push_back(std::move(line));
    }
    t.rec_own_ms += ms_since(t0);
  } catch (const std::exception& e) {
    return fail("pipeline", e.what());
  }
  t.total_ms = ms_since(start);
  return result;
}

}  // namespace qarn::ocr
