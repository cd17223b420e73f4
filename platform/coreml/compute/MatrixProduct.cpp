#include "platform/coreml/compute/MatrixProduct.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/MatrixVector.hpp"
#include "platform/coreml/compute/PanelKernel.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unordered_map>
#include <utility>
#include <vector>

// OpenMP's own call (libgomp, which oneDNN runs on): the calling thread's team size.
extern "C" void omp_set_num_threads(int);

namespace platform {
namespace {

// From this much work a block pays for its primitive's bookkeeping.
constexpr std::int64_t kPlannedWork = std::int64_t{1} << 20;

// The parts a product is split into per thread, as parallelFor makes them, and the fewest
// rows of a band of a product split by rows: below them the kernels slow down.
constexpr int kPartsPerThread = 4;
constexpr std::int64_t kLeastBandRows = 64;

int blasInt(std::int64_t v) {
  return static_cast<int>(v);
}

// Asks OpenMP for a team of one for the calling thread (a count each thread keeps for
// itself), once per thread.
void serialOpenMp() {
  thread_local const bool serial = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)serial;
}

// A block of a product of one shape as a single-threaded oneDNN matmul primitive, made on
// first use and kept. Its batch-reduce kernels copy blocks of B as they go, which costs
// less than the whole copy of B (and of A) that each call of oneDNN's sgemm makes. Only
// those kernels are used: for a shape they do not take (or when oneDNN makes something
// else of it) `usable` is false and the block goes the sgemm way.
struct ProductShape {
  bool transposeA, transposeB;
  bool panels;  // B packed as column panels (ldb unused)
  std::int64_t m, n, k, lda, ldb, ldc;
  float beta;
  bool columnBias;
  auto operator<=>(const ProductShape&) const = default;
};

struct PlannedProduct {
  bool usable = false;
  dnnl::matmul primitive;
  dnnl::memory::desc a, b, c, bias, scratch;
  std::size_t scratchBytes = 0;
};

// Kept to the very end of the process: the streams of the runtime's threads, which end
// while statics are being destroyed, and the kept primitives refer to it. oneDNN's own
// cache of primitives is turned off: the plans keep what their model needs, and a cache
// for the process would keep it after the model is gone.
dnnl::engine& cpuEngine() {
  static auto* engine = [] {
    dnnl::set_primitive_cache_capacity(0);
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return *engine;
}

struct Descriptors {
  dnnl::memory::desc a, b, c, bias;
};

// oneDNN's description of the product of a shape, when its batch-reduce kernels take it;
// makes no kernel.
std::optional<dnnl::matmul::primitive_desc> describe(const ProductShape& s, Descriptors& d) {
  using Desc = dnnl::memory::desc;
  using Type = dnnl::memory::data_type;
  using Dims = dnnl::memory::dims;
  try {
    d.a = Desc({s.m, s.k}, Type::f32, s.transposeA ? Dims{1, s.lda} : Dims{s.lda, 1});
    // Panels of 64 columns, each K x 64 row-major: the primitives' own blocked layout of B
    // when K is a multiple of 16.
    d.b = s.panels ? Desc({s.k, s.n}, Type::f32, dnnl::memory::format_tag::BA16a64b)
                   : Desc({s.k, s.n}, Type::f32, s.transposeB ? Dims{1, s.ldb} : Dims{s.ldb, 1});
    d.c = Desc({s.m, s.n}, Type::f32, Dims{s.ldc, 1});
    if (s.columnBias) d.bias = Desc({1, s.n}, Type::f32, Dims{s.n, 1});
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (s.beta != 0.0f) {
      dnnl::post_ops accumulate;
      accumulate.append_sum(s.beta);
      attributes.set_post_ops(accumulate);
    }
    serialOpenMp();
    const auto description = s.columnBias ? dnnl::matmul::desc(d.a, d.b, d.bias, d.c)
                                          : dnnl::matmul::desc(d.a, d.b, d.c);
    dnnl::matmul::primitive_desc made(description, attributes, cpuEngine());
    if (std::string_view(made.impl_info_str()).rfind("brg", 0) != 0) return std::nullopt;
    return made;
  } catch (const dnnl::error&) {
    return std::nullopt;
  }
}

bool kernelsTake(const ProductShape& s) {
  Descriptors unused;
  return describe(s, unused).has_value();
}

PlannedProduct plan(const ProductShape& s) {
  PlannedProduct p;
  Descriptors d;
  const auto made = describe(s, d);
  if (!made) return p;
  try {
    p.a = d.a;
    p.b = d.b;
    p.c = d.c;
    p.bias = d.bias;
    p.scratch = made->scratchpad_desc();
    p.scratchBytes = p.scratch.get_size();
    // A shape whose kernels want more scratch than a block may take goes the sgemm way.
    if (p.scratchBytes > ProductPlans::kMostScratchBytes) return p;
    p.primitive = dnnl::matmul(*made);
    p.usable = true;
  } catch (const dnnl::error&) {
    p.usable = false;
  }
  return p;
}

struct FreeBytes {
  void operator()(std::uint8_t* q) const noexcept { std::free(q); }
};

// Working memory of one block: the primitive's scratch, then a band of rows of C.
struct Buffer {
  std::unique_ptr<std::uint8_t, FreeBytes> data;
  std::size_t bytes = 0;
  std::thread::id user;  // the thread that used it last, in whose caches it may still be
};

std::size_t roundUp64(std::size_t bytes) {
  return (bytes + 63) / 64 * 64;
}

}  // namespace

struct ProductPlans::Impl {
  explicit Impl(std::size_t most) : mostPlans(most) {}

