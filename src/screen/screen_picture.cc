// SPDX-License-Identifier: Apache-2.0
// Draws the remote-login screen with a sample access code, for the picture in the README:
//   cmake --build BUILD --target orvane_screen_picture
//   BUILD/src/screen/orvane_screen_picture docs/remote_login_screen.svg
//   rsvg-convert docs/remote_login_screen.svg -o docs/remote_login_screen.png

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "orvane/dispatch.h"
#include "orvane/screen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane_screen_picture OUTPUT.svg\n";
    return 2;
  }
  using namespace orvane;
  using namespace orvane::screen;
  auto shown = std::make_shared<OrvaneRemoteLoginViewController>(
      [](const std::string&, const auto& onComplete) { onComplete(RemoteLoginResponse::buildSuccess("483920")); });
  shown->setSession("sample");
  shown->view();
  mainQueue().drain();
  if (const auto laidOut = solveLayout(*shown->view(), UIScreen::phone()); !laidOut.ok()) {
    std::cerr << laidOut.error().message << "\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << renderSVG(*shown->view());
  std::cerr << renderTerminal(*shown->view());  // a preview for whoever runs it
  return out.good() ? 0 : 1;
}
