// SPDX-License-Identifier: Apache-2.0
#pragma once
// The test kit (OrvaneSDK::testing, orvane-testing.pc): what an application needs to test
// its sign-in code without a network, a server or a person at the keyboard.
//
//   FakeServer           the protocol's endpoints in-process, with real signature checks
//                        and faults per endpoint (<orvane/testing/fake_server.h>)
//   FakeTransport        the transport seam answered from a table (<orvane/testing/fake_transport.h>)
//   FakeUserCheck        the owner's check, answered by the test
//   FakeKeyBackend       P-256 keys in memory, with a key token's faults
//   MemorySettingsStore  the account state in memory
//   TestEnvironment      all of them put together

#include "orvane/testing/fake_key_backend.h"
#include "orvane/testing/fake_server.h"
#include "orvane/testing/fake_transport.h"
#include "orvane/testing/fake_user_check.h"
#include "orvane/testing/memory_settings_store.h"
#include "orvane/testing/test_environment.h"
