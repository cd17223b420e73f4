// Operations that move elements without arithmetic, for any element type: reshape,
// transpose, slice, concat, pad, gather, take, identity, cast and the injected failure.

#include "platform/base/PrintableText.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/ops/ModelOp.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"

#include <algorithm>

#include <cstring>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

// Row-major strides in elements: the last axis has stride 1 and each earlier axis the product of
// all extents after it, so shape [2,3,4] gives [12,4,1]. An empty shape gives an empty vector,
// because the loop condition fails at once.
std::vector<std::int64_t> rowMajorStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Copies y[o] = x[base + offset(o)] over `shape` with the given source strides, for an
// element size of 2, 4 or 8 bytes.
template <typename E>
void gatherWalk(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                const std::vector<std::int64_t>& zeros, std::int64_t base, const void* x, void* y) {
  // The walk starts at element `base` of the input; walk2 hands the lambda the output index and
  // the input index of each element, and the third index is not used here.
  const E* in = static_cast<const E*>(x) + base;
  E* out = static_cast<E*>(y);
  walk2(shape, strides, zeros,
        [&](std::int64_t o, std::int64_t i, std::int64_t) { out[o] = in[i]; });
}

// Picks the copy loop by element size: 2 and 4 bytes get their own loops, and any other size takes
// the 8-byte loop.
void stridedRead(std::size_t elementSize, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& strides, const std::vector<std::int64_t>& zeros,
                 std::int64_t base, const void* x, void* y) {
  switch (elementSize) {
    case 2:
      return gatherWalk<std::uint16_t>(shape, strides, zeros, base, x, y);
    case 4:
      return gatherWalk<std::uint32_t>(shape, strides, zeros, base, x, y);
    default:
      return gatherWalk<std::uint64_t>(shape, strides, zeros, base, x, y);
  }
}

// Copies the whole first input to the first output byte for byte. The byte count is fixed when the
// op is made, which fits identity, reshape and a cast to the same type, since none of them
// reorders the row-major bytes.
class CopyKernel final : public ModelOp {
 public:
  explicit CopyKernel(std::size_t bytes) : bytes_(bytes) {}
  void run(const OpRun& r) const override { std::memcpy(r.outputs[0], r.inputs[0], bytes_); }

 private:
  std::size_t bytes_;
};

// Reads the input through strides: transpose and slice. At creation the axes are merged
// where they stay adjacent; then rows whose last axis is contiguous are copied whole, a
// last axis read across rows is transposed in tiles, and the rest walks element by
// element. Rows and tiles are split across the runtime's threads.
class StridedKernel final : public ModelOp {
 public:
  // Set by the maker before prepare(): `shape` is the output shape, `strides` the input stride in
  // elements of each output axis, and `base` the input element of output element 0.
  std::size_t elementSize;
  std::vector<std::int64_t> shape, strides, zeros;
  std::int64_t base = 0;

