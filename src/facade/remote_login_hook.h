// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the client object reaches the remote-login screen without linking it. The screen
// library installs its presenter whenever a view controller is made, and a view controller
// is the first argument of every call that presents the screen, so the hook is always set
// by the time the client needs it.

#include <functional>
#include <string>

#include "orvane/export.h"
#include "orvane/operation.h"
#include "orvane/responses.h"
#include "orvane/user_info.h"

namespace orvane {

namespace screen {
class UIViewController;
}

// The approval hands back its operation, so that the screen can cancel it.
using RemoteLoginPresenter = void (*)(
    screen::UIViewController& currentView, const UserInfo& userInfo,
    std::function<Operation(std::string session, std::function<void(RemoteLoginResponse)> onComplete)> approve);

// Any thread; the last presenter installed wins (there is only ever one).
ORVANE_EXPORT void setRemoteLoginPresenter(RemoteLoginPresenter presenter);
// The installed presenter, or nullptr when the screen library is not in the program.
RemoteLoginPresenter remoteLoginPresenter();

}  // namespace orvane
