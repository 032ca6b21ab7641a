#pragma once
// Rewrites a recognition model's graph before it is loaded, keeping what it
// computes. The exported line and detection models scale and shift every
// convolution's output by learned scalars and spell hard-swish as four
// element-wise operations; ONNX Runtime folds neither, and each of those
// operations is a full pass over a large tensor that also forces layout
// reorders around the blocked convolutions. Folding the scalars into the
// convolutions' weights and bias and writing hard-swish as HardSigmoid and
// Mul removes about a third of the models' run time.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qarn::ocr {

struct RewriteCounts {
  std::size_t folded_after_conv = 0;   // Mul or Add by a scalar on a convolution's output
  std::size_t folded_before_conv = 0;  // Mul (and Add) by a scalar on a convolution's input
  std::size_t hard_swish = 0;          // Add 3, Clip 0..6, Mul, Div 6 -> HardSigmoid, Mul
  std::size_t removed_nodes = 0;
};

struct RewrittenModel {
  std::string bytes;  // serialised model
  RewriteCounts counts;
};

// Fails only when the bytes are not a model; a model holding none of the
// patterns comes back with the same graph.
Result<RewrittenModel> rewrite_model(std::string_view model_bytes);

}  // namespace qarn::ocr
