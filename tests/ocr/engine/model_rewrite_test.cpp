// The graph rewrite must leave what a model computes unchanged: a small
// model holding every pattern, and the real line and detection models, are
// run through the real ONNX Runtime before and after.
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "ocr/engine/model_rewrite.hpp"
#include "ocr/ocr_fixture.hpp"
#include "ocr/ort_runtime.hpp"
#include "ocr/provisioning.hpp"

namespace qarn {
namespace {

// The runtime is loaded on the first call and the pointer is kept for the rest of the process. A
// failed load is kept as null too and is not tried again, so tests assert on this before
// run_model, which calls through the pointer unchecked.
const OrtApi* ort() {
  static const OrtApi* api = [] {
    auto rt = ocr::load_ort_runtime(test::ocr_library(), ocr::ort_platform().library_sha256);
    return rt ? rt->api : nullptr;
  }();
  return api;
}

// Runs a model on one input and gives its first output.
std::vector<float> run_model(const std::string& bytes, std::vector<float> input,
                             const std::vector<std::int64_t>& shape) {
  const OrtApi* api = ort();
  // Stays empty when any step before the final copy fails. max_difference turns an empty vector
  // into infinity, so a failed run cannot pass as a match.
  std::vector<float> result;
  // Every handle starts as null, so the release code at the end can run whichever step failed.
  OrtEnv* env = nullptr;
  OrtSessionOptions* so = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* mem = nullptr;
  OrtValue* in = nullptr;
  OrtValue* out = nullptr;
  // ONNX Runtime reports success as a null status. The message belongs to the status, so it is
  // recorded before the status is released.
  auto ok = [&](OrtStatus* st) {
    if (!st) return true;
    ADD_FAILURE() << api->GetErrorMessage(st);
    api->ReleaseStatus(st);
    return false;
  };
  // The && chain stops at the first failure, and each call uses handles made by earlier ones. The
  // input tensor wraps the buffer of `input` without copying it, which is why `input` must stay
  // alive and unresized until Run has returned.
  if (ok(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "rewrite-test", &env)) && ok(api->CreateSessionOptions(&so)) &&
      ok(api->SetIntraOpNumThreads(so, 1)) && ok(api->SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL)) &&
      ok(api->CreateSessionFromArray(env, bytes.data(), bytes.size(), so, &session)) &&
      ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)) &&
      ok(api->CreateTensorWithDataAsOrtValue(mem, input.data(), input.size() * sizeof(float), shape.data(),
                                             shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in))) {
    OrtAllocator* alloc = nullptr;
    char* in_name = nullptr;
    char* out_name = nullptr;
    // The names are asked of the session, so the same function serves the built models and the
    // real ones, whatever their inputs and outputs are called.
    if (ok(api->GetAllocatorWithDefaultOptions(&alloc)) && ok(api->SessionGetInputName(session, 0, alloc, &in_name)) &&
        ok(api->SessionGetOutputName(session, 0, alloc, &out_name)) &&
        ok(api->Run(session, nullptr, &in_name, &in, 1, &out_name, 1, &out))) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      std::size_t count = 0;
      float* data = nullptr;
      // `data` points into memory owned by `out`, so the values are copied out before `out` is
      // released below.
      if (ok(api->GetTensorTypeAndShape(out, &info)) && ok(api->GetTensorShapeElementCount(info, &count)) &&
          ok(api->GetTensorMutableData(out, reinterpret_cast<void**>(&data))))
        result.assign(data, data + count);
      // Kept outside the condition above: `info` may exist even though a later query failed.
      if (info) api->ReleaseTensorTypeAndShapeInfo(info);
    }
    // The names were allocated with `alloc` and must go back to it. If fetching the allocator
    // failed, both names are still null and nothing is freed.
    for (char* n : {in_name, out_name})
      if (n) ok(api->AllocatorFree(alloc, n));
  }
  // Released in the reverse order of creation, so the session goes before its options and its
  // environment.
  if (out) api->ReleaseValue(out);
  if (in) api->ReleaseValue(in);
  if (mem) api->ReleaseMemoryInfo(mem);
  if (session) api->ReleaseSession(session);
  if (so) api->ReleaseSessionOptions(so);
  if (env) api->ReleaseEnv(env);
  return result;
}

// A fixed seed gives the same values on each run with the same standard library, so a failure can
// be repeated. Different seeds keep weights, biases and inputs from being copies of one another.
std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Builds models the way the exporter writes them: constants as Constant
// nodes, the scalar first in Mul, hard-swish spelled out.
struct ModelBuilder {
  onnx::ModelProto model;
  // Points into `model`, so `model` must be declared first, and a copied builder would still write
  // to the graph of the one it was copied from.
  onnx::GraphProto* g = model.mutable_graph();
  // Shared by constants and operators, so no two outputs get the same name. The generated names
  // start with "v" and cannot clash with the input "x".
  int next = 0;

