#pragma once
// The desktop tests' capture sources come from the desktop-driving library, which the demo
// uses as well.
#include "tools/desktopdrive/PulseTestSource.hpp"

namespace testsupport {
using desktopdrive::PulseTestSource;
}  // namespace testsupport