  // The plan of a shape; null once the table is full (shapes come from the model's fixed
  // graph, so it fills only if the model makes products of very many shapes) or when
  // there is no memory for it.
  const PlannedProduct* planned(const ProductShape& shape) noexcept {
    std::lock_guard lock(mutex);
    const auto found = plans.find(shape);
    if (found != plans.end()) return found->second.get();
    if (plans.size() >= mostPlans) return nullptr;
    try {
      return plans.emplace(shape, std::make_unique<const PlannedProduct>(plan(shape)))
          .first->second.get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // A buffer of at least `bytes`: a spare one that is large enough, the calling thread's
  // own when it is, else the largest spare made larger, so that the spares soon fit every
  // block and are not made again; null data when there is no memory for it.
  Buffer take(std::size_t bytes) noexcept {
    const auto self = std::this_thread::get_id();
    Buffer buffer;
    {
      std::lock_guard lock(mutex);
      if (!spares.empty()) {
        const auto rank = [&](const Buffer& b) {
          return std::pair{b.bytes >= bytes ? (b.user == self ? 2 : 1) : 0, b.bytes};
        };
        auto chosen = spares.begin();
        for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
          if (rank(*spare) > rank(*chosen)) chosen = spare;
        }
        buffer = std::move(*chosen);
        *chosen = std::move(spares.back());
        spares.pop_back();
      }
    }
    buffer.user = self;
    if (!buffer.data || buffer.bytes < bytes) {
      const std::size_t rounded = std::max<std::size_t>(64, roundUp64(bytes));
      buffer.data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded)));
      buffer.bytes = buffer.data ? rounded : 0;
    }
    return buffer;
  }

  void giveBack(Buffer buffer) noexcept {
    if (!buffer.data) return;
    std::lock_guard lock(mutex);
    try {
      spares.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
    }
  }

  const std::size_t mostPlans;
  mutable std::mutex mutex;
  std::map<ProductShape, std::unique_ptr<const PlannedProduct>> plans;  // guarded by mutex
  std::vector<Buffer> spares;                                           // guarded by mutex
};

