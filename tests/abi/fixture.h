// SPDX-License-Identifier: Apache-2.0
// A library of three functions in several versions (abi_check_test.sh), one per macro: the
// ABI check must pass the compatible ones and fail the others.
#pragma once

#define FIXTURE_EXPORT __attribute__((visibility("default")))

namespace fixture {

struct Options {
  int retries;
#ifdef FIXTURE_GROWN
  long timeoutMs;
#endif
};

FIXTURE_EXPORT int attempts(const Options& options);
#ifndef FIXTURE_REMOVED
FIXTURE_EXPORT int legacy(int value);
#endif
#ifdef FIXTURE_ADDED
FIXTURE_EXPORT int added(int value);
#endif
#ifdef FIXTURE_RETYPED
FIXTURE_EXPORT long scaled(int value);
#else
FIXTURE_EXPORT int scaled(int value);
#endif

}  // namespace fixture
