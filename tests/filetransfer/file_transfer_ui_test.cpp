// The progress link on its own: notifications as the module gives them, a clock the test
// sets, and the figures the file windows read.
#include "filetransfer/file_transfer_ui.h"

#include <gtest/gtest.h>

namespace px {
namespace {

struct Link : TPxPFileTransferUI {
  std::int64_t now = 1000;
  std::vector<std::string> fired;
  Link() {
    TickCount = [this] { return now; };
    OnSendStart = [this](TPxPFileTransferUI* u) { fired.push_back(u->Send_FirstTime() ? "start first" : "start"); };
    OnSendStop = [this](TPxPFileTransferUI*) { fired.push_back("stop"); };
    OnRecvStop = [this](TPxPFileTransferUI*) { fired.push_back("recv-stop"); };
  }
};

TEST(FileTransferUI, TwoSendsInFlightAddUpAndShrinkToWhatWasSent) {
  Link l;
  l.HandleOpen(nullptr);
  EXPECT_TRUE(l.Active());
  l.HandleSendStart(nullptr, u"a", 300000, u"/src/");
  l.now = 1500;
  l.HandleSendStart(nullptr, u"b", 200000, u"/src/");
  EXPECT_EQ(l.Send_FileCount(), 2);
  EXPECT_EQ(l.Send_BytesTotal(), 500000);
  EXPECT_EQ(l.Send_StartTime(), 1000);
  EXPECT_EQ(l.fired, (std::vector<std::string>{"start first", "start"}));

  // Prepared moves with every chunk, complete only at the cycle's update.
  l.HandleSend(nullptr, u"a", 100000, u"/src/");
  l.HandleSend(nullptr, u"a", 25000, u"/src/");
  EXPECT_EQ(l.Send_BytesPrepared(), 125000);
  EXPECT_EQ(l.Send_BytesComplete(), 0);
  EXPECT_EQ(l.Send_FileOut(), 125000);
  EXPECT_EQ(l.Send_FileSize(), 300000);
  l.now = 2000;
  l.HandleSendUpdate(nullptr);
  EXPECT_EQ(l.Send_BytesComplete(), 125000);
  EXPECT_EQ(l.Send_KBit(), 1000);        // 125000 bytes in 1000 ms
  EXPECT_EQ(l.Send_ETA(), u"00:00:03");  // 375000 bytes left at 125000/s
  EXPECT_EQ(l.Send_TotalTime(), u"00:00:01");

  // "a" is cancelled after 125000 bytes: the total shrinks to what it counted.
  l.HandleSendCancel(nullptr, u"a", 0, u"/src/");
  EXPECT_EQ(l.Send_BytesTotal(), 325000);
  EXPECT_EQ(l.Send_FileCount(), 1);
  l.HandleSend(nullptr, u"b", 200000, u"/src/");
  l.HandleSendStop(nullptr, u"b", 0, u"/src/");
  EXPECT_EQ(l.Send_FileCount(), 0);
  l.HandleSendUpdate(nullptr);
  EXPECT_EQ(l.Send_BytesTotal(), 0);  // the batch is over: reset
  EXPECT_EQ(l.Send_StartTime(), 0);
  EXPECT_EQ(l.Send_KBit(), 0);
  EXPECT_EQ(l.Send_ETA(), u"");
  EXPECT_EQ(l.Send_TotalTime(), u"00:00:00");
}

TEST(FileTransferUI, ReceivesNeedTheirStartAndNamesNeverEmpty) {
  Link l;
  EXPECT_THROW(l.HandleRecv(nullptr, u"x", 1, u""), EPxInfo);
  try {
    l.HandleRecvStop(nullptr, u"x", 1, u"");
    FAIL();
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "File \"x\" not initialized for upload.");
  }
  try {
    l.HandleSendStart(nullptr, u"", 1, u"");
    FAIL();
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "Folder undefined");
  }
  l.HandleRecvStart(nullptr, u"r", 10, u"/to");
  l.HandleRecv(nullptr, u"r", 4, u"/to");
  EXPECT_EQ(l.Recv_BytesComplete(), 4);
  EXPECT_EQ(l.Recv_ToFolder(), u"/to");
  l.HandleRecvStop(nullptr, u"r", 6, u"/to");
  EXPECT_EQ(l.fired.back(), "recv-stop");
  EXPECT_EQ(l.Recv_FileCount(), 0);
  EXPECT_EQ(l.Recv_BytesTotal(), 0);  // reset once nothing is left
}

TEST(FileTransferUI, OpenCountsAndErrorsReset) {
  Link l;
  l.HandleOpen(nullptr);
  l.HandleOpen(nullptr);
  l.HandleSendStart(nullptr, u"a", 5, u"");
  l.HandleClose(nullptr);
  EXPECT_TRUE(l.Active());
  EXPECT_EQ(l.Send_FileCount(), 1);
  l.HandleError(nullptr);
  EXPECT_FALSE(l.Active());
  EXPECT_EQ(l.Send_FileCount(), 0);
}

TEST(FileTransferUI, TimeText) {
  const struct {
    std::int64_t s;
    const char16_t* text;
  } cases[] = {{0, u"00:00:00"},    {59, u"00:00:59"},   {60, u"00:01:00"},     {3599, u"00:59:59"},
               {3600, u"01:00:00"}, {3661, u"01:01:01"}, {360000, u"100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(TPxPFileTransferUI::TimeText(c.s), c.text) << c.s;
}

}  // namespace
}  // namespace px

namespace px {
namespace {

// The permission settings read back from gateway parameters: the "No..." names hold the
// negation, and a missing parameter reads false.
TEST(FileTransferRights, GatewayParametersSetEveryFlag) {
  TPxPFileTransfer ft;
  ft.setGwStoreParams(true);
  TPxRecord params;
  params.setAsBoolean(u"NoDownloadFiles", true);
  params.setAsBoolean(u"SuperFileDelete", true);
  params.setAsBoolean(u"UploadAnywhere", true);
  ft.DoParams(nullptr, &params);
  EXPECT_TRUE(ft.GAllowBrowse());
  EXPECT_TRUE(ft.GAllowBrowse_Super());
  EXPECT_FALSE(ft.GAllowDownload());
  EXPECT_TRUE(ft.GAllowDownload_Super());
  EXPECT_TRUE(ft.GUploadAnywhere());
  EXPECT_FALSE(ft.GUploadAnywhere_Super());
  EXPECT_FALSE(ft.GAllowFileDelete());
  EXPECT_TRUE(ft.GAllowFileDelete_Super());
  EXPECT_FALSE(ft.GAllowShellExecute());
  // Without a client the settings alone decide.
  EXPECT_TRUE(ft.Allowed(frFileDelete, u"anyone"));
  EXPECT_FALSE(ft.Allowed(frShellExecute, u"anyone"));
  ft.setAccessControl(false);
  EXPECT_TRUE(ft.Allowed(frShellExecute, u"anyone"));
}

}  // namespace
}  // namespace px