namespace {

// The working memory one block holds while it is made, given back to its plans after.
class BufferLease {
 public:
  explicit BufferLease(ProductPlans::Impl& plans) : plans_(plans) {}
  ~BufferLease() { plans_.giveBack(std::move(buffer_)); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  // At least `bytes` (never null for none), or null.
  std::uint8_t* reserve(std::size_t bytes) noexcept {
    if (!buffer_.data || buffer_.bytes < bytes) {
      plans_.giveBack(std::move(buffer_));
      buffer_ = plans_.take(bytes);
    }
    return buffer_.data.get();
  }

 private:
  ProductPlans::Impl& plans_;
  Buffer buffer_;
};

// Runs a planned product on the calling thread with `scratch` (p.scratchBytes). False,
// with C untouched, when it could not start (no memory for oneDNN's bookkeeping): the
// caller then makes the rows the sgemm way.
bool runPlanned(const PlannedProduct& p, const float* a, const float* b, float* c,
                const float* bias, std::uint8_t* scratch) noexcept {
  try {
    thread_local dnnl::stream stream(cpuEngine());
    auto& engine = cpuEngine();
    dnnl::memory am(p.a, engine, const_cast<float*>(a));
    dnnl::memory bm(p.b, engine, const_cast<float*>(b));
    dnnl::memory cm(p.c, engine, c);
    dnnl::memory sm(p.scratch, engine, scratch);
    serialOpenMp();
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}, {DNNL_ARG_SCRATCHPAD, sm}};
    if (bias)
      arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, engine, const_cast<float*>(bias)));
    p.primitive.execute(stream, arguments);
    stream.wait();
    return true;
  } catch (...) {
    return false;
  }
}

void addBias(const ProductBias& bias, std::int64_t m, std::int64_t first, std::int64_t columns,
             float* c, std::int64_t ldc) {
  if (bias.along == ProductBias::Along::none) return;
  for (std::int64_t i = 0; i < m; ++i) {
    float* row = c + i * ldc;
    if (bias.along == ProductBias::Along::rows) {
      const float v = bias.values[i];
      for (std::int64_t j = 0; j < columns; ++j) row[j] += v;
    } else {
      const float* v = bias.values + first;
      for (std::int64_t j = 0; j < columns; ++j) row[j] += v[j];
    }
  }
}

// The shape of the primitive that makes `rows` rows of a block of n columns.
ProductShape blockShape(bool transposeA, bool transposeB, bool panels, std::int64_t rows,
                        std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb,
                        float beta, bool columnBias) {
  return ProductShape{transposeA, transposeB && !panels, panels, rows, n,         k,
                      lda,        panels ? 0 : ldb,      n,      beta, columnBias};
}

// One block of the product, columns [first, first + n) of C and their bias, on the calling
// thread. oneDNN would run its products on OpenMP threads; the runtime's threads already
// split the product, so each thread that calls it asks OpenMP for one thread (a count each
// thread keeps for itself), and no OpenMP team ever spins beside the runtime's threads.
// oneDNN's status: its sgemm fails when it has no memory for its copies of A and B.
dnnl_status_t productBlock(ProductPlans::Impl& plans, bool transposeA, bool transposeB, bool panels,
                           std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
                           std::int64_t ldc, const ProductBias& bias, std::int64_t first) {
  const auto rowsOfA = [&](std::int64_t row) { return transposeA ? a + row : a + row * lda; };
  const auto biasOfRows = [&](std::int64_t row) {
    return bias.along == ProductBias::Along::rows ? ProductBias{bias.along, bias.values + row}
                                                  : bias;
  };
  const float* columnBias =
      bias.along == ProductBias::Along::columns ? bias.values + first : nullptr;
  // The primitives write whole rows only: a block of a wider C is made apart, a band of
  // rows at a time, then copied into its place (added, when C accumulates) while it is
  // still in cache. The bands keep a block's memory bounded whatever its height.
  const bool whole = ldc == n;
  const auto rowBytes = static_cast<std::int64_t>(n * sizeof(float));
  const std::int64_t bandRows =
      whole ? m
            : std::min<std::int64_t>(
                  m, static_cast<std::int64_t>(ProductPlans::kMostBlockBytes) / rowBytes);
  std::int64_t top = 0;
  if (bandRows > 0) {
    BufferLease lease(plans);
    for (; top < m; top += bandRows) {
      const std::int64_t rows = std::min(bandRows, m - top);
      if (rows * n * k < kPlannedWork) break;
      const auto* p = plans.planned(blockShape(transposeA, transposeB, panels, rows, n, k, lda, ldb,
                                               whole ? beta : 0.0f, columnBias != nullptr));
      if (!p || !p->usable) break;
      const std::size_t scratchBytes = roundUp64(p->scratchBytes);
      std::uint8_t* buffer =
          lease.reserve(scratchBytes + (whole ? 0 : static_cast<std::size_t>(rows * rowBytes)));
      if (!buffer) break;
      float* made = whole ? c + top * ldc : reinterpret_cast<float*>(buffer + scratchBytes);
      if (!runPlanned(*p, rowsOfA(top), b, made, columnBias, buffer)) break;
      if (!whole) {
        for (std::int64_t i = 0; i < rows; ++i) {
          float* row = c + (top + i) * ldc;
          const float* from = made + i * n;
          if (beta == 0.0f) {
            std::memcpy(row, from, static_cast<std::size_t>(n) * sizeof(float));
          } else {
            for (std::int64_t j = 0; j < n; ++j) row[j] = beta * row[j] + from[j];
          }
        }
      }
      if (bias.along == ProductBias::Along::rows)
        addBias(biasOfRows(top), rows, first, n, c + top * ldc, ldc);
    }
  }
  if (top == m) return dnnl_success;
  // The rows left go the sgemm way.
  const std::int64_t rows = m - top;
  float* rest = c + top * ldc;
  serialOpenMp();
  if (panels) {
    const std::int64_t strip = panelStripColumns();
    for (std::int64_t column = 0; column < n; column += strip) {
      const auto status =
          dnnl_sgemm(transposeA ? 'T' : 'N', 'N', rows, strip, k, 1.0f, rowsOfA(top), lda,
                     b + column * k, strip, beta, rest + column, ldc);
      if (status != dnnl_success) return status;
    }
  } else if (const auto status = dnnl_sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', rows, n,
                                            k, 1.0f, rowsOfA(top), lda, b, ldb, beta, rest, ldc);
             status != dnnl_success) {
    return status;
  }
  addBias(biasOfRows(top), rows, first, n, rest, ldc);
  return dnnl_success;
}

