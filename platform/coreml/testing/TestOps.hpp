#pragma once
// Ops that only the test and forge builds know, added to the runtime's table of this
// process by registerTestOps(); a model naming one is a load error everywhere else.
//   fail_on_call   x (any) -> x; attributes `call` (>= 1), `repeat` (0/1, default 0),
//                  `message` (string, optional). The model's prediction number `call`
//                  (counted from 1 over the model's life) fails with the message
//                  ("Injected failure on prediction N" when absent); with repeat 1 every
//                  later prediction fails too.
//   request_stop   x (any) -> x; asks the source given to setTestStopSource() to stop, as
//                  a caller does while a prediction runs.
// Thread safety: registerTestOps() and setTestStopSource() may be called from any thread,
// any number of times.

#include <stop_token>

namespace platform {

void registerTestOps();
void setTestStopSource(std::stop_source source);

}  // namespace platform