  // Must run after the public fields are filled and before run(), since it builds the merged
  // layout and picks the mode that copy() follows.
  void prepare() {
    std::vector<std::int64_t> s, st;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      // Axes of extent 1 never move the index, so they are dropped before merging.
      if (shape[d] == 1) continue;
      // An axis folds into the kept one before it when a full sweep of it ends exactly one outer
      // step on. For strides [12,4,1] over shape [2,3,4] this gives [6] then [24] with stride 1:
      // one contiguous row.
      if (!s.empty() && st.back() == strides[d] * shape[d]) {
        s.back() *= shape[d];
        st.back() = strides[d];
      } else {
        s.push_back(shape[d]);
        st.push_back(strides[d]);
      }
    }
    merged_ = s;
    mergedStrides_ = st;
    const std::size_t rank = s.size();
    // Rows mode applies when the last merged axis is contiguous, or when every axis had extent 1.
    // Tiles mode applies when only the axis before it is contiguous, which is a transpose of the
    // last two. Any other layout falls back to the element walk.
    if (rank == 0 || st[rank - 1] == 1) {
      mode_ = Mode::rows;
    } else if (rank >= 2 && st[rank - 2] == 1) {
      mode_ = Mode::tiles;
    } else {
      mode_ = Mode::walk;
    }
  }

  // Picks the copy width from the element size, in the same way as stridedRead.
  void run(const OpRun& r) const override {
    switch (elementSize) {
      case 2:
        return copy<std::uint16_t>(r.inputs[0], r.outputs[0]);
      case 4:
        return copy<std::uint32_t>(r.inputs[0], r.outputs[0]);
      default:
        return copy<std::uint64_t>(r.inputs[0], r.outputs[0]);
    }
  }

 private:
  enum class Mode { rows, tiles, walk };
  // Side of the square tiles, in elements, used in tiles mode.
  static constexpr std::int64_t kTile = 32;

  // The input offset of row `row` of the merged shape without its last `tail` axes.
  std::int64_t rowOffset(std::int64_t row, std::size_t tail) const {
    std::int64_t offset = 0;
    for (std::size_t d = merged_.size() - tail; d-- > 0;) {
      offset += (row % merged_[d]) * mergedStrides_[d];
      row /= merged_[d];
    }
    return offset;
  }

  template <typename E>
  void copy(const void* x, void* y) const {
    const E* in = static_cast<const E*>(x) + base;
    E* out = static_cast<E*>(y);
    const std::size_t rank = merged_.size();
    // The walk reads the unmerged shape, strides and zeros through stridedRead, so it does not use
    // the merged layout.
    if (mode_ == Mode::walk) {
      stridedRead(elementSize, shape, strides, zeros, base, x, y);
      return;
    }
    if (mode_ == Mode::rows) {
      // Each row is `inner` contiguous elements. A chunk holds about 2^15 elements and at least
      // one row, so with inner 1024 a chunk is 32 rows.
      const std::int64_t inner = rank == 0 ? 1 : merged_[rank - 1];
      const std::int64_t rows = elementCount(merged_) / inner;
      parallelFor(rows, std::max<std::int64_t>(1, (std::int64_t{1} << 15) / inner),
                  [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t row = begin; row < end; ++row) {
                      // Output rows are packed one after another, while input rows start wherever
                      // rowOffset puts them. With rank 0 the single element sits at offset 0.
                      std::memcpy(out + row * inner, in + (rank == 0 ? 0 : rowOffset(row, 1)),
                                  static_cast<std::size_t>(inner) * sizeof(E));
                    }
                  });
      return;
    }
    // out[b, i, j] = in[b·sb + i + j·sj]: a batch of transposes, done in square tiles.
    const std::int64_t rowsI = merged_[rank - 2];
    const std::int64_t cols = merged_[rank - 1];
    const std::int64_t strideJ = mergedStrides_[rank - 1];
    // Tile counts round up, so 70 rows make 3 tiles. The last tile is cut to rows 64 to 69 by the
    // min in i1.
    const std::int64_t tilesI = (rowsI + kTile - 1) / kTile;
    const std::int64_t tilesJ = (cols + kTile - 1) / kTile;
    const std::int64_t batches = elementCount(merged_) / (rowsI * cols);
    // The flat task index runs over batch, tile row and tile column, with the column varying
    // fastest. Each chunk takes at least 4 tiles.
    parallelFor(batches * tilesI * tilesJ, 4, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        const std::int64_t b = t / (tilesI * tilesJ);
        const std::int64_t ti = (t / tilesJ) % tilesI;
        const std::int64_t tj = t % tilesJ;
        const E* source = in + rowOffset(b, 2);
        E* target = out + b * rowsI * cols;
        const std::int64_t i1 = std::min(rowsI, (ti + 1) * kTile);
        const std::int64_t j1 = std::min(cols, (tj + 1) * kTile);
        for (std::int64_t i = ti * kTile; i < i1; ++i) {
          for (std::int64_t j = tj * kTile; j < j1; ++j)
            target[i * cols + j] = source[i + j * strideJ];
        }
      }
    });
  }

  // Written only by prepare(); until then mode_ stays on the element walk.
  std::vector<std::int64_t> merged_, mergedStrides_;
  Mode mode_ = Mode::walk;
};

// The op's single output has type `out`, and the kernel copies exactly out.byteCount() bytes.
OpDefinition copyDefinition(const TensorType& out) {
  return defineOp(std::make_unique<CopyKernel>(out.byteCount()), {out});
}

// Takes exactly one input and no attributes; the output has the input's type and shape.
OpDefinition makeIdentity(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes(s.attributes).finish();
  return copyDefinition(s.inputs[0]);
}

