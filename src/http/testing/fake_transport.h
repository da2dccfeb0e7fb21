// SPDX-License-Identifier: Apache-2.0
#pragma once
// The library's tests use the test kit's fake transport (<orvane/testing/fake_transport.h>),
// the one applications get, under the names they always had here: one implementation, so
// what the library's own tests rely on is what the kit gives.

#include "http/transport.h"
#include "orvane/testing/fake_transport.h"

namespace orvane {

using testing::FakeFault;
using testing::FakeHandler;
using testing::FakeReply;
using testing::FakeRoute;
using testing::FakeTransport;

}  // namespace orvane
