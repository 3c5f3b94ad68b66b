// A private X display with a capture object on it, plus helpers that decode what the
// capture sends the way a viewer does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/capture/pixel_convert.h"
#include "desktop/capture/screen_capture.h"
#include "desktop/codec/screen_decoder.h"
#include "platform/desktop_session.h"
#include "values/values.h"
#include "x11_test_env.h"

namespace px::test {

class CaptureFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 240;

  void SetUp() override {
    server = std::make_unique<XvfbServer>(kWidth, kHeight);
    client = std::make_unique<TestXClient>(server->DisplayName());
    session = platform::DesktopSession::Create(server->DisplayName());
    capture = std::make_unique<TPxScreenCapture>(session);
  }

  void DrawPattern(std::uint32_t seed) { client->DrawPattern(kWidth, kHeight, seed); }

  // Applies a screen update text to the viewer's picture; false when it was empty.
  bool Apply(const std::string& text) {
    if (text.empty()) return false;
    const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
    return decoder.SetScreenData(rec.get());
  }

  // The viewer's picture equals the host's conversion of what the screen shows now.
  ::testing::AssertionResult ViewerMatchesScreen() {
    const TPxScreenImage* img = decoder.Image();
    if (!img) return ::testing::AssertionFailure() << "no picture";
    const platform::TPxRect r = capture->CaptureRect();
    const std::vector<std::uint32_t> screen = client->ReadRoot(r.left, r.top, r.width, r.height);
    std::vector<std::uint8_t> expected(img->Pixels.size());
    ConvertRowsBottomUp(reinterpret_cast<const std::uint8_t*>(screen.data()), static_cast<std::size_t>(r.width) * 4,
                        r.width, r.height, img->Bytes, expected.data());
    if (img->Width != r.width || img->Height != r.height)
      return ::testing::AssertionFailure() << "picture " << img->Width << "x" << img->Height;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (expected[i] != img->Pixels[i]) {
        const std::size_t y = img->Height - 1 - i / img->RowSize;
        return ::testing::AssertionFailure() << "first difference at byte " << i << " (screen row " << y << ")";
      }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<TestXClient> client;
  std::shared_ptr<platform::DesktopSession> session;
  std::unique_ptr<TPxScreenCapture> capture;
  TPxScreenDecoder decoder;
};

// The "at" values of a block update, in order.
inline std::vector<std::int64_t> BlockOffsets(const std::string& text) {
  std::vector<std::int64_t> out;
  if (text.empty()) return out;
  const std::unique_ptr<TPxRecord> rec = TPxRecord::FromCode(text);
  const TPxArray* scr = rec->asArray(u"scr");
  for (int i = 0; scr && i < scr->Count(); ++i) out.push_back(scr->asRecord(i)->asInteger(u"at"));
  return out;
}

}  // namespace px::test