// C = A . W^T + bias with W packed into strips of 16 columns (`strips`), or as stored
// (`stored`, row-major, ldw; `strips` null), on the runtime's own kernel (PanelKernel.hpp):
// one run of strips per thread, each worth a thread from 2^19 multiply-adds. Every part reads
// all of A again: in four parts per thread the encoder's products ran at 267-273 GFLOP/s on
// four threads, in one at 337-344. W as stored, each thread packs the strips it reads into a
// buffer of its own as it goes, a pass of the kernel's depth of four of them (a panel's) at
// a time: the encoder's window then took 0.92-0.94 of the time oneDNN's kernels took on the
// weights as stored, against 0.85-0.87 on the weights packed beforehand. The kernel's sums
// depend neither on the split nor on where the strips are.
void stripProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                  const float* strips, const float* stored, std::int64_t ldw, float* c,
                  std::int64_t ldc, const ProductBias& bias) {
  constexpr std::int64_t kStripsPerPanel = kPanelColumns / kStripColumns;
  const std::int64_t count = n / kStripColumns;
  const int threads = insideParallelFor() ? 1 : runtimeThreads();
  const std::int64_t grain = std::max<std::int64_t>(
      (count + threads - 1) / threads,
      (std::int64_t{1} << 19) / std::max<std::int64_t>(1, m * k * kStripColumns));
  parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
    if (strips) {
      const std::int64_t first = begin * kStripColumns;
      panelKernelProduct(m, k, a, lda, strips + first * k, end - begin, c + first, ldc,
                         bias.along == ProductBias::Along::columns ? bias.values + first : nullptr);
      if (bias.along == ProductBias::Along::rows)
        addBias(bias, m, first, (end - begin) * kStripColumns, c + first, ldc);
      return;
    }
    // A pass of a panel's strips at a time, so that they stay in the second-level cache
    // while the kernel reads them. Kept for the thread; no allocation after its first.
    thread_local std::vector<float> buffer(
        static_cast<std::size_t>(kStripsPerPanel * kStripColumns * kPanelKernelDepth));
    constexpr std::int64_t kStride = kStripColumns * kPanelKernelDepth;
    for (std::int64_t s = begin; s < end; s += kStripsPerPanel) {
      const std::int64_t runs = std::min(kStripsPerPanel, end - s);
      const std::int64_t first = s * kStripColumns;
      for (std::int64_t pass = 0; pass < k; pass += kPanelKernelDepth) {
        const std::int64_t depth = std::min(kPanelKernelDepth, k - pass);
        for (std::int64_t j = 0; j < runs; ++j)
          packStrip(stored + (first + j * kStripColumns) * ldw + pass, ldw, depth,
                    buffer.data() + j * kStride);
        panelKernelPass(m, depth, a + pass, lda, buffer.data(), kStride, runs, c + first, ldc,
                        pass == 0,
                        bias.along == ProductBias::Along::columns ? bias.values + first : nullptr);
      }
      if (bias.along == ProductBias::Along::rows)
        addBias(bias, m, first, runs * kStripColumns, c + first, ldc);
    }
  });
}

