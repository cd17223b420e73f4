#pragma once
// Checks a checkpoint's tensors against what its configuration implies: exactly the keys a
// set of that shape holds (none missing, none unknown), each with its shape and a type the
// importer reads. Also reads the shape the tensors themselves show, for telling which
// version a checkpoint is and for checking one without its configuration. Stateless.

#include "engine/Conformer/SetShape.hpp"
#include "engine/Import/NemoConfig.hpp"

#include "platform/checkpoint/StateDict.hpp"

#include <optional>
#include <string>

namespace korvane::import {

// Throws ImportError naming the first key missing, unknown, of another shape or of a type
// that is not read; and, where the configuration left use_bias out, when the keys show that
// the biases are not there.
void checkTensors(const NemoConfig& config, const platform::checkpoint::StateDict& tensors);

// The widths and depths the tensors show (the flags are taken as set: xscaling cannot be
// seen in the tensors). Throws ImportError when a tensor it reads them from is missing or
// has an unexpected rank.
conformer::SetShape shapeOfTensors(const platform::checkpoint::StateDict& tensors);

// The widths `shape` differs from `expected` in, as "encoder.d_model is 64, not 1024"-style
// text naming the config fields; nothing when they agree. A version is its widths: the
// encoder's depth and the flags are not compared.
std::optional<std::string> shapeDifference(const conformer::SetShape& shape,
                                           const conformer::SetShape& expected);

}  // namespace korvane::import
