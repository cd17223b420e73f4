#include "platform/coreml/ops/BandChain.hpp"

#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/HugePageBlock.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// The rows each stage of a chain of convolutions holds and makes, band after band of the
// last stage's output rows [begin, end). A stage but the last holds rows [first, last) of
// its output after a band, of which it made [made, last) in that band; before, it held
// rows from `previousFirst` on, and keeps those from `first` on.
class BandWalk {
 public:
  struct Rows {
    std::int64_t first = 0, last = 0, made = 0, previousFirst = 0;
  };

  BandWalk(const std::vector<const RowBandKernel*>& stages, std::int64_t bandRows,
           std::int64_t begin, std::int64_t end)
      : stages_(stages),
        bandRows_(bandRows),
        begin_(begin),
        end_(end),
        rows_(stages.size()),
        needed_(stages.size()) {}

  // Moves on to the next band; false after the last.
  bool next() {
    if (begin_ >= end_) return false;
    const std::size_t n = stages_.size();
    needed_[n - 1] = {begin_, std::min(begin_ + bandRows_, end_)};
    for (std::size_t k = n - 1; k > 0; --k)
      needed_[k - 1] = stages_[k]->inputRows(needed_[k].first, needed_[k].second);
    for (std::size_t k = 0; k < n; ++k) {
      auto& r = rows_[k];
      const auto [first, last] = needed_[k];
      r.previousFirst = r.first;
      if (k + 1 == n || first >= r.last) {
        r.first = r.made = first;
      } else {
        r.first = first;
        r.made = r.last;
      }
      r.last = last;
    }
    begin_ = needed_[n - 1].second;
    return true;
  }
  const Rows& rows(std::size_t stage) const { return rows_[stage]; }

 private:
  const std::vector<const RowBandKernel*>& stages_;
  std::int64_t bandRows_;
  std::int64_t begin_, end_;
  std::vector<Rows> rows_;
  std::vector<std::pair<std::int64_t, std::int64_t>> needed_;
};

}  // namespace

BandChains BandChains::find(const ModelGraph& graph, const std::vector<bool>& atLoad,
                            std::size_t bandBytes) {
  // A chain starts at a convolution and goes on through each next node that reads the
  // value before it as its data, when nothing else reads that value and it is no output
  // of the model: an activation, or another convolution.
  const auto& nodes = graph.nodes();
  const std::size_t valueCount = graph.valueCount();
  std::vector<std::uint32_t> readers(valueCount, 0);
  for (const auto& node : nodes) {
    for (auto v : node.inputs) ++readers[v];
  }
  for (const auto& output : graph.outputs()) ++readers[output.value];
  BandChains found;
  found.chainOf.assign(nodes.size(), -1);
  found.inChain.assign(valueCount, false);
  for (std::size_t i = 0; i < nodes.size();) {
    const RowBandKernel* first = nodes[i].kernel->rowBands();
    if (!first || atLoad[i]) {
      ++i;
      continue;
    }
    BandChain chain;
    chain.stages = {i};
    chain.kernels = {first};
    chain.activations.emplace_back();
    std::size_t last = i;
    for (; last + 1 < nodes.size(); ++last) {
      const auto& next = nodes[last + 1];
      const std::uint32_t value = nodes[last].outputs[0];
      if (readers[value] != 1 || next.inputs.empty() || next.inputs[0] != value) break;
      if (next.kernel->spans() && next.inputs.size() == 1) {
        chain.activations.back().push_back(last + 1);
      } else if (const RowBandKernel* kernel = next.kernel->rowBands()) {
        chain.stages.push_back(last + 1);
        chain.kernels.push_back(kernel);
        chain.activations.emplace_back();
      } else {
        break;
      }
    }
    chain.lastNode = last;
    chain.input = nodes[i].inputs[0];
    chain.output = nodes[last].outputs[0];
    if (chain.stages.size() >= 2 && chain.layOut(bandBytes)) {
      for (std::size_t j = i; j <= last; ++j) {
        found.chainOf[j] = static_cast<std::int32_t>(found.chains.size());
        if (j < last) found.inChain[nodes[j].outputs[0]] = true;
      }
      found.chains.push_back(std::move(chain));
    }
    i = last + 1;
  }
  return found;
}