// The product with B as it is stored (`panels` false) or packed into column panels.
void product(bool transposeA, bool transposeB, bool panels, std::int64_t m, std::int64_t n,
             std::int64_t k, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
             float beta, float* c, std::int64_t ldc, ProductBias bias, ProductPlans::Impl& plans) {
  if (panels && panelStripColumns() == kStripColumns)
    return stripProduct(m, n, k, a, lda, b, nullptr, 0, c, ldc, bias);
  if (m == 1 && !transposeA) {
    if (transposeB && !panels) {
      matrixVectorProduct(n, k, b, ldb, a, beta, c);
    } else if (panels) {
      const std::int64_t strip = panelStripColumns();
      for (std::int64_t first = 0; first < n; first += strip) {
        cblas_sgemv(CblasRowMajor, CblasTrans, blasInt(k), blasInt(strip), 1.0f, b + first * k,
                    blasInt(strip), a, 1, beta, c + first, 1);
      }
    } else {
      cblas_sgemv(CblasRowMajor, CblasTrans, blasInt(k), blasInt(n), 1.0f, b, blasInt(ldb), a, 1,
                  beta, c, 1);
    }
    addBias(bias, 1, 0, n, c, ldc);
    return;
  }
  // Blocks of 64 columns, the width of the primitives' blocks of B. A part takes two
  // blocks or more, since every part reads all of its rows of A again (and the sgemm way
  // copies them); a part is worth a thread from 2^19 multiply-adds. Each block gets its
  // bias while it is still in cache.
  constexpr std::int64_t kColumns = kPanelColumns;
  const std::int64_t blocks = (n + kColumns - 1) / kColumns;
  const std::int64_t grain = std::max<std::int64_t>(
      2, (std::int64_t{1} << 19) / std::max<std::int64_t>(1, m * k * kColumns));
  std::atomic<int> failure{dnnl_success};
  // Rows [top, top + rows) of the columns of blocks [firstBlock, endBlock).
  const auto part = [&](std::int64_t top, std::int64_t rows, std::int64_t firstBlock,
                        std::int64_t endBlock) {
    const std::int64_t first = firstBlock * kColumns;
    const std::int64_t columns = std::min(n, endBlock * kColumns) - first;
    const float* blockB = panels ? b + first * k : transposeB ? b + first * ldb : b + first;
    const float* bandA = transposeA ? a + top : a + top * lda;
    const ProductBias bandBias =
        bias.along == ProductBias::Along::rows ? ProductBias{bias.along, bias.values + top} : bias;
    const auto status =
        productBlock(plans, transposeA, transposeB, panels, rows, columns, k, bandA, lda, blockB,
                     ldb, beta, c + top * ldc + first, ldc, bandBias, first);
    if (status != dnnl_success) failure.store(status, std::memory_order_relaxed);
  };
  // A product of fewer chunks of columns than threads (a 188 x 256 result has 2 on four
  // threads) leaves threads idle: it is split into bands of rows as well. Where every thread
  // has a chunk (a 188 x 1024 result has 8), bands only cost: their kernels run on fewer
  // rows and read their columns of B once a band, which took the encoder's square and deep
  // products from 630-680 GFLOP/s down to 580-620 on four threads of a quiet machine. A
  // band keeps enough rows for the kernels to run at full speed and enough work for its
  // primitive, so that every part is made the way the whole product is on one thread, and
  // gives the same bits; so a product is split by rows only where its bands are made by the
  // primitives, whose sums do not depend on the rows (oneDNN's sgemm, and the primitives on
  // a transposed A, block their sums by the rows).
  const std::int64_t chunks = std::max<std::int64_t>(1, blocks / grain);
  const int threads = insideParallelFor() ? 1 : runtimeThreads();
  const std::int64_t wanted = std::int64_t{kPartsPerThread} * threads;
  std::int64_t bands = 1;
  if (threads > 1 && chunks < threads && !transposeA) {
    const std::int64_t columns = std::min(n, blocks / chunks * kColumns);
    bands = std::min((wanted + chunks - 1) / chunks, m / kLeastBandRows);
    while (bands > 1 && (m / bands) * columns * k < kPlannedWork) --bands;
    if (bands > 1) {
      const bool whole = chunks == 1 && ldc == n;
      const auto* p =
          plans.planned(blockShape(transposeA, transposeB, panels, m / bands, columns, k, lda, ldb,
                                   whole ? beta : 0.0f, bias.along == ProductBias::Along::columns));
      if (!p || !p->usable) bands = 1;
    }
  }
  if (bands <= 1) {
    parallelFor(blocks, grain,
                [&](std::int64_t begin, std::int64_t end) { part(0, m, begin, end); });
  } else {
    const std::int64_t parts = bands * chunks;
    // The parts of one chunk of columns run side by side and share its B in the cache.
    parallelFor(parts, 1, [&](std::int64_t begin, std::int64_t end) {
      // The whole range on one thread (the threads are busy with another range): as one block.
      if (begin == 0 && end == parts) return part(0, m, 0, blocks);
      for (std::int64_t p = begin; p < end; ++p) {
        const std::int64_t band = p % bands, chunk = p / bands;
        const std::int64_t top = band * m / bands;
        part(top, (band + 1) * m / bands - top, chunk * blocks / chunks,
             (chunk + 1) * blocks / chunks);
      }
    });
  }
  // A block that was not made leaves its part of C as it was: the product fails whole.
  if (const int status = failure.load(); status != dnnl_success) {
    throw Error(
        "com.apple.CoreML", 0,
        "A matrix product of " + std::to_string(m) + " x " + std::to_string(n) + " x " +
            std::to_string(k) + " failed" +
            (status == dnnl_out_of_memory ? std::string(": out of memory")
                                          : " (oneDNN status " + std::to_string(status) + ")"));
  }
}

}  // namespace

