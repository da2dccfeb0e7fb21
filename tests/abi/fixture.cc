// SPDX-License-Identifier: Apache-2.0
#include "fixture.h"

namespace fixture {

// Counts the first try plus each retry: retries 2 gives 3.
int attempts(const Options& options) { return options.retries + 1; }
#ifndef FIXTURE_REMOVED
int legacy(int value) { return value; }
#endif
#ifdef FIXTURE_ADDED
int added(int value) { return value + 1; }
#endif
#ifdef FIXTURE_RETYPED
// Same doubling as the int version, computed in long.
long scaled(int value) { return 2L * value; }
#else
int scaled(int value) { return 2 * value; }
#endif

}  // namespace fixture
