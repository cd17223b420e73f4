/*
 * Keeps the process-wide table of op factories and the helpers that factories and kernels share.
 * The table is built once from the four op families and guarded by a mutex. Factories read
 * attributes through OpAttributes, whose find records every key asked for, so that finish can
 * refuse keys nobody read. Every failure goes through opFail, which throws platform::Error. The
 * shape helpers give broadcast shapes, strides and element counts, and loadElement and
 * storeElement convert single elements through double.
 */
#include "platform/coreml/ops/ModelOp.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/PrintableText.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace platform {

namespace {

// The table, built on first use; the test builds add to it (testing/TestOps.hpp).
struct Ops {
  Ops() {
    addElementwiseOps(table);
    addLinearAlgebraOps(table);
    addReductionOps(table);
    addDataMovementOps(table);
  }
  std::mutex mutex;
  OpTable table;  // guarded by mutex; entries are never removed, so pointers stay valid
};

// A function-local static, so the table is built exactly once, on the first lookup or addition,
// even when threads race to it.
Ops& ops() {
  static Ops o;
  return o;
}

}  // namespace

const OpFactory* findOpFactory(const std::string& name) {
  auto& o = ops();
  std::lock_guard lock(o.mutex);
  auto it = o.table.find(name);
  // The pointer outlives the lock because std::map nodes do not move on insertion and entries are
  // never erased.
  return it == o.table.end() ? nullptr : &it->second;
}

void addOpFactory(const std::string& name, OpFactory factory) {
  auto& o = ops();
  std::lock_guard lock(o.mutex);
  // try_emplace leaves an existing entry untouched, so a second factory under a taken name is
  // dropped without error.
  o.table.try_emplace(name, std::move(factory));
}

OpDefinition defineOp(std::unique_ptr<ModelOp> kernel, std::vector<TensorType> outputs,
                      std::size_t scratchBytes) {
  OpDefinition d;
  d.kernel = std::move(kernel);
  d.outputs = std::move(outputs);
  d.scratchBytes = scratchBytes;
  return d;
}

void opFail(const std::string& why) {
  throw Error("com.apple.CoreML", 0, why);
}

const ModelAttribute* OpAttributes::find(const std::string& key, bool required) {
  // The key is recorded even when absent, so an attribute left to its default still counts as
  // read; finish only checks keys that are present.
  read_.insert(key);
  auto it = attributes_.find(key);
  if (it != attributes_.end()) return &it->second;
  if (required) opFail("the attribute " + key + " is missing");
  return nullptr;
}

std::int64_t OpAttributes::integer(const std::string& key, std::optional<std::int64_t> fallback) {
  // Passing no fallback makes the key required: find then throws on absence, so dereferencing
  // fallback below only happens when one was given.
  const auto* value = find(key, !fallback);
  if (!value) return *fallback;
  if (auto* i = std::get_if<std::int64_t>(value)) return *i;
  opFail("the attribute " + key + " is not an integer");
}

bool OpAttributes::flag(const std::string& key, bool fallback) {
  // The default goes in as 1 or 0 and passes the same range check; a stored 2 is refused rather
  // than read as true.
  const auto v = integer(key, fallback ? 1 : 0);
  if (v != 0 && v != 1) opFail("the attribute " + key + " is not 0 or 1");
  return v == 1;
}

double OpAttributes::real(const std::string& key, std::optional<double> fallback) {
  const auto* value = find(key, !fallback);
  if (!value) return *fallback;
  if (auto* d = std::get_if<double>(value)) return *d;
  // An integer attribute is accepted where a real is asked for, e.g. 3 reads as 3.0.
  if (auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  opFail("the attribute " + key + " is not a number");
}

std::vector<std::int64_t> OpAttributes::list(const std::string& key,
                                             std::optional<std::vector<std::int64_t>> fallback) {
  const auto* value = find(key, !fallback);
  if (!value) return *fallback;
  if (auto* l = std::get_if<std::vector<std::int64_t>>(value)) return *l;
  opFail("the attribute " + key + " is not a list of integers");
}

std::string OpAttributes::text(const std::string& key, std::optional<std::string> fallback) {
  const auto* value = find(key, !fallback);
  if (!value) return *fallback;
  if (auto* t = std::get_if<std::string>(value)) return *t;
  opFail("the attribute " + key + " is not a text");
}

void OpAttributes::finish() const {
  for (const auto& [key, value] : attributes_) {
    // Runs after every read, so calling it before all attributes are read would refuse valid keys.
    if (!read_.count(key)) opFail("the attribute " + printable(key) + " is unknown");
  }
}

void expectInputs(const OpSignature& s, std::size_t min, std::size_t max) {
  const auto n = s.inputs.size();
  if (n < min || n > max) {
    // For min 1, max 2 and three inputs the message reads "takes 1 to 2 inputs, not 3".
    opFail("takes " +
           (min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max)) +
           " inputs, not " + std::to_string(n));
  }
}