void matrixProduct(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k,
                   const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc, ProductBias bias, ProductPlans& plans) {
  product(transposeA, transposeB, false, m, n, k, a, lda, b, ldb, beta, c, ldc, bias, plans.impl());
}

ProductPlans::ProductPlans(std::size_t mostPlans) : impl_(std::make_unique<Impl>(mostPlans)) {}

ProductPlans::~ProductPlans() = default;

ProductPlans& ProductPlans::unowned() {
  // Kept to the end of the process: a thread may still run a product while statics go.
  static auto* plans = new ProductPlans(4096);
  return *plans;
}

std::size_t ProductPlans::planCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->plans.size();
}

namespace {

// Whether oneDNN's primitives read packed weights on this processor (AVX-512).
bool primitivesTakePanels() {
  static const bool take = kernelsTake(ProductShape{false, false, true, 256, 2 * kPanelColumns, 256,
                                                    256, 0, 2 * kPanelColumns, 0.0f, false});
  return take;
}

}  // namespace

bool panelsPay(std::int64_t m, std::int64_t n, std::int64_t k) {
  if (m < 2 || n <= 0 || k <= 0 || n % kPanelColumns != 0 || k % kPanelDepth != 0) return false;
  // Each thread's part of the columns is at least two panels wide, or all of them.
  if (m * k * std::min(n, 2 * kPanelColumns) < kPlannedWork) return false;
  // The runtime's own kernel takes every such product.
  if (panelStripColumns() == kStripColumns) return true;
  const std::int64_t columns = std::min(n, 2 * kPanelColumns);
  return kernelsTake(ProductShape{false, false, true, m, columns, k, k, 0, columns, 0.0f, false});
}

bool packedCopiesPay() {
  return panelStripColumns() == kPanelColumns;
}

bool stripsPayAsStored(std::int64_t m, std::int64_t n, std::int64_t k) {
  return panelStripColumns() == kStripColumns && panelsPay(m, n, k);
}

