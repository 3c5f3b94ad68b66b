// Every visible text of the file windows, word for word.
#pragma once

namespace px::ui::texts {

// Transfer window.
inline constexpr const char* kTransferCaption = "File Transfer";
// Title label until the first Connected; it then shows the files text, or the close state in
// brackets.
inline constexpr const char* kNotReady = "(NOT READY)";
// User label until Connected writes the remote ID.
inline constexpr const char* kNoUser = "---";
inline constexpr const char* kMinimise = "_";
inline constexpr const char* kClose = "X";
// Caption of the send tab; the next one is the receive tab.
inline constexpr const char* kSendPage = "ارسال فایل ٫ پوشه";
inline constexpr const char* kRecvPage = "دریافت فایل ٫ پوشه";
// Placeholder of each size label, put back by ResetPage.
inline constexpr const char* kNoSize = "-- / --";
inline constexpr const char* kSpeedNotReady = "NOT READY";
// Each page's cancel button; the window's close button uses the same text.
inline constexpr const char* kCancel = "X";
// Word-wrapped hint in the drop panel at the bottom of the window.
inline constexpr const char* kDropHint = "برای آپلود فایل ٫ پوشه را بگیرید و در اینجا رها کنید تا آپلود شود.";
inline constexpr const char* kFileBox = "جعبه فایل";
inline constexpr const char* kFilesSuffix = " - فایلها";
inline constexpr const char* kFiles = "فایلها";
inline constexpr const char* kInitPrefix = "(Init) ";
// Placeholder for names and folders; the folder-click handlers compare against it to ignore
// clicks.
inline constexpr const char* kNoName = "----";
inline constexpr const char* kNoSpeed = "-";
inline constexpr const char* kNoTime = "---";
inline constexpr const char* kClosed = "Closed";
inline constexpr const char* kDisconnected = "DISCONNECTED";
inline constexpr const char* kCancelled = "Cancelled";
// Shown when the receive target folder is empty; a click on it opens the module's inbox path.
inline constexpr const char* kInbox = "INBOX";
// %1 is filled with the link's KBit figure as a grouped whole number.
inline constexpr const char* kSpeed = "Speed: %1 Kbps";
// Joined with the link's ETA text while bytes are still arriving.
inline constexpr const char* kEta = "Estimated completion in ";
// Joined with the link's total-time text once a transfer has finished.
inline constexpr const char* kDone = "DONE. Completed in ";
inline constexpr const char* kFrom = "from:";
inline constexpr const char* kTo = "to:";

// File box.
inline constexpr const char* kBrowserSuffix = " - جعبه فایل";
inline constexpr const char* kExecute = "اجرا";
inline constexpr const char* kBrowserDropHint = "برای آپلود فایل ٫ پوشه مورد نظر را بگیرید، بکشید و در اینجا رها کنید.";
inline constexpr const char* kRefresh = "Refresh";
inline constexpr const char* kNewFolder = "Create New Folder";
inline constexpr const char* kDeleteSelected = "DELETE (selected)";
inline constexpr const char* kDownloadSelected = "Download (selected)";
inline constexpr const char* kNewFolderName = "New Folder";
inline constexpr const char* kAskDownload = "Download file";
inline constexpr const char* kAskDelete = "Delete the following File(s) and/or Folder(s)?";
inline constexpr const char* kNoChange = "no change";

}  // namespace px::ui::texts