void expectType(const TensorType& t, const std::vector<MLMultiArrayDataType>& allowed,
                const char* what) {
  for (auto type : allowed) {
    if (t.dataType == type) return;
  }
  opFail(std::string(what) + " of type " + std::string(describe(t.dataType)) + " is not supported");
}

std::size_t expectFloatAxisOp(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const auto axis = attributes.integer("axis", -1);
  // Called right after reading axis, so any other attribute the op carries is refused.
  attributes.finish();
  const auto& x = s.inputs[0];
  expectType(x, {MLMultiArrayDataType::float32}, "the input");
  if (x.shape.empty()) opFail("the input needs rank 1 or more");
  return normalizeAxis(axis, x.shape.size());
}

std::size_t normalizeAxis(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) {
    opFail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  }
  // A negative axis counts from the end: axis -1 with rank 3 gives 2; -4 with rank 3 fails above.
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

std::vector<std::int64_t> broadcastShapes(const std::vector<std::int64_t>& a,
                                          const std::vector<std::int64_t>& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::int64_t> out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // The shorter shape is padded with leading 1s. For a = [3, 1] and b = [4], position 0 pairs 3
    // with 1 and position 1 pairs 1 with 4, giving [3, 4].
    const std::int64_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (x != y && x != 1 && y != 1) {
      opFail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    }
    out[i] = x == 1 ? y : x;
  }
  return out;
}

std::vector<std::int64_t> broadcastStrides(const std::vector<std::int64_t>& shape,
                                           const std::vector<std::int64_t>& out) {
  std::vector<std::int64_t> strides(out.size(), 0);
  std::int64_t running = 1;
  const std::size_t offset = out.size() - shape.size();
  for (std::size_t i = shape.size(); i-- > 0;) {
    // Strides are built right to left from the running product of extents. An axis of extent 1, or
    // one added in front, keeps stride 0, so walking it rereads the same elements. For shape [3,
    // 1] in out [2, 3, 4] the strides are [0, 1, 0]. `shape` must not have a higher rank than
    // `out`.
    strides[i + offset] = shape[i] == 1 ? 0 : running;
    running *= shape[i];
  }
  return strides;
}

void expectValidShape(const std::vector<std::int64_t>& shape) {
  if (auto problem = shapeProblem(shape); !problem.empty()) opFail("the result's " + problem);
}

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  return extentProduct(shape, 0, shape.size());
}

std::int64_t extentProduct(const std::vector<std::int64_t>& shape, std::size_t from,
                           std::size_t to) {
  std::int64_t n = 1;
  // An empty range gives 1, so a rank-0 shape has one element.
  for (std::size_t i = from; i < to; ++i) n *= shape[i];
  return n;
}

double loadElement(MLMultiArrayDataType type, const void* base, std::int64_t index) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return halfToFloat(static_cast<const std::uint16_t*>(base)[index]);
    case MLMultiArrayDataType::float32:
      return static_cast<const float*>(base)[index];
    case MLMultiArrayDataType::float64:
      return static_cast<const double*>(base)[index];
    case MLMultiArrayDataType::int32:
      return static_cast<const std::int32_t*>(base)[index];
  }
  // Only reached for a type outside the four cases above.
  return 0;
}

void storeElement(MLMultiArrayDataType type, void* base, std::int64_t index, double value) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(base)[index] = floatToHalf(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32:
      static_cast<float*>(base)[index] = static_cast<float>(value);
      break;
    case MLMultiArrayDataType::float64:
      static_cast<double*>(base)[index] = value;
      break;
    case MLMultiArrayDataType::int32: {
      std::int32_t v = 0;
      if (std::isnan(value)) {
        v = 0;
      } else if (value >= 2147483647.0) {
        v = std::numeric_limits<std::int32_t>::max();
      } else if (value <= -2147483648.0) {
        v = std::numeric_limits<std::int32_t>::min();
      } else {
        v = static_cast<std::int32_t>(value);  // toward zero
      }
      static_cast<std::int32_t*>(base)[index] = v;
      break;
    }
  }
}

}  // namespace platform
