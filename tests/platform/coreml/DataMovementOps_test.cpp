// The operations that move elements (DataMovementOps.cpp) against a naive reference written
// with explicit multi-indices and double precision.

#include "tests/platform/coreml/OpReference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace coremltest;

TEST(DataMovementOps, ReflectPadMirrorsAboutTheEdges) {
  const Tensor line{{5}, {1, 2, 3, 4, 5}};
  // pads holds a before and an after count for each axis, here 2 and 4. Reflection skips the edge
  // element, so the left side reads 3, 2 and the right side reads 4, 3, 2, 1.
  expectClose(run("pad", {line}, {{"pads", Shape{2, 4}}, {"mode", std::string("reflect")}})[0],
              Tensor{{11}, {3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1}});
  // Axis 0 gets no padding and axis 1 gets two on each side: 9 8 | 7 8 9 | 8 7.
  expectClose(run("pad", {ints({1, 3}, {7, 8, 9})},
                  {{"pads", Shape{0, 0, 2, 2}}, {"mode", std::string("reflect")}})[0],
              ints({1, 7}, {9, 8, 7, 8, 9, 8, 7}));
  const auto x = random({3, 4}, 8);
  Tensor want{{6, 7}, {}};
  // Reflects an index into [0, n) without repeating the edge. With n = 3, -2 maps to 2 and 3 maps
  // to 1. This holds for pads smaller than n.
  auto mirror = [](std::int64_t i, std::int64_t n) {
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
  };
  // The output is 3 + 2 + 1 = 6 rows by 4 + 1 + 2 = 7 columns for pads {2, 1, 1, 2}.
  for (std::int64_t i = 0; i < 6; ++i) {
    for (std::int64_t j = 0; j < 7; ++j)
      want.data.push_back(x.at({mirror(i - 2, 3), mirror(j - 1, 4)}));
  }
  expectClose(run("pad", {x}, {{"pads", Shape{2, 1, 1, 2}}, {"mode", std::string("reflect")}})[0],
              want);
}

TEST(DataMovementOps, FastPathsMatchTheReferenceOnLargerAndOddShapes) {
  atThreadCounts([] {
    // Transposes by rows, by tiles and element by element; slices by rows and by walk.
    const auto t = random({4, 33, 70}, 14);
    // These are the five permutations of three axes other than the identity.
    for (const auto& perm :
         std::vector<Shape>{{1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
      SCOPED_TRACE("perm " + platform::shapeText(perm));
      Shape shape;
      // Output axis d takes its extent from input axis perm[d].
      for (auto p : perm) shape.push_back(t.shape[static_cast<std::size_t>(p)]);
      Tensor want{shape, {}};
      for (std::int64_t i = 0; i < want.count(); ++i) {
        const auto o = want.unravel(i);
        Shape in(3);
        // Inverts the permutation to find the source: for perm {2, 0, 1}, output element (a, b, c)
        // comes from input (b, c, a).
        for (std::size_t d = 0; d < 3; ++d) in[static_cast<std::size_t>(perm[d])] = o[d];
        want.data.push_back(t.at(in));
      }
      expectClose(run("transpose", {t}, {{"perm", perm}})[0], want);
    }
    // rows is the plain slice [1, 3) x [5, 15) x [0, 70). every takes every third column starting
    // at 1, which is (70 - 1) / 3 = 23 columns with indices 1, 4, ..., 67.
    Tensor rows{{2, 10, 70}, {}}, every{{4, 33, 23}, {}};
    for (std::int64_t i = 0; i < rows.count(); ++i) {
      auto index = rows.unravel(i);
      index[0] += 1;
      index[1] += 5;
      rows.data.push_back(t.at(index));
    }
    for (std::int64_t i = 0; i < every.count(); ++i) {
      auto index = every.unravel(i);
      index[2] = 1 + 3 * index[2];
      every.data.push_back(t.at(index));
    }
    expectClose(run("slice", {t}, {{"begin", Shape{1, 5, 0}}, {"end", Shape{3, 15, 70}}})[0], rows);
    expectClose(
        run("slice", {t},
            {{"begin", Shape{0, 0, 1}}, {"end", Shape{4, 33, 70}}, {"step", Shape{1, 1, 3}}})[0],
        every);
  });
}

TEST(DataMovementOps, DataMovementMatchesTheReference) {
  const auto x = random({2, 3, 4}, 7);
  auto permuted = [&](const Shape& perm) {
    Tensor out{
        {x.shape[static_cast<std::size_t>(perm[0])], x.shape[static_cast<std::size_t>(perm[1])],
         x.shape[static_cast<std::size_t>(perm[2])]},
        {}};
    for (std::int64_t i = 0; i < out.count(); ++i) {
      const auto o = out.unravel(i);
      Shape in(3);
      for (std::size_t d = 0; d < 3; ++d) in[static_cast<std::size_t>(perm[d])] = o[d];
      out.data.push_back(x.at(in));
    }
    return out;
  };
  expectClose(run("transpose", {x}, {{"perm", Shape{2, 0, 1}}})[0], permuted({2, 0, 1}));
  expectClose(run("transpose", {x}, {{"perm", Shape{1, 2, 0}}})[0], permuted({1, 2, 0}));
  // -1 is inferred as 24 / 4 = 6, and a row-major reshape keeps the data order.
  expectClose(run("reshape", {x}, {{"shape", Shape{4, -1}}})[0], Tensor{{4, 6}, x.data});

  // Slice with a negative begin, an end past the extent and a step.
  Tensor sliced{{1, 2, 2}, {}};
  // Begin -1 on an axis of 2 is index 1, and end 99 is cut to 3. Steps of 2 keep j in {0, 2} and k
  // in {1, 3}.
  for (std::int64_t j : {0, 2}) {
    for (std::int64_t k : {1, 3}) sliced.data.push_back(x.at({1, j, k}));
  }
  expectClose(
      run("slice", {x},
          {{"begin", Shape{-1, 0, 1}}, {"end", Shape{2, 99, 4}}, {"step", Shape{1, 2, 2}}})[0],
      sliced);

  const auto y = random({2, 1, 4}, 8);
  // Concatenating along axis 1 puts x's three rows first, then y's single row.
  Tensor joined{{2, 4, 4}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t j = 0; j < 4; ++j) {
      for (std::int64_t k = 0; k < 4; ++k)
        joined.data.push_back(j < 3 ? x.at({a, j, k}) : y.at({a, 0, k}));
    }
  }
  expectClose(run("concat", {x, y}, {{"axis", std::int64_t{1}}})[0], joined);

  Tensor padded{{2, 6, 5}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t j = 0; j < 6; ++j) {
      for (std::int64_t k = 0; k < 5; ++k) {
        // pads {0, 0, 2, 1, 0, 1} adds 2 rows before and 1 row after on axis 1, and 1 column after
        // on axis 2; the new cells hold the value -3.
        const bool inside = j >= 2 && j < 5 && k < 4;
        padded.data.push_back(inside ? x.at({a, j - 2, k}) : -3.0);
      }
    }
  }
  expectClose(run("pad", {x}, {{"pads", Shape{0, 0, 2, 1, 0, 1}}, {"value", -3.0}})[0], padded);

  // Gather along axis 1 with a [2, 2] index tensor, and take by linear index.
  const auto indices = ints({2, 2}, {2, 0, 1, 2});
  // The gathered axis is replaced by the index tensor's shape, so {2, 3, 4} with [2, 2] indices
  // gives {2, 2, 2, 4}. i walks the four indices in row-major order.
  Tensor gathered{{2, 2, 2, 4}, {}};
  for (std::int64_t a = 0; a < 2; ++a) {
    for (std::int64_t i = 0; i < 4; ++i) {
      for (std::int64_t k = 0; k < 4; ++k) {
        gathered.data.push_back(
            x.at({a, static_cast<std::int64_t>(indices.data[static_cast<std::size_t>(i)]), k}));
      }
    }
  }
  expectClose(run("gather", {x, indices}, {{"axis", std::int64_t{1}}})[0], gathered);
  // take indexes the flattened tensor, so 23 is the last of x's 24 elements.
  expectClose(run("take", {x, ints({3}, {23, 0, 5})})[0],
              Tensor{{3}, {x.data[23], x.data[0], x.data[5]}});
  expectClose(run("identity", {x})[0], x);
}