  // The tests use opset 9, where Clip still takes its bounds as attributes; from opset 11 on they
  // are inputs, and hard_swish below would build an invalid node.
  explicit ModelBuilder(int opset) {
    model.set_ir_version(8);
    model.add_opset_import()->set_version(opset);
  }
  std::string name() { return "v" + std::to_string(next++); }
  // The product of `dims` must equal the number of values. Empty `dims` make a scalar, which holds
  // one value.
  std::string constant(std::vector<std::int64_t> dims, const std::vector<float>& values) {
    auto* n = g->add_node();
    n->set_op_type("Constant");
    const std::string out = name();
    n->add_output(out);
    auto* a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    auto* t = a->mutable_t();
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
    return out;
  }
  // ONNX wants nodes listed after those they read. Nested calls keep to that by themselves,
  // because the arguments are evaluated, and their nodes added, before this body runs.
  std::string op(const std::string& type, std::vector<std::string> inputs) {
    auto* n = g->add_node();
    n->set_op_type(type);
    for (auto& i : inputs) n->add_input(i);
    const std::string out = name();
    n->add_output(out);
    return out;
  }
  // The attribute setters below write to the newest node, so they must be called right after the
  // op() they belong to, before another node is added.
  onnx::NodeProto* last() { return g->mutable_node(g->node_size() - 1); }
  void ints(const char* key, std::vector<std::int64_t> v) {
    auto* a = last()->add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }
  void integer(const char* key, std::int64_t v) {
    auto* a = last()->add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  void real(const char* key, float v) {
    auto* a = last()->add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(v);
  }
  std::string scale_shift(const std::string& x, float s, float b) {
    return op("Add", {op("Mul", {constant({}, {s}), x}), constant({1}, {b})});
  }
  // Computes x * clip(x + 3, 0, 6) / 6: for x = 1 that is 1 * 4 / 6, about 0.667, and for x = -3
  // it is 0. `x` is read twice, by the Add and by the Mul. Clip is added after its Add, so the two
  // bounds land on it.
  std::string hard_swish(const std::string& x) {
    std::string c = op("Clip", {op("Add", {x, constant({}, {3.0f})})});
    real("min", 0.0f);
    real("max", 6.0f);
    return op("Div", {op("Mul", {x, c}), constant({}, {6.0f})});
  }
  std::string conv(const std::string& x, int in, int out, int k, int group, bool bias, unsigned seed) {
    std::vector<std::string> inputs{
        x,
        constant({out, in / group, k, k}, random_values(static_cast<std::size_t>(out * (in / group) * k * k), seed))};
    if (bias) inputs.push_back(constant({out}, random_values(static_cast<std::size_t>(out), seed + 1)));
    std::string y = op("Conv", inputs);
    ints("kernel_shape", {k, k});
    // Keeps height and width for odd kernels: 3 gives a padding of 1, and 1 gives none.
    const std::int64_t p = k / 2;
    ints("pads", {p, p, p, p});
    integer("group", group);
    return y;
  }
  // Call this once, after the last node. The dimensions are symbolic, so the size is only settled
  // by the tensor given to run_model.
  std::string finish(const std::string& in, const std::string& out) {
    g->add_input()->set_name(in);
    auto* o = g->add_output();
    o->set_name(out);
    for (auto* v : {g->mutable_input(0), o}) {
      auto* t = v->mutable_type()->mutable_tensor_type();
      t->set_elem_type(onnx::TensorProto::FLOAT);
      for (int i = 0; i < 4; ++i) t->mutable_shape()->add_dim()->set_dim_param("d" + std::to_string(i));
    }
    std::string bytes;
    model.SerializeToString(&bytes);
    return bytes;
  }
};

double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity fails every EXPECT_LT, so missing or misshapen output counts as a difference.
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::fmax(d, std::fabs(a[i] - b[i]));
  return d;
}

int count_ops(const std::string& bytes, const std::string& type) {
  onnx::ModelProto m;
  m.ParseFromString(bytes);
  int n = 0;
  for (const auto& node : m.graph().node()) n += node.op_type() == type;
  return n;
}

