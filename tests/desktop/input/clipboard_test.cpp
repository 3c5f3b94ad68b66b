// Clipboard text through real X11 selections, against xclip on a private display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/input/clipboard_text.h"
#include "platform/desktop_session.h"
#include "platform/platform_error.h"
#include "x11_test_env.h"

namespace px::test {
namespace {

std::string Utf16(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<XvfbServer>(64, 64);
    session = platform::DesktopSession::Create(server->DisplayName());
    clipboard = platform::Clipboard::Create(session);
  }

  // Runs a shell command on our display; returns its output.
  std::string Shell(const std::string& command) { return ShellOn(server->DisplayName(), command); }

  // Runs a command that leaves a program serving the clipboard in the background (xclip -i);
  // its output goes nowhere, so nothing waits for it to end.
  void Serve(const std::string& command) {
    const std::string full = "export DISPLAY=" + server->DisplayName() + "; " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }

  std::unique_ptr<XvfbServer> server;
  std::shared_ptr<platform::DesktopSession> session;
  std::unique_ptr<platform::Clipboard> clipboard;
};

TEST_F(ClipboardX11, TextSetByAnotherProgramReadsAsFormats13And1) {
  // "héllo س €": é fits Windows-1252, س does not, € does (0x80).
  Serve("printf 'h\\303\\251llo \\330\\263 \\342\\202\\254' | xclip -selection clipboard -i");
  std::vector<platform::TPxClipboardFormat> formats;
  ASSERT_TRUE(WaitUntil([&] { return !(formats = ClipboardTextToFormats(ReadClipboardText(*clipboard))).empty(); }));
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].number, 13u);
  EXPECT_EQ(formats[0].data, Utf16(u"h\u00e9llo \u0633 \u20ac") + std::string(2, '\0'));
  EXPECT_EQ(formats[1].number, 1u);
  EXPECT_EQ(formats[1].data, std::string("h\xe9llo ? \x80") + std::string(1, '\0'));

  // The text itself is a data set with "fmt" and "data" rows.
  const std::unique_ptr<TPxDataSet> ds = TPxDataSet::FromCode(ReadClipboardText(*clipboard));
  ASSERT_EQ(ds->RowCount(), 2);
  ds->First();
  EXPECT_EQ(ds->asInteger(u"fmt"), 13);
  EXPECT_TRUE(ds->isNull(u"form"));
}

TEST_F(ClipboardX11, TextWePutIsReadByAnotherProgram) {
  TPxDataSet ds;
  ds.Append();
  ds.setAsInteger(u"fmt", 13);
  ds.setAsString(u"data", Utf16(u"Gr\u00fc\u00dfe \u0633\u0644\u0627\u0645") + std::string(2, '\0'));
  WriteClipboardText(*clipboard, ds.toCode());
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t UTF8_STRING"), "Gr\u00fc\u00dfe \u0633\u0644\u0627\u0645");
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t STRING"), "Gr\xfc\xdf" "e ????");

  // Only 8-bit text: decoded as Windows-1252.
  TPxDataSet ansi;
  ansi.Append();
  ansi.setAsInteger(u"fmt", 1);
  ansi.setAsString(u"data", std::string("caf\xe9 \x80") + '\0');
  WriteClipboardText(*clipboard, ansi.toCode());
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t UTF8_STRING"), "caf\u00e9 \u20ac");

  // Reading back what we own gives both text formats.
  const auto formats = ClipboardTextToFormats(ReadClipboardText(*clipboard));
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].data, Utf16(u"caf\u00e9 \u20ac") + std::string(2, '\0'));
}

TEST_F(ClipboardX11, BadTextLeavesTheClipboardAndEmptyTextEmptiesIt) {
  TPxDataSet ds;
  ds.Append();
  ds.setAsInteger(u"fmt", 13);
  ds.setAsString(u"data", Utf16(u"keep") + std::string(2, '\0'));
  WriteClipboardText(*clipboard, ds.toCode());
  EXPECT_THROW(WriteClipboardText(*clipboard, "DS=not a data set"), std::exception);
  EXPECT_EQ(Shell("xclip -selection clipboard -o"), "keep");

  WriteClipboardText(*clipboard, "");
  EXPECT_EQ(ReadClipboardText(*clipboard), TPxDataSet().toCode());
}

TEST_F(ClipboardX11, CopiedFilesComeFromTheUriList) {
  Serve("printf 'file:///tmp/a%%20b.txt\\r\\n# comment\\r\\nfile:///srv/\\303\\251t\\303\\251\\r\\nhttp://x/y\\r\\n' | "
        "xclip -selection clipboard -t text/uri-list -i");
  std::vector<PxText> names;
  ASSERT_TRUE(WaitUntil([&] { return !(names = ReadCopiedFileNames(*clipboard)).empty(); }));
  EXPECT_EQ(names, (std::vector<PxText>{u"/tmp/a b.txt", u"/srv/\u00e9t\u00e9"}));
}

TEST_F(ClipboardX11, ALostDisplayIsAnErrorNotAHang) {
  server.reset();
  EXPECT_THROW(
      {
        // The first call may still see the connection as healthy; the next one cannot.
        try {
          clipboard->Read();
        } catch (const platform::EPxPlatformError&) {
        }
        clipboard->Read();
      },
      platform::EPxPlatformError);
  EXPECT_THROW(WriteClipboardText(*clipboard, ""), platform::EPxPlatformError);
  clipboard.reset();
}

TEST(ClipboardText, FormatsRoundTripAndWindowsFileNames) {
  const std::vector<platform::TPxClipboardFormat> formats{
      {"", 13, std::string("h\0i\0\0\0", 6)}, {"HTML Format", 0, "<b>x</b>"}, {"", 1, "hi"}};
  EXPECT_EQ(ClipboardTextToFormats(ClipboardFormatsToText(formats)), formats);
  EXPECT_EQ(ClipboardFormatsToText({}), TPxDataSet().toCode());
  EXPECT_TRUE(ClipboardTextToFormats("").empty());

  const std::vector<platform::TPxClipboardFormat> files{{"FileName", 0, std::string("C:\\a.txt\0", 9)},
                                                        {"FileNameW", 0, Utf16(u"C:\\\u00e9.txt") + std::string(2, '\0')}};
  EXPECT_EQ(CopiedFileNames(files), std::vector<PxText>{u"C:\\\u00e9.txt"}) << "the wide names win";
  EXPECT_EQ(CopiedFileNames({files[0]}), std::vector<PxText>{u"C:\\a.txt"});
}

}  // namespace
}  // namespace px::test