void stripProductAsStored(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                          std::int64_t lda, const float* w, std::int64_t ldw, float* c,
                          std::int64_t ldc, ProductBias bias) {
  stripProduct(m, n, k, a, lda, nullptr, w, ldw, c, ldc, bias);
}

bool panelKernelsRun() {
  return primitivesTakePanels() || panelKernelRuns();
}

std::int64_t panelStripColumns() {
  // Measured on AVX2 (an AMD EPYC, one thread, the encoder's 188-row products): oneDNN's
  // kernels on weights as stored make 70-79 GFLOP/s, the runtime's kernel on panels of 64
  // columns 70-80, on strips of 16 columns 91-95.
  static const std::int64_t columns =
      !primitivesTakePanels() && panelKernelRuns() ? kStripColumns : kPanelColumns;
  return columns;
}

namespace {

// One panel: 64 rows of K transposed into strips, each a K x S block (S = panelStripColumns()).
void packPanel(const float* from, std::int64_t k, float* to) {
  const std::int64_t strip = panelStripColumns();
  for (std::int64_t first = 0; first < kPanelColumns; first += strip) {
    float* block = to + first * k;
    // Sixteen inputs at a time, so that the writes stay within a few pages.
    for (std::int64_t d = 0; d < k; d += kPanelDepth) {
      const std::int64_t depth = std::min(kPanelDepth, k - d);
      for (std::int64_t j = 0; j < strip; ++j) {
        const float* row = from + (first + j) * k + d;
        for (std::int64_t q = 0; q < depth; ++q) block[(d + q) * strip + j] = row[q];
      }
    }
  }
}

}  // namespace

// Each part reads the rows into a buffer of its own, made here: the parts must not allocate.
void packPanelsFrom(const PanelRowsReader& read, std::int64_t n, std::int64_t k, float* out) {
  const std::int64_t panelValues = kPanelColumns * k;
  const std::int64_t panels = n / kPanelColumns;
  if (panels <= 0) return;
  const std::int64_t parts = std::min<std::int64_t>(panels, runtimeThreads());
  std::vector<float> buffers;
  try {
    buffers.resize(static_cast<std::size_t>(parts * panelValues));
  } catch (const std::bad_alloc&) {
    throw Error(
        "com.apple.CoreML", 0,
        "out of memory packing a weight of " + std::to_string(n) + " x " + std::to_string(k));
  }
  parallelForCatching(parts, 1, [&](std::int64_t part, std::int64_t partEnd) {
    float* rows = buffers.data() + part * panelValues;
    for (std::int64_t p = part * panels / parts; p < partEnd * panels / parts; ++p) {
      read(p * kPanelColumns, rows);
      packPanel(rows, k, out + p * panelValues);
    }
  });
}

void packPanels(const float* w, std::int64_t n, std::int64_t k, float* out) {
  const std::int64_t panelValues = kPanelColumns * k;
  // In place each panel's rows are copied out first: the panel takes exactly their memory.
  if (w == out) {
    packPanelsFrom(
        [&](std::int64_t row, float* rows) { std::copy_n(w + row * k, panelValues, rows); }, n, k,
        out);
    return;
  }
  const std::int64_t panels = n / kPanelColumns;
  if (panels <= 0) return;
  parallelFor(panels, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p)
      packPanel(w + p * panelValues, k, out + p * panelValues);
  });
}

void panelProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                  const float* panels, float* c, std::int64_t ldc, ProductBias bias,
                  ProductPlans& plans) {
  product(false, false, true, m, n, k, a, lda, panels, kPanelColumns, 0.0f, c, ldc, bias,
          plans.impl());
}

const char* productInstructionSet() {
  switch (dnnl_get_effective_cpu_isa()) {
    case dnnl_cpu_isa_sse41:
      return "sse41";
    case dnnl_cpu_isa_avx:
      return "avx";
    case dnnl_cpu_isa_avx2:
      return "avx2";
    case dnnl_cpu_isa_avx512_core:
      return "avx512_core";
    case dnnl_cpu_isa_avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl_cpu_isa_avx512_core_bf16:
      return "avx512_core_bf16";
    default:
      return "other";
  }
}

}  // namespace platform