// At most one entry may be -1, and it is inferred from the input's element count. Every other
// entry must lie in [1, kMaxTensorElements], and their product is kept within that limit by
// dividing before multiplying.
OpDefinition makeReshape(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  auto shape = attributes.list("shape");
  attributes.finish();
  const auto& x = s.inputs[0];
  if (shape.size() > kMaxRank) opFail("the shape has more than 8 axes");
  std::int64_t known = 1;
  // `inferred` equal to shape.size() means no -1 has been seen yet.
  std::size_t inferred = shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred != shape.size()) opFail("the shape has more than one -1");
      inferred = i;
    } else if (shape[i] < 1 || shape[i] > kMaxTensorElements ||
               known > kMaxTensorElements / shape[i]) {
      opFail("the shape " + shapeText(shape) + " is invalid");
    } else {
      known *= shape[i];
    }
  }
  if (inferred != shape.size()) {
    // An inferred extent needs the known product to divide the input count: 24 elements reshaped
    // to [2,-1,3] give 4, while [5,-1] fails here.
    if (x.count() % known != 0)
      opFail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
    shape[inferred] = x.count() / known;
  }
  // Also catches a shape without -1 whose product differs from the input count.
  if (elementCount(shape) != x.count())
    opFail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
  return copyDefinition(TensorType{x.dataType, shape});
}

// Output axis i is input axis perm[i], read at that axis's row-major stride. For x [2,3] and perm
// [1,0] the kernel gets shape [3,2] and strides [1,3], which prepare() turns into tiles mode.
OpDefinition makeTranspose(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const auto perm = attributes.list("perm");
  attributes.finish();
  const auto& x = s.inputs[0];
  if (perm.size() != x.shape.size())
    opFail("perm " + shapeText(perm) + " does not fit rank " + std::to_string(x.shape.size()));
  std::vector<bool> seen(perm.size(), false);
  const auto inStrides = rowMajorStrides(x.shape);
  auto k = std::make_unique<StridedKernel>();
  for (auto p : perm) {
    // The range and duplicate checks come before `seen` and x.shape are indexed with p, so a bad p
    // never indexes out of bounds.
    if (p < 0 || p >= static_cast<std::int64_t>(perm.size()) || seen[static_cast<std::size_t>(p)]) {
      opFail("perm " + shapeText(perm) + " is not a permutation");
    }
    seen[static_cast<std::size_t>(p)] = true;
    k->shape.push_back(x.shape[static_cast<std::size_t>(p)]);
    k->strides.push_back(inStrides[static_cast<std::size_t>(p)]);
  }
  k->elementSize = byteSize(x.dataType);
  k->zeros.assign(perm.size(), 0);
  k->prepare();
  TensorType out{x.dataType, k->shape};
  return defineOp(std::move(k), {out});
}

// Begin, end and step need one entry per axis, and step defaults to 1 on every axis. The output
// extent is ceil((e−b)/step), the input stride is scaled by step, and base collects b times each
// stride.
OpDefinition makeSlice(const OpSignature& s) {
  expectInputs(s, 1, 1);
  const auto& x = s.inputs[0];
  const std::size_t rank = x.shape.size();
  OpAttributes attributes(s.attributes);
  const auto begin = attributes.list("begin");
  const auto end = attributes.list("end");
  const auto step = attributes.list("step", std::vector<std::int64_t>(rank, 1));
  attributes.finish();
  if (begin.size() != rank || end.size() != rank || step.size() != rank) {
    opFail("begin, end and step need one entry per axis of " + shapeText(x.shape));
  }
  const auto inStrides = rowMajorStrides(x.shape);
  auto k = std::make_unique<StridedKernel>();
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t n = x.shape[i];
    auto clampIndex = [n](std::int64_t v) {
      // A negative index counts from the end, anything below −n becomes 0, and anything above n
      // becomes n. With n 10, begin −3 becomes 7 and end 100 becomes 10; with step 2 the axis
      // takes elements 7 and 9.
      if (v < 0) v = v < -n ? 0 : v + n;
      return v > n ? n : v;
    };
    const std::int64_t b = clampIndex(begin[i]);
    const std::int64_t e = clampIndex(end[i]);
    if (step[i] < 1) opFail("step " + std::to_string(step[i]) + " is below 1");
    // A slice whose clamped end is at or before its begin is rejected, so an axis never gets
    // extent 0.
    if (e <= b) opFail("the slice of axis " + std::to_string(i) + " is empty");
    k->shape.push_back((e - b + step[i] - 1) / step[i]);
    k->strides.push_back(inStrides[i] * step[i]);
    k->base += b * inStrides[i];
  }
  k->elementSize = byteSize(x.dataType);
  k->zeros.assign(rank, 0);
  k->prepare();
  TensorType out{x.dataType, k->shape};
  return defineOp(std::move(k), {out});
}

