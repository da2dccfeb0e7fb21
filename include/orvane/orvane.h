// SPDX-License-Identifier: Apache-2.0
#pragma once
// OrvaneSDK: passwordless sign-in for applications. Include this one header.
//
//   client.h         Client: an instance with its own settings, stores, keys and transport
//   orvane_api.h     OrvaneAPI, the shared instance: configuration, account state, the ceremonies
//   account.h        AccountInfo and RegisterOptions: the accounts of a state folder
//   responses.h      the result records handed to completions
//   platform.h       the settings store, key layer and user check, and Platform::install
//   keys.h           KeyBackend and DeviceKey: device keys in software or on a PKCS#11 token
//   dispatch.h       the global worker queue and the main queue the application drains
//   push.h           PushListener: the device's push stream, delivering notifications
//   printable_text.h printableText(): server text made safe for a terminal
//   bytes.h error.h  Bytes, Error and Result<T>
//   user_info.h      UserInfo, a push notification's payload
//
// The remote-login screen and its view toolkit are a library of their own, OrvaneSDK::screen
// (orvane-screen), with the header <orvane/screen.h> and the namespace orvane::screen.
//
// The CBOR codec the library encodes its attestations with is installed as <orvane/cbor.h>
// for programs that read or write CBOR themselves; signing in needs none of it, so it is not
// included here.

#include "orvane/account.h"
#include "orvane/bytes.h"
#include "orvane/client.h"
#include "orvane/dispatch.h"
#include "orvane/error.h"
#include "orvane/keys.h"
#include "orvane/orvane_api.h"
#include "orvane/platform.h"
#include "orvane/printable_text.h"
#include "orvane/push.h"
#include "orvane/responses.h"
#include "orvane/user_info.h"
