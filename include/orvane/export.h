// SPDX-License-Identifier: Apache-2.0
#pragma once
// ORVANE_EXPORT marks what the shared libraries export. Everything else in them is built
// with hidden visibility, so an application links only against the declared API.

#if defined(__GNUC__) || defined(__clang__)
#define ORVANE_EXPORT __attribute__((visibility("default")))
#else
#define ORVANE_EXPORT
#endif