// The output is `outer` groups, each holding the matching block of every input in input order.
class ConcatKernel final : public ModelOp {
 public:
  std::int64_t outer;
  std::vector<std::size_t> blockBytes;  // per input: its extent on the axis x inner x element size
  void run(const OpRun& r) const override {
    auto* y = static_cast<unsigned char*>(r.outputs[0]);
    // Input j's o-th block starts at o times blockBytes[j], since each input is
    // outer×blockBytes[j] contiguous bytes.
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::size_t j = 0; j < blockBytes.size(); ++j) {
        std::memcpy(y, static_cast<const unsigned char*>(r.inputs[j]) + o * blockBytes[j],
                    blockBytes[j]);
        y += blockBytes[j];
      }
    }
  }
};

// All inputs must share the data type, the rank and every extent except the axis. The axis extents
// are summed and checked against kMaxTensorElements after each addition.
OpDefinition makeConcat(const OpSignature& s) {
  if (s.inputs.empty()) opFail("takes at least one input");
  OpAttributes attributes(s.attributes);
  const auto axisValue = attributes.integer("axis");
  attributes.finish();
  const auto& first = s.inputs[0];
  const auto axis = normalizeAxis(axisValue, first.shape.size());
  auto out = first.shape;
  out[axis] = 0;
  auto k = std::make_unique<ConcatKernel>();
  // `inner` can come from the first input because every input matches it off the axis. For [2,3,4]
  // and [2,5,4] on axis 1 with 4-byte elements, outer is 2 and the blocks are 48 and 80 bytes,
  // giving [2,8,4].
  const std::int64_t inner = extentProduct(first.shape, axis + 1, first.shape.size());
  for (const auto& input : s.inputs) {
    if (input.dataType != first.dataType) opFail("the inputs differ in type");
    auto a = input.shape;
    auto b = first.shape;
    if (a.size() != b.size()) opFail("the inputs differ in rank");
    a[axis] = b[axis] = 0;
    if (a != b)
      opFail("the inputs " + shapeText(input.shape) + " and " + shapeText(first.shape) +
             " differ off the axis");
    out[axis] += input.shape[axis];
    if (out[axis] > kMaxTensorElements) opFail("the result is too large");
    k->blockBytes.push_back(static_cast<std::size_t>(input.shape[axis] * inner) *
                            byteSize(first.dataType));
  }
  expectValidShape(out);
  k->outer = extentProduct(first.shape, 0, axis);
  return defineOp(std::move(k), {TensorType{first.dataType, out}});
}

// Constant or reflect padding, row by row: each output row (every axis but the last)
// comes from one input row, or is all padding.
class PadKernel final : public ModelOp {
 public:
  // `pads` holds two entries per axis: pads[2d] comes before axis d and pads[2d+1] after it.
  // `value` is the constant fill, which reflect mode never writes.
  DT type;
  double value;
  bool reflect;
  std::vector<std::int64_t> inShape, outShape, pads;

  void run(const OpRun& r) const override {
    switch (byteSize(type)) {
      case 2:
        return fill<std::uint16_t>(r);
      case 4:
        return fill<std::uint32_t>(r);
      default:
        return fill<std::uint64_t>(r);
    }
  }

 private:
  // The input index of output index `o` on axis d, or -1 in constant padding.
  std::int64_t source(std::size_t d, std::int64_t o) const {
    const std::int64_t n = inShape[d];
    std::int64_t i = o - pads[2 * d];
    if (i >= 0 && i < n) return i;
    if (!reflect) return -1;
    return i < 0 ? -i : 2 * (n - 1) - i;
  }