TEST(ModelRewrite, EveryPatternFoldsAndComputesTheSame) {
  ASSERT_NE(ort(), nullptr);
  // Conv (padded, bias) -> scale/shift -> hard-swish -> scale/shift -> depthwise
  // conv (padded, the shift must stay in front) -> scale/shift -> hard-swish
  // -> scale/shift -> 1x1 conv without bias (all folds in) -> output.
  ModelBuilder b(9);
  std::string x = b.conv("x", 3, 8, 3, 1, true, 1);
  x = b.scale_shift(x, 1.7f, 0.4f);
  x = b.hard_swish(x);
  x = b.scale_shift(x, 0.6f, -0.3f);
  // Padding adds zeros after the shift has been applied, so border pixels mix shifted values with
  // plain zeros. A constant added to the bias would be wrong there, while the scale can go into
  // the weights since zero stays zero.
  x = b.conv(x, 8, 8, 3, 8, true, 3);
  x = b.scale_shift(x, 2.2f, 0.9f);
  x = b.hard_swish(x);
  x = b.scale_shift(x, 0.2f, 0.05f);
  // Without padding, a shift ahead of this convolution is the same as a bias of the shift times
  // the sum of each output channel's weights.
  x = b.conv(x, 8, 4, 1, 1, false, 5);
  const std::string original = b.finish("x", x);

  auto rewritten = ocr::rewrite_model(original);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text;
  // A Mul and an Add follow each of the first two convolutions, which makes four.
  EXPECT_EQ(rewritten->counts.folded_after_conv, 4u);
  EXPECT_EQ(rewritten->counts.hard_swish, 2u);
  EXPECT_EQ(rewritten->counts.folded_before_conv, 2u);
  // The built graph has two Clip, two Div, six Mul, six Add and three Conv nodes; these counts
  // show which of them are left.
  EXPECT_EQ(count_ops(rewritten->bytes, "Clip"), 0);
  EXPECT_EQ(count_ops(rewritten->bytes, "Div"), 0);
  EXPECT_EQ(count_ops(rewritten->bytes, "Mul"), 2);  // the hard-swish products
  EXPECT_EQ(count_ops(rewritten->bytes, "Add"), 0);
  EXPECT_EQ(count_ops(rewritten->bytes, "Conv"), 4);  // the shift before the padded conv is one

  const std::vector<std::int64_t> shape{2, 3, 9, 13};
  const auto input = random_values(2 * 3 * 9 * 13, 11, -2.0f, 2.0f);
  const auto before = run_model(original, input, shape);
  const auto after = run_model(rewritten->bytes, input, shape);
  // Two images, four channels from the last convolution, and 9 x 13 kept by the padding. The exact
  // size also stops the test if the first run failed.
  ASSERT_EQ(before.size(), 2u * 4 * 9 * 13);
  EXPECT_LT(max_difference(before, after), 1e-4);
}

TEST(ModelRewrite, LeavesSharedAndUnfitNodesAlone) {
  // The conv's output and its scaled value are each read twice, so neither
  // fold applies; Clip bounds other than 0..6 are no hard-swish.
  ModelBuilder b(9);
  std::string c = b.conv("x", 3, 4, 3, 1, true, 1);
  std::string scaled = b.op("Mul", {c, b.constant({}, {2.0f})});
  std::string clipped = b.op("Clip", {b.op("Add", {scaled, b.constant({}, {3.0f})})});
  b.real("min", 0.0f);
  b.real("max", 5.0f);
  std::string y = b.op("Add", {b.op("Div", {b.op("Mul", {scaled, clipped}), b.constant({}, {6.0f})}), c});
  const std::string original = b.finish("x", y);
  // Finding nothing to fold is a success with all counts at zero, not an error.
  auto rewritten = ocr::rewrite_model(original);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text;
  EXPECT_EQ(rewritten->counts.folded_after_conv, 0u);
  EXPECT_EQ(rewritten->counts.hard_swish, 0u);
  EXPECT_EQ(rewritten->counts.folded_before_conv, 0u);
  const std::vector<std::int64_t> shape{1, 3, 6, 6};
  const auto input = random_values(3 * 36, 2);
  EXPECT_LT(max_difference(run_model(original, input, shape), run_model(rewritten->bytes, input, shape)), 1e-6);
}

TEST(ModelRewrite, NotAModel) {
  // Empty input is a valid, empty protobuf message, so a successful parse alone does not make
  // something a model.
  for (std::string bytes : {std::string(), std::string("\xff\xff\xff\xff not protobuf")}) {
    auto r = ocr::rewrite_model(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "model rewrite: the bytes are not an ONNX model");
  }
}

// A file that cannot be opened gives an empty string, which the caller has to check.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModelRewrite, RealModelsComputeTheSame) {
  ASSERT_NE(ort(), nullptr);
  struct Case {
    const char* file;
    std::vector<std::int64_t> shape;
    double tolerance;  // outputs are probabilities
  } cases[] = {
      {"ch_PP-OCRv4_rec_infer.onnx", {2, 3, 48, 200}, 1e-3},
      {"ch_PP-OCRv4_det_infer.onnx", {1, 3, 96, 160}, 1e-3},
      {"ch_ppocr_mobile_v2.0_cls_infer.onnx", {3, 3, 48, 192}, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string original = read_bytes(test::ocr_model_dir() / c.file);
    ASSERT_FALSE(original.empty());
    auto rewritten = ocr::rewrite_model(original);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().text;
    std::size_t n = 1;
    for (auto d : c.shape) n *= static_cast<std::size_t>(d);
    // Noise is enough here, since only the numbers before and after are compared and no text is
    // read.
    const auto input = random_values(n, 7);
    const auto before = run_model(original, input, c.shape);
    const auto after = run_model(rewritten->bytes, input, c.shape);
    ASSERT_FALSE(before.empty());
    EXPECT_LT(max_difference(before, after), c.tolerance);
  }
}

}  // namespace
}  // namespace qarn
