/*
 * Two test kernels that each copy their input's bytes unchanged to the output. One fails on chosen
 * prediction numbers. The other asks a process-wide stop source to stop; that source sits behind a
 * mutex and can be replaced at any time through setTestStopSource.
 */
#include "platform/coreml/testing/TestOps.hpp"

#include "platform/coreml/ops/ModelOp.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex stopSourceMutex;
// Starts without a stop state, so request_stop has no effect until setTestStopSource supplies a
// real source.
std::stop_source stopSource{std::nostopstate};

class FailOnCallKernel final : public ModelOp {
 public:
  std::uint64_t call;
  bool repeat;
  std::string message;
  std::size_t bytes;
  void run(const OpRun& r) const override {
    // For example, with call 3, only prediction 3 fails; with repeat, predictions 3, 4, 5 and so
    // on all fail. The throw comes before the copy, so a failing call writes no output.
    if (r.predictionNumber == call || (repeat && r.predictionNumber > call)) opFail(message);
    std::memcpy(r.outputs[0], r.inputs[0], bytes);
  }
};

OpDefinition makeFailOnCall(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  auto k = std::make_unique<FailOnCallKernel>();
  const auto call = attributes.integer("call");
  k->repeat = attributes.flag("repeat", false);
  k->message = attributes.text("message", "");
  attributes.finish();
  // Checked after the attributes are finished, so an unknown attribute and a bad call are both
  // reported.
  if (call < 1) opFail("call must be 1 or more");
  k->call = static_cast<std::uint64_t>(call);
  if (k->message.empty()) k->message = "Injected failure on prediction " + std::to_string(call);
  // The copy size is fixed from the input type when the op is built.
  k->bytes = s.inputs[0].byteCount();
  return defineOp(std::move(k), {s.inputs[0]});
}

class RequestStopKernel final : public ModelOp {
 public:
  std::size_t bytes;
  void run(const OpRun& r) const override {
    {
      // The lock orders this call against setTestStopSource swapping the source; the copy below
      // runs outside the lock.
      std::lock_guard lock(stopSourceMutex);
      stopSource.request_stop();
    }
    std::memcpy(r.outputs[0], r.inputs[0], bytes);
  }
};

OpDefinition makeRequestStop(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes(s.attributes).finish();
  auto k = std::make_unique<RequestStopKernel>();
  k->bytes = s.inputs[0].byteCount();
  return defineOp(std::move(k), {s.inputs[0]});
}

}  // namespace

void registerTestOps() {
  addOpFactory("fail_on_call", makeFailOnCall);
  addOpFactory("request_stop", makeRequestStop);
}

void setTestStopSource(std::stop_source source) {
  std::lock_guard lock(stopSourceMutex);
  stopSource = std::move(source);
}

}  // namespace platform
