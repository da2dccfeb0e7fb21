// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the library's own code may know about the global queue beyond <orvane/dispatch.h>.

namespace orvane {

// True on one of globalQueue()'s threads while it runs the queue's work. Work that is
// already there may go on where it is instead of being posted again.
bool onGlobalQueue();

}  // namespace orvane