  template <typename E>
  void fill(const OpRun& r) const {
    const E* in = static_cast<const E*>(r.inputs[0]);
    E* out = static_cast<E*>(r.outputs[0]);
    // The pad element is built once in the output type by storeElement.
    E pad{};
    storeElement(type, &pad, 0, value);
    const std::size_t rank = outShape.size();
    // With rank 0 the op copies the single element.
    if (rank == 0) {
      out[0] = in[0];
      return;
    }
    const std::int64_t width = outShape[rank - 1];
    const std::int64_t n = inShape[rank - 1];
    const std::int64_t before = pads[2 * (rank - 1)];
    const std::int64_t rows = elementCount(outShape) / width;
    for (std::int64_t row = 0; row < rows; ++row) {
      E* line = out + row * width;
      // Walks the row's output indices on every axis but the last, innermost first. `scale`
      // accumulates input extents so that `offset` ends as the input element where the source row
      // starts, and one constant-padded axis makes the whole row padding.
      std::int64_t offset = 0, rest = row, scale = n;
      bool inside = true;
      for (std::size_t d = rank - 1; d-- > 0;) {
        const std::int64_t i = source(d, rest % outShape[d]);
        rest /= outShape[d];
        inside = inside && i >= 0;
        offset += i * scale;
        scale *= inShape[d];
      }
      if (!inside) {
        std::fill_n(line, width, pad);
        continue;
      }
      const E* from = in + offset;
      // Leading positions mirror from the row start: with 2 before, j 0 reads from[2] and j 1
      // reads from[1], matching source().
      for (std::int64_t j = 0; j < before; ++j) line[j] = reflect ? from[before - j] : pad;
      std::memcpy(line + before, from, static_cast<std::size_t>(n) * sizeof(E));
      // Trailing positions past the copied n elements go through source() on the last axis, or
      // take the pad.
      for (std::int64_t j = before + n; j < width; ++j)
        line[j] = reflect ? from[source(rank - 1, j)] : pad;
    }
  }
};

// The mode must be constant or reflect, pads must have two entries per axis, each in [0,
// kMaxTensorElements], and a reflect pad must stay below its axis extent. For x [3,4] with pads
// [0,0,1,2] the output is [3,7].
OpDefinition makePad(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const auto pads = attributes.list("pads");
  const double value = attributes.real("value", 0.0);
  const auto mode = attributes.text("mode", "constant");
  attributes.finish();
  const auto& x = s.inputs[0];
  if (mode != "constant" && mode != "reflect")
    opFail("the mode " + printable(mode) + " is neither constant nor reflect");
  const bool reflect = mode == "reflect";
  if (pads.size() != 2 * x.shape.size())
    opFail("pads needs two entries per axis of " + shapeText(x.shape));
  // The fill value must suit the input's element type.
  if (auto problem = constantValueProblem(x.dataType, value); !problem.empty()) opFail(problem);
  std::vector<std::int64_t> out = x.shape;
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (auto p : {pads[2 * i], pads[2 * i + 1]}) {
      if (p < 0 || p > kMaxTensorElements)
        opFail("a pad of " + std::to_string(p) + " is out of range");
      if (reflect && p >= x.shape[i]) {
        opFail("a reflect pad of " + std::to_string(p) + " is not below the extent " +
               std::to_string(x.shape[i]));
      }
      out[i] += p;
    }
  }
  expectValidShape(out);
  auto k = std::make_unique<PadKernel>();
  k->type = x.dataType;
  k->value = value;
  k->reflect = reflect;
  k->inShape = x.shape;
  k->outShape = out;
  k->pads = pads;
  return defineOp(std::move(k), {TensorType{x.dataType, out}});
}

// The output is `outer` groups, each holding one innerBytes block per index. Every index is
// checked before any copy, so a bad index fails with the output untouched.
class GatherKernel final : public ModelOp {
 public:
  std::int64_t outer, n, indexCount;
  std::size_t innerBytes;
  void run(const OpRun& r) const override {
    const auto* data = static_cast<const unsigned char*>(r.inputs[0]);
    const auto* indices = static_cast<const std::int32_t*>(r.inputs[1]);
    auto* y = static_cast<unsigned char*>(r.outputs[0]);
    for (std::int64_t k = 0; k < indexCount; ++k) {
      if (indices[k] < 0 || indices[k] >= n) {
        opFail("gather: index " + std::to_string(indices[k]) + " is out of range [0, " +
               std::to_string(n) + ")");
      }
    }
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t k = 0; k < indexCount; ++k) {
        std::memcpy(y, data + (o * n + indices[k]) * innerBytes, innerBytes);
        y += innerBytes;
      }
    }
  }
};

