// SPDX-License-Identifier: Apache-2.0
#pragma once
// The library's tests use the test kit's fake key backend, the one applications get
// (<orvane/testing/fake_key_backend.h>): one implementation, tested by the key backend
// contract with the library's own backends.

#include "orvane/testing/fake_key_backend.h"
