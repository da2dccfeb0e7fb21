// SPDX-License-Identifier: Apache-2.0
// The remote-login screen from OrvaneSDK::screen, drawn once with its compiled-in watermark.
#include <orvane/orvane.h>
#include <orvane/screen.h>

#include <iostream>
#include <memory>

int main() {
  auto screen = std::make_shared<orvane::OrvaneRemoteLoginViewController>(
      [](std::string, std::function<void(orvane::RemoteLoginResponse)>) {});
  const auto watermark = orvane::UIImage::named(orvane::OrvaneRemoteLoginViewController::kWatermarkName,
                                                orvane::Bundle::withIdentifier(orvane::Bundle::kLibraryIdentifier));
  const std::string svg = orvane::renderSVG(*screen->view());
  std::cout << "watermark=" << (watermark != nullptr) << " svg=" << svg.size() << "\n";
  return watermark && svg.find("data:image/png;base64,") != std::string::npos ? 0 : 1;
}