// The output shape is the data axes before `axis`, then the indices' shape, then the data axes
// after it. Data [4,5,6] on axis 1 with indices [2,3] gives [4,2,3,6], with outer 4, n 5 and
// blocks of 6 elements.
OpDefinition makeGather(const OpSignature& s) {
  expectInputs(s, 2, 2);
  OpAttributes attributes(s.attributes);
  const auto axisValue = attributes.integer("axis", 0);
  attributes.finish();
  const auto& data = s.inputs[0];
  const auto& indices = s.inputs[1];
  // Indices must be int32, which is the width the kernel reads them at.
  expectType(indices, {DT::int32}, "the indices");
  const auto axis = normalizeAxis(axisValue, data.shape.size());
  std::vector<std::int64_t> out(data.shape.begin(),
                                data.shape.begin() + static_cast<std::ptrdiff_t>(axis));
  out.insert(out.end(), indices.shape.begin(), indices.shape.end());
  out.insert(out.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1,
             data.shape.end());
  expectValidShape(out);
  auto k = std::make_unique<GatherKernel>();
  k->outer = extentProduct(data.shape, 0, axis);
  k->n = data.shape[axis];
  k->indexCount = indices.count();
  k->innerBytes = static_cast<std::size_t>(extentProduct(data.shape, axis + 1, data.shape.size())) *
                  byteSize(data.dataType);
  return defineOp(std::move(k), {TensorType{data.dataType, out}});
}

// Treats the data as a flat run of `count` elements, whichever its shape. Each index is checked
// just before its own copy, so the elements before a bad index are already written when it fails.
class TakeKernel final : public ModelOp {
 public:
  std::int64_t count, indexCount;
  std::size_t elementSize;
  void run(const OpRun& r) const override {
    const auto* data = static_cast<const unsigned char*>(r.inputs[0]);
    const auto* indices = static_cast<const std::int32_t*>(r.inputs[1]);
    auto* y = static_cast<unsigned char*>(r.outputs[0]);
    for (std::int64_t k = 0; k < indexCount; ++k) {
      if (indices[k] < 0 || indices[k] >= count) {
        opFail("take: index " + std::to_string(indices[k]) + " is out of range [0, " +
               std::to_string(count) + ")");
      }
      // The output element k lands at byte k·elementSize, so the output has the indices' shape.
      std::memcpy(y + k * elementSize, data + indices[k] * elementSize, elementSize);
    }
  }
};

OpDefinition makeTake(const OpSignature& s) {
  expectInputs(s, 2, 2);
  OpAttributes(s.attributes).finish();
  expectType(s.inputs[1], {DT::int32}, "the indices");
  auto k = std::make_unique<TakeKernel>();
  k->count = s.inputs[0].count();
  k->indexCount = s.inputs[1].count();
  k->elementSize = byteSize(s.inputs[0].dataType);
  return defineOp(std::move(k), {TensorType{s.inputs[0].dataType, s.inputs[1].shape}});
}

// Converts element by element, reading each value as `from` and storing it as `to`.
class CastKernel final : public ModelOp {
 public:
  DT from, to;
  std::int64_t count;
  void run(const OpRun& r) const override {
    for (std::int64_t i = 0; i < count; ++i)
      storeElement(to, r.outputs[0], i, loadElement(from, r.inputs[0], i));
  }
};

// The `dtype` attribute is a file type code. A code that matches the input type makes a plain byte
// copy instead of a conversion.
OpDefinition makeCast(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const auto code = attributes.integer("dtype");
  attributes.finish();
  DT to;
  if (!typeFromFileCode(code, to))
    opFail("dtype " + std::to_string(code) + " names no element type");
  const auto& x = s.inputs[0];
  if (to == x.dataType) return copyDefinition(x);
  auto k = std::make_unique<CastKernel>();
  k->from = x.dataType;
  k->to = to;
  k->count = x.count();
  return defineOp(std::move(k), {TensorType{to, x.shape}});
}

}  // namespace

// Binds each op name in `t` to the function that checks the op's signature and builds its kernel.
void addDataMovementOps(OpTable& t) {
  t["identity"] = makeIdentity;
  t["reshape"] = makeReshape;
  t["transpose"] = makeTranspose;
  t["slice"] = makeSlice;
  t["concat"] = makeConcat;
  t["pad"] = makePad;
  t["gather"] = makeGather;
  t["take"] = makeTake;
  t["cast"] = makeCast;
}

}  // namespace platform