TEST(DataMovementOps, CastRoundsTowardZeroSaturatesAndKeepsHalfPrecision) {
  const Tensor x{{7}, {2.7, -2.7, 1e10, -1e10, NAN, 0.5, 65504}};
  // dtype 4 is expected to truncate toward zero (2.7 to 2, -2.7 to -2), clamp to the 32-bit
  // integer range, and turn NaN into 0.
  expectClose(run("cast", {x}, {{"dtype", std::int64_t{4}}})[0],
              ints({7}, {2, -2, 2147483647, -2147483648.0, 0, 0, 65504}));
  // With dtype 2 the result is float16. 0.5 and 65504, the largest finite half, stay exact, while
  // 1e10 overflows to infinity.
  const auto half = run("cast", {x}, {{"dtype", std::int64_t{2}}})[0];
  EXPECT_EQ(half.type, DT::float16);
  EXPECT_EQ(half.data[5], 0.5);
  EXPECT_EQ(half.data[6], 65504);
  EXPECT_TRUE(std::isinf(half.data[2]));
  // dtype 1 on integer input is expected to match a Tensor built directly, with the values
  // unchanged.
  expectClose(run("cast", {ints({2}, {-3, 7})}, {{"dtype", std::int64_t{1}}})[0],
              Tensor{{2}, {-3, 7}});
}

// Out-of-range indices, negative ones included, are expected to fail the run with the axis size in
// the message rather than wrap.
TEST(DataMovementOps, DataDependentFailuresFailThePrediction) {
  struct Case {
    const char* op;
    std::vector<Tensor> inputs;
    const char* message;
  } cases[] = {
      {"gather", {random({4, 2}, 1), ints({2}, {1, 4})}, "gather: index 4 is out of range [0, 4)"},
      {"gather", {random({4, 2}, 1), ints({1}, {-1})}, "gather: index -1 is out of range [0, 4)"},
      {"take", {random({4}, 1), ints({1}, {9})}, "take: index 9 is out of range [0, 4)"},
  };
  for (const auto& c : cases) expectRunFails(c.op, c.inputs, c.message);
}

}  // namespace