bool BandChain::layOut(std::size_t bandBytes) {
  const std::size_t n = kernels.size();
  const std::int64_t rowsOut = kernels.back()->geometry().rowsOut;
  // The values inside the chain, which banding spares.
  std::size_t whole = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const auto g = kernels[k]->geometry();
    whole +=
        static_cast<std::size_t>(g.batch * g.channelsOut * g.rowsOut * g.widthOut) * sizeof(float);
  }
  if (whole <= bandBytes) return false;
  // The output rows are split into one segment per thread, each run band after band on
  // its own thread with buffers of its own; fewer when bands of one row would not fit.
  // The buffers and the largest convolution scratch of a segment in bands of `rows` rows.
  auto layout = [&](std::int64_t rows, BandChain& into) {
    std::vector<std::int64_t> held(n - 1, 0), widest(n, 0);
    for (std::int64_t segment = 0; segment < segments; ++segment) {
      const auto [begin, end] = segmentRows(segment);
      BandWalk walk(kernels, rows, begin, end);
      while (walk.next()) {
        for (std::size_t k = 0; k < n; ++k) {
          const auto& r = walk.rows(k);
          if (k + 1 < n) held[k] = std::max(held[k], r.last - r.first);
          widest[k] = std::max(widest[k], r.last - r.made);
        }
      }
    }
    std::size_t bytes = 0;
    into.bufferOffsets.clear();
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const auto g = kernels[k]->geometry();
      into.bufferOffsets.push_back(bytes);
      bytes += HugePageBlock::alignUp(
          static_cast<std::size_t>(held[k] * g.channelsOut * g.widthOut) * sizeof(float));
    }
    std::size_t convolution = 0;
    for (std::size_t k = 0; k < n; ++k)
      convolution = std::max(convolution, kernels[k]->bandScratchBytes(widest[k]));
    into.convolutionScratchOffset = bytes;
    into.capacity = std::move(held);
    into.bandRows = rows;
    into.segmentBytes = bytes + HugePageBlock::alignUp(convolution);
    into.scratchBytes = into.segmentBytes * static_cast<std::size_t>(segments);
    return into.scratchBytes;
  };
  BandChain probe = *this;
  segments = std::min<std::int64_t>(runtimeThreads(), rowsOut);
  while (segments > 1 && layout(1, probe) > bandBytes) --segments;
  // The most rows whose buffers fit the budget (at least one); the bytes grow with the rows.
  std::int64_t low = 1;
  std::int64_t high = (rowsOut + segments - 1) / segments;
  while (low < high) {
    const std::int64_t middle = low + (high - low + 1) / 2;
    if (layout(middle, probe) <= bandBytes) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  layout(low, *this);
  return scratchBytes < whole;
}

std::pair<std::int64_t, std::int64_t> BandChain::segmentRows(std::int64_t segment) const {
  const std::int64_t rowsOut = kernels.back()->geometry().rowsOut;
  return {rowsOut * segment / segments, rowsOut * (segment + 1) / segments};
}

void BandChain::run(const ModelGraph& graph, const void* const* operands,
                    const std::vector<std::size_t>& operandStart, const float* input, float* output,
                    std::uint8_t* scratch, ProductPlans& products) const {
  if (segments == 1)
    return runSegment(graph, operands, operandStart, input, output, 0, scratch, products);
  // Each segment's products run single-threaded, side by side.
  SerialBlasScope serial;
  parallelForCatching(segments, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t segment = first; segment < last; ++segment) {
      runSegment(graph, operands, operandStart, input, output, segment,
                 scratch + static_cast<std::size_t>(segment) * segmentBytes, products);
    }
  });
}

void BandChain::runSegment(const ModelGraph& graph, const void* const* operands,
                           const std::vector<std::size_t>& operandStart, const float* input,
                           float* output, std::int64_t segment, std::uint8_t* scratch,
                           ProductPlans& products) const {
  const auto& nodes = graph.nodes();
  const std::size_t n = kernels.size();
  void* convolutionScratch = scratch + convolutionScratchOffset;
  const auto front = kernels.front()->geometry();
  const auto back = kernels.back()->geometry();
  const auto [begin, end] = segmentRows(segment);
  for (std::int64_t b = 0; b < front.batch; ++b) {
    BandWalk walk(kernels, bandRows, begin, end);
    while (walk.next()) {
      for (std::size_t k = 0; k < n; ++k) {
        const auto g = kernels[k]->geometry();
        const auto& rows = walk.rows(k);
        RowBandKernel::Band in{input + b * front.channelsIn * front.rowsIn * front.widthIn, 0,
                               front.rowsIn * front.widthIn};
        if (k > 0) {
          in = {reinterpret_cast<const float*>(scratch + bufferOffsets[k - 1]),
                walk.rows(k - 1).first, capacity[k - 1] * g.widthIn};
        }
        float* out = nullptr;
        std::int64_t stride = 0;
        if (k + 1 == n) {
          stride = back.rowsOut * back.widthOut;
          out = output + b * back.channelsOut * stride + rows.made * g.widthOut;
        } else {
          // Keep the rows the next stage reads again at the front
          // of the buffer.
          auto* buffer = reinterpret_cast<float*>(scratch + bufferOffsets[k]);
          stride = capacity[k] * g.widthOut;
          const std::int64_t kept = (rows.made - rows.first) * g.widthOut;
          const std::int64_t dropped = (rows.first - rows.previousFirst) * g.widthOut;
          if (kept > 0 && dropped > 0) {
            for (std::int64_t c = 0; c < g.channelsOut; ++c) {
              std::memmove(buffer + c * stride, buffer + c * stride + dropped,
                           static_cast<std::size_t>(kept) * sizeof(float));
            }
          }
          out = buffer + kept;
        }
        if (rows.last == rows.made) continue;
        const std::size_t node = stages[k];
        kernels[k]->runBand(operands + operandStart[node], in, out, stride, rows.made, rows.last,
                            convolutionScratch, products);
        const std::int64_t count = (rows.last - rows.made) * g.widthOut;
        for (auto activation : activations[k]) {
          const SpanKernel* span = nodes[activation].kernel->spans();
          parallelFor(g.channelsOut, std::max<std::int64_t>(1, (std::int64_t{1} << 15) / count),
                      [&](std::int64_t first, std::int64_t last) {
                        for (std::int64_t c = first; c < last; ++c)
                          span->mapSpan(out + c * stride, out + c * stride, count);
                      });
        }
      }
    }
  }
}

}  // namespace platform
