/*
 * Folds scalar arithmetic around the convolutions of an ONNX graph into their weights and biases,
 * and turns a spelled-out hard swish into HardSigmoid and Mul. rewrite_model parses the bytes,
 * lets a Rewriter edit the graph in place through run(), and serializes the result along with the
 * counts. The passes share tables that find constants by name and readers by node index, and
 * index() rebuilds these after an edit. Replaced nodes are only flagged in dead_ until drop_dead,
 * so indices hold during a pass. The exception is add_constant, which puts a node in front, so
 * callers must move the indices they hold up by one.
 */
#include "ocr/engine/model_rewrite.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

namespace qarn::ocr {
namespace {

static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");

using onnx::NodeProto;
using onnx::TensorProto;

// Raw bytes win over float_data when present, and are copied with memcpy because a string's buffer
// need not be aligned for float. A tensor that keeps its values in neither field gives an empty
// vector, so callers compare the size with element_count before relying on the values.
std::vector<float> float_values(const TensorProto& t) {
  if (!t.raw_data().empty()) {
    std::vector<float> v(t.raw_data().size() / sizeof(float));
    std::memcpy(v.data(), t.raw_data().data(), v.size() * sizeof(float));
    return v;
  }
  return {t.float_data().begin(), t.float_data().end()};
}

// float_data is cleared so that the tensor does not hold two sets of values. The dims stay as they
// are, so v must have as many elements as they say.
void set_float_values(TensorProto& t, const std::vector<float>& v) {
  t.clear_float_data();
  t.set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

// A tensor without dims is a scalar and counts 1; a negative dim makes the count 0.
std::size_t element_count(const TensorProto& t) {
  std::size_t n = 1;
  for (auto d : t.dims()) n *= d < 0 ? 0 : static_cast<std::size_t>(d);
  return n;
}

const onnx::AttributeProto* attribute(const NodeProto& n, std::string_view name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

// SAME_UPPER and SAME_LOWER count as padding without working out whether they come to zero for a
// given input; fold_before_conv then takes the form that also holds at the border. A missing
// auto_pad means NOTSET, so pads decides.
bool has_padding(const NodeProto& conv) {
  if (const auto* a = attribute(conv, "auto_pad"); a && a->s() != "NOTSET" && a->s() != "VALID") return true;
  if (const auto* a = attribute(conv, "pads"))
    for (auto p : a->ints())
      if (p != 0) return true;
  return false;
}

class Rewriter {
 public:
  explicit Rewriter(onnx::GraphProto& g) : g_(g) {
    for (const auto& o : g_.output()) graph_outputs_.insert(o.name());
    index();
  }

  RewriteCounts run() {
    // First, because scalar_operand looks for the constant only in the second input.
    put_constants_second();
    // A hard swish's Add(3) is not swallowed here: its x is also read by the Mul, so the
    // convolution before it has no sole user.
    fold_after_conv();
    hard_swish();
    fold_before_conv();
    drop_dead();
    return counts_;
  }

 private:
  onnx::GraphProto& g_;
  std::unordered_set<std::string> graph_outputs_;
  std::unordered_map<std::string, TensorProto*> constants_;
  // One entry for each input slot, not for each node: a Mul(x, x) is listed twice under x, so
  // sole_user rejects it.
  std::unordered_map<std::string, std::vector<int>> users_;
  // Parallel to the graph's node list. Dead nodes stay in place but index() skips them, so they
  // count neither as readers nor as constants.
  std::vector<bool> dead_;
  RewriteCounts counts_;
  int fresh_ = 0;

  NodeProto& node(int i) { return *g_.mutable_node(i); }

  // Needed after any change to inputs, outputs, dead_ or node order, as the tables hold node
  // indices and pointers into the graph. The resize keeps the flags already set.
  void index() {
    constants_.clear();
    users_.clear();
    dead_.resize(static_cast<std::size_t>(g_.node_size()), false);
    for (auto& t : *g_.mutable_initializer()) constants_[t.name()] = &t;
    for (int i = 0; i < g_.node_size(); ++i) {
      if (dead_[static_cast<std::size_t>(i)]) continue;
      NodeProto& n = node(i);
      if (n.op_type() == "Constant" && n.domain().empty() && n.output_size() == 1)
        for (auto& a : *n.mutable_attribute())
          if (a.name() == "value" && a.has_t()) constants_[n.output(0)] = a.mutable_t();
      for (const auto& in : n.input()) users_[in].push_back(i);
    }
  }

  // A float tensor by name, or nullptr.
  TensorProto* float_constant(const std::string& name) {
    auto it = constants_.find(name);
    if (it == constants_.end() || it->second->data_type() != TensorProto::FLOAT) return nullptr;
    return it->second;
  }

  // Takes any shape with one element, such as [1, 1, 1, 1]. The second size check turns away a
  // tensor whose stored values do not match its dims, and a non-finite value is refused so that it
  // cannot spread into folded weights.
  std::optional<float> scalar(const std::string& name) {
    TensorProto* t = float_constant(name);
    if (!t || element_count(*t) != 1) return std::nullopt;
    auto v = float_values(*t);
    if (v.size() != 1 || !std::isfinite(v[0])) return std::nullopt;
    return v[0];
  }

  std::size_t readers(const std::string& name) const {
    auto it = users_.find(name);
    return it == users_.end() ? 0 : it->second.size();
  }

  // The one node reading a value, when only it does and the value is not a
  // graph output.
  int sole_user(const std::string& name) {
    if (graph_outputs_.contains(name)) return -1;
    if (readers(name) != 1) return -1;
    return users_.at(name)[0];
  }

  bool is(const NodeProto& n, std::string_view op) const { return n.op_type() == op && n.domain().empty(); }

  // A scalar Mul or Add: the constant is made the second input.
  std::optional<float> scalar_operand(const NodeProto& n) {
    if (n.input_size() != 2 || n.output_size() != 1) return std::nullopt;
    return scalar(n.input(1));
  }

  // Invalidates node indices held by the caller: each older node ends up one place further on.
  // Pointers to nodes and tensors stay good, since the swaps exchange element pointers rather than
  // contents.
  std::string add_constant(std::vector<std::int64_t> dims, const std::vector<float>& values) {
    std::string name;
    do name = "qarn_folded_" + std::to_string(fresh_++);
    while (constants_.contains(name) || users_.contains(name));
    NodeProto* c = g_.add_node();
    c->set_op_type("Constant");
    c->add_output(name);
    auto* a = c->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    TensorProto* t = a->mutable_t();
    t->set_data_type(TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    set_float_values(*t, values);
    // Nodes must stay in topological order: the constant goes first.
    for (int i = g_.node_size() - 1; i > 0; --i) g_.mutable_node()->SwapElements(i, i - 1);
    dead_.insert(dead_.begin(), false);
    index();
    return name;
  }

  // The convolution's weights and bias when it owns them alone.
  struct ConvParams {
    TensorProto* w = nullptr;
    TensorProto* b = nullptr;  // may be absent
    std::int64_t out_channels = 0;
  };
  // The weights and bias are edited in place, so each must have exactly one reader; a tensor
  // shared by two convolutions would change both. The weights' first dim is the number of output
  // channels, and at least three dims mean at least one spatial axis. An absent bias is accepted
  // and leaves b null.
  std::optional<ConvParams> conv_params(const NodeProto& conv) {
    if (!is(conv, "Conv") || conv.input_size() < 2 || conv.output_size() != 1) return std::nullopt;
    ConvParams p;
    p.w = float_constant(conv.input(1));
    if (!p.w || p.w->dims_size() < 3 || readers(conv.input(1)) != 1) return std::nullopt;
    p.out_channels = p.w->dims(0);
    if (conv.input_size() > 2 && !conv.input(2).empty()) {
      p.b = float_constant(conv.input(2));
      if (!p.b || readers(conv.input(2)) != 1 || element_count(*p.b) != static_cast<std::size_t>(p.out_channels))
        return std::nullopt;
    }
    if (float_values(*p.w).size() != element_count(*p.w)) return std::nullopt;
    return p;
  }

  // Returns the bias, adding one of zeros if there is none. In that case the graph has grown at
  // the front, and the caller must add one to its node indices, conv_index included.
  TensorProto* ensure_bias(int conv_index, ConvParams& p) {
    if (p.b) return p.b;
    const std::string name =
        add_constant({p.out_channels}, std::vector<float>(static_cast<std::size_t>(p.out_channels), 0.0f));
    // add_constant moved every node one place on.
    NodeProto& conv = node(conv_index + 1);
    while (conv.input_size() < 3) conv.add_input("");
    conv.set_input(2, name);
    // add_constant indexed the graph before the convolution read the new name, so users_ still
    // lacks that reader.
    index();
    p.b = float_constant(name);
    return p.b;
  }

  void put_constants_second() {
    for (int i = 0; i < g_.node_size(); ++i) {
      NodeProto& n = node(i);
      // Only Mul and Add may have their inputs swapped; Div may not. A node with two constants is
      // left alone.
      if ((is(n, "Mul") || is(n, "Add")) && n.input_size() == 2 && scalar(n.input(0)) &&
          !constants_.contains(n.input(1))) {
        std::string a = n.input(0);
        n.set_input(0, n.input(1));
        n.set_input(1, a);
      }
    }
    index();
  }

  // Conv -> Mul(s) -> Add(b): the weights and bias are scaled, then shifted.
  void fold_after_conv() {
    for (int i = 0; i < g_.node_size(); ++i) {
      // Repeats on the same convolution, since after one fold its output may lead to another Mul
      // or Add. With bias 1, Mul(2) then Add(3) double the weights and make the bias 1 * 2 + 3 =
      // 5.
      for (;;) {
        if (dead_[static_cast<std::size_t>(i)]) break;
        auto p = conv_params(node(i));
        if (!p) break;
        const int u = sole_user(node(i).output(0));
        if (u < 0) break;
        const NodeProto& next = node(u);
        const bool mul = is(next, "Mul"), add = is(next, "Add");
        if (!mul && !add) break;
        auto s = scalar_operand(next);
        if (!s || next.input(0) != node(i).output(0)) break;
        if (mul) {
          auto w = float_values(*p->w);
          for (auto& x : w) x *= *s;
          set_float_values(*p->w, w);
          if (p->b) {
            auto b = float_values(*p->b);
            for (auto& x : b) x *= *s;
            set_float_values(*p->b, b);
          }
        } else {
          const bool fresh = !p->b;
          TensorProto* bt = ensure_bias(i, *p);
          if (fresh) ++i;  // the conv moved one place on
          auto b = float_values(*bt);
          for (auto& x : b) x += *s;
          set_float_values(*bt, b);
        }
        // Looked up again because ensure_bias may have moved the nodes, which leaves u one place
        // short.
        const int u2 = sole_user(node(i).output(0));
        // The convolution takes over the folded node's output name, so later readers, or a graph
        // output of that name, need no change. Its old name disappears, which is why sole_user
        // refuses graph outputs.
        node(i).set_output(0, node(u2).output(0));
        dead_[static_cast<std::size_t>(u2)] = true;
        ++counts_.folded_after_conv;
        index();
      }
    }
  }

  // x -> Add(3) -> Clip(0, 6) -> Mul(x, .) -> Div(6)  becomes
  // x -> HardSigmoid(1/6, 1/2) -> Mul(x, .).
  void hard_swish() {
    for (int i = 0; i < g_.node_size(); ++i) {
      if (dead_[static_cast<std::size_t>(i)]) continue;
      NodeProto& add = node(i);
      // The result is the same because x * clip(x + 3, 0, 6) / 6 = x * clip(x / 6 + 1/2, 0, 1).
      // For x = 1 the old chain gives 1 * 4 / 6 and the new one 1 * (1/6 + 1/2), both 2/3. Add,
      // Clip and Mul must each feed only the next step, while x may have other readers.
      if (!is(add, "Add") || scalar_operand(add) != 3.0f) continue;
      const std::string x = add.input(0);
      const int ci = sole_user(add.output(0));
      if (ci < 0 || !is(node(ci), "Clip") || !clip_is_0_6(node(ci)) || node(ci).input(0) != add.output(0)) continue;
      const int mi = sole_user(node(ci).output(0));
      if (mi < 0 || !is(node(mi), "Mul") || node(mi).input_size() != 2) continue;
      NodeProto& mul = node(mi);
      if (!((mul.input(0) == x && mul.input(1) == node(ci).output(0)) ||
            (mul.input(1) == x && mul.input(0) == node(ci).output(0))))
        continue;
      const int di = sole_user(mul.output(0));
      if (di < 0 || !is(node(di), "Div") || scalar_operand(node(di)) != 6.0f || node(di).input(0) != mul.output(0))
        continue;

      // The Add node is reused, so the HardSigmoid already stands before the Mul in topological
      // order.
      add.set_op_type("HardSigmoid");
      add.clear_input();
      add.add_input(x);
      add.clear_attribute();
      auto* alpha = add.add_attribute();
      // Must be written out, as the operator's default alpha is 0.2.
      alpha->set_name("alpha");
      alpha->set_type(onnx::AttributeProto::FLOAT);
      alpha->set_f(1.0f / 6.0f);
      auto* beta = add.add_attribute();
      beta->set_name("beta");
      beta->set_type(onnx::AttributeProto::FLOAT);
      beta->set_f(0.5f);
      mul.set_input(0, x);
      mul.set_input(1, add.output(0));
      mul.set_output(0, node(di).output(0));
      dead_[static_cast<std::size_t>(ci)] = true;
      dead_[static_cast<std::size_t>(di)] = true;
      ++counts_.hard_swish;
      index();
    }
  }

  // From opset 11 on the limits are inputs, and they count only when both are known constants. A
  // Clip with one limit missing does not match in either form.
  bool clip_is_0_6(const NodeProto& clip) {
    if (clip.input_size() == 1) {  // before opset 11: attributes
      const auto* lo = attribute(clip, "min");
      const auto* hi = attribute(clip, "max");
      return lo && hi && lo->f() == 0.0f && hi->f() == 6.0f;
    }
    if (clip.input_size() != 3) return false;
    return scalar(clip.input(1)) == 0.0f && scalar(clip.input(2)) == 6.0f;
  }

  // y -> Mul(s) [-> Add(b)] -> Conv.  conv(s*y + b) = conv_{s*W}(y) + b*sum(W)
  // without padding. With padding the border sees zeros, not b, so there the
  // shift stays in front: conv_{s*W}(y + b/s).
  void fold_before_conv() {
    for (int i = 0; i < g_.node_size(); ++i) {
      if (dead_[static_cast<std::size_t>(i)] || !is(node(i), "Mul")) continue;
      auto s = scalar_operand(node(i));
      // A zero scale is left alone, since the padded form divides by s.
      if (!s || *s == 0.0f) continue;
      int last = i, add = -1;
      float b = 0.0f;
      int next = sole_user(node(i).output(0));
      if (next >= 0 && is(node(next), "Add")) {
        auto bv = scalar_operand(node(next));
        if (!bv || node(next).input(0) != node(i).output(0)) continue;
        add = next;
        b = *bv;
        last = next;
        next = sole_user(node(next).output(0));
      }
      if (next < 0) continue;
      auto p = conv_params(node(next));
      if (!p || node(next).input(0) != node(last).output(0)) continue;
      const bool padded = has_padding(node(next));
      // The quotient can overflow even when both values are finite: 1e30 / 1e-10 is beyond the
      // float range.
      if (add >= 0 && padded && !std::isfinite(b / *s)) continue;

      auto w = float_values(*p->w);
      // The weights of one output channel, which lie together: dims [8, 4, 3, 3] give 288 / 8 =
      // 36.
      const std::size_t per = w.size() / static_cast<std::size_t>(p->out_channels);
      // Must come before the scaling below, as the sum is over the unscaled weights. With W = [1,
      // 2], s = 2 and b = 3, the bias grows by 3 * 3 = 9 and W becomes [2, 4], which matches (2p +
      // 3) * 1 + (2q + 3) * 2 = 2p + 4q + 9.
      if (add >= 0 && !padded) {
        int conv = next;
        const bool fresh = !p->b;
        TensorProto* bt = ensure_bias(conv, *p);
        if (fresh) ++i, ++add, ++conv;
        auto bias = float_values(*bt);
        for (std::size_t o = 0; o < bias.size(); ++o) {
          double sum = 0;
          for (std::size_t k = 0; k < per; ++k) sum += w[o * per + k];
          bias[o] += static_cast<float>(b * sum);
        }
        set_float_values(*bt, bias);
        next = conv;
      }
      for (auto& x : w) x *= *s;
      set_float_values(*p->w, w);

      const std::string y = node(i).input(0);
      if (add >= 0 && padded) {
        // The shift in front is a 1x1 depthwise convolution rather than an
        // Add: the run time keeps convolutions in its blocked layout, while
        // an Add of a scalar would need the tensor reordered on both sides.
        std::int64_t group = 1;
        if (const auto* a = attribute(node(next), "group")) group = a->i();
        // The weights' second dim counts input channels per group, so group 2 with dims [8, 4, 3,
        // 3] reads 8 channels.
        const std::int64_t channels = group * p->w->dims(1);
        std::vector<std::int64_t> dims{channels, 1};
        dims.resize(static_cast<std::size_t>(p->w->dims_size()), 1);
        const auto c = static_cast<std::size_t>(channels);
        const std::string ones = add_constant(dims, std::vector<float>(c, 1.0f));
        const std::string shift = add_constant({channels}, std::vector<float>(c, b / *s));
        // Each of the two add_constant calls moved the nodes by one.
        i += 2, add += 2, next += 2;
        // The Add becomes the shift and keeps its output name, so the main convolution's input
        // stays as it is. With s = 2 and b = 3 it adds 1.5, and the doubled weights then see 2 *
        // (y + 1.5) = 2y + 3.
        NodeProto& n = node(add);
        n.set_op_type("Conv");
        n.clear_input();
        n.add_input(y);
        n.add_input(ones);
        n.add_input(shift);
        n.clear_attribute();
        auto* g = n.add_attribute();
        g->set_name("group");
        g->set_type(onnx::AttributeProto::INT);
        g->set_i(channels);
        auto* k = n.add_attribute();
        k->set_name("kernel_shape");
        k->set_type(onnx::AttributeProto::INTS);
        for (std::size_t d = 2; d < dims.size(); ++d) k->add_ints(1);
      } else {
        // Any shift is already in the bias, so the convolution can read y directly.
        node(next).set_input(0, y);
        if (add >= 0) dead_[static_cast<std::size_t>(add)] = true;
      }
      dead_[static_cast<std::size_t>(i)] = true;
      ++counts_.folded_before_conv;
      index();
    }
  }

  // Dead nodes go, and constants no node reads any more.
  void drop_dead() {
    // Readers must be counted among live nodes only, so that constants used just by folded nodes
    // show up as unread. Initializers are not nodes and are not removed here.
    index();
    for (int i = 0; i < g_.node_size(); ++i) {
      const NodeProto& n = node(i);
      if (dead_[static_cast<std::size_t>(i)] || !is(n, "Constant") || n.output_size() != 1) continue;
      if (!users_.contains(n.output(0)) && !graph_outputs_.contains(n.output(0)))
        dead_[static_cast<std::size_t>(i)] = true;
    }
    auto* nodes = g_.mutable_node();
    int kept = 0;
    for (int i = 0; i < nodes->size(); ++i) {
      if (dead_[static_cast<std::size_t>(i)]) {
        ++counts_.removed_nodes;
        continue;
      }
      // When kept lags behind i, the node at kept is a dead one, so live nodes move down in their
      // old order and the dead gather at the end: A, dead, B, dead, C becomes A, B, C, dead, dead.
      if (kept != i) nodes->SwapElements(kept, i);
      ++kept;
    }
    while (nodes->size() > kept) nodes->RemoveLast();
    // Only the flags are brought up to date. constants_ and users_ still describe the graph before
    // the removal, so a pass added after this one must call index() first.
    dead_.assign(static_cast<std::size_t>(kept), false);
  }
};

}  // namespace

// The size is checked first because ParseFromArray takes an int. The edits are made on the parsed
// copy, so the caller's bytes stay unchanged.
Result<RewrittenModel> rewrite_model(std::string_view model_bytes) {
  onnx::ModelProto model;
  if (model_bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !model.ParseFromArray(model_bytes.data(), static_cast<int>(model_bytes.size())) || !model.has_graph())
    return fail("model rewrite", "the bytes are not an ONNX model");
  RewrittenModel out;
  out.counts = Rewriter(*model.mutable_graph()).run();
  if (!model.SerializeToString(&out.bytes)) return fail("model rewrite", "the rewritten model could not be written");
  return out;
}

}  // namespace qarn::ocr
