// SPDX-License-Identifier: Apache-2.0
#pragma once
// The library's tests use the test kit's in-memory store, the one applications get
// (<orvane/testing/memory_settings_store.h>): one implementation for both.

#include "orvane/testing/memory_settings_store.h"
