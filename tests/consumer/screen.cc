// SPDX-License-Identifier: Apache-2.0
// The remote-login screen from OrvaneSDK::screen, drawn once with its compiled-in watermark.
#include <orvane/orvane.h>
#include <orvane/screen.h>

#include <iostream>
#include <memory>

int main() {
  namespace screen = orvane::screen;
  // The login callback ignores its arguments and never replies; only the view is drawn.
  auto remoteLogin = std::make_shared<screen::OrvaneRemoteLoginViewController>(
      [](std::string, std::function<void(orvane::RemoteLoginResponse)>) {});
  // Looks the watermark up by name in the library's own bundle, not the application's.
  const auto watermark = screen::UIImage::named(screen::OrvaneRemoteLoginViewController::kWatermarkName,
                                                screen::Bundle::withIdentifier(screen::Bundle::kLibraryIdentifier));
  const std::string svg = screen::renderSVG(*remoteLogin->view());
  std::cout << "watermark=" << (watermark != nullptr) << " svg=" << svg.size() << "\n";
  // Passes only if the watermark resolves and the SVG embeds a base64 PNG.
  return watermark && svg.find("data:image/png;base64,") != std::string::npos ? 0 : 1;
}
