// Every visible text of the remote desktop window, word for word.
#pragma once

#include <array>
#include <vector>

namespace px::viewer_texts {

// Each text is an inline constexpr pointer to a string literal, so every translation unit that
// includes this header shares one definition and the text lasts for the whole run.
inline constexpr const char* kTitleSuffix = " - کنترل صفحه نمایش";
inline constexpr const char* kClosedSuffix = " - توسط میزبان بسته شد";
inline constexpr const char* kLostSuffix = " - قطع ارتباط";
// The two sentences are joined by a CR LF pair inside the literal, so whatever shows this text
// gets a line break at that point.
inline constexpr const char* kOpening =
    "پکســالدو، در حال پردازش اطلاعات برای نمایش صفحه درخواستی شما میباشد.\r\n"
    "از اینکه شکیبایی میکنید، سپاسگذاریم ...";
inline constexpr const char* kClosedByHost = "صفحه ریموت توسط میزبان بسته شد.";
inline constexpr const char* kSessionTerminated = "Desktop session terminated.";

// Toolbar hints.
inline constexpr const char* kHintExactCursor = "Exact Mouse Cursor";
inline constexpr const char* kHintCtrlAltDel = "Send <Ctrl+Alt+Del>";
inline constexpr const char* kHintMapKeyboard = "Map Keyboard";
inline constexpr const char* kHintToFullScreen = "To Full Screen mode";
inline constexpr const char* kHintToWindowed = "To Windowed mode";
inline constexpr const char* kHintSmoothView = "Smooth View";
inline constexpr const char* kHintShowWallpaper = "Show Wallpaper";
inline constexpr const char* kHintHideWallpaper = "Hide Wallpaper";
inline constexpr const char* kHintRestart = "Restart the remote computer";
inline constexpr const char* kHintFileBrowser = "Copy files";
inline constexpr const char* kHintSettings = "Remote display settings";

// Settings panel.
inline constexpr const char* kSettingsHeader = "برای تغییرات نمایشگر، پس از اعمال روی کلید اعمال کلیک کنید.";
inline constexpr const char* kApply = "اعمال";
inline constexpr const char* kCancel = "انصراف";
inline constexpr const char* kReduceColors = "کاهش سایز از رنگ های کم استفاده کنید";

// One selectable list of the settings panel: a heading and its choices, where a choice is
// identified by its position in items.
struct ListText {
  const char* label;
  // A vector lets each list have its own length; the lists below have 2, 10, 12, 13, 17 or 21
  // entries.
  std::vector<const char*> items;
};

// The lists in the order the panel applies them.
enum SettingsList {
  // The enumerators count from zero and index SettingsLists(), so grpLayered is element 0 and
  // grpColorLow element 10; their order must match the order of the initialisers in that array.
  grpLayered,
  grpMirror,
  grpMouse,
  grpMonitors,
  grpColor,
  grpFrame,
  grpScreenBlocks,
  grpScreenBlocks2,
  grpScreen2Refine,
  grpScreenLimit,
  grpColorLow,
  // Always last: its value, 11, is the number of lists and sizes the array. A new list needs its
  // enumerator before this one and its initialiser at the same position, or later indices shift;
  // an element left without an initialiser gets a null label and no items.
  kSettingsListCount
};

// Returns a reference to one function-local static array, built on the first call (the language
// makes that initialisation thread-safe) and never rebuilt, so the pointers in it stay valid for
// the rest of the program.
inline const std::array<ListText, kSettingsListCount>& SettingsLists() {
  // The four yes/no questions put YES at index 0 and NO at index 1. The high colour list is not in
  // numeric order (8, 16, 4, 6 and so on up to 32 bit), and the frame list has 11 rate choices
  // followed by 10 fixed delays, so anything that picks an entry by position depends on this exact
  // sequence.
  static const std::array<ListText, kSettingsListCount> lists{{
      {"گرفتن ویندوز لایه ای؟", {"YES", "NO"}},
      {"از درایور آینه ویدیویی استفاده کنید؟", {"YES", "NO"}},
      {"درایور ماوس مجازی فعال شود؟", {"YES", "NO"}},
      {"دسکتاپ از همه مانیتورها؟", {"YES", "NO"}},
      {"عمق رنگ بالا :",
       {"8 bit = 256 colors", "16 bit = 65.536 colors", "4 bit = 16 colors", "6 bit = 64 colors", "9 bit = 512 colors",
        "12 bit = 4.096 colors", "15 bit = 32.768 colors", "18 bit = 262.144 colors", "21 bit = 2 Million colors",
        "32 bit = True Color"}},
      {"نرخ فریم :",
       {"Maximum",
        "50 Frames per second",
        "40 Frames per second",
        "25 Frames per second",
        "20 Frames per second",
        "10 Frames per second",
        "8 Frames per second",
        "5 Frames per second",
        "4 Frames per second",
        "2 Frames per second",
        "1 Frames per second",
        "10 ms delay per Frame",
        "20 ms delay per Frame",
        "40 ms delay per Frame",
        "50 ms delay per Frame",
        "80 ms delay per Frame",
        "100 ms delay per Frame",
        "200 ms delay per Frame",
        "250 ms delay per Frame",
        "400 ms delay per Frame",
        "500 ms delay per Frame"}},
      {"ارسال صفحه به داخل",
       {"1 complete Frame", "2 partial Frames/Blocks", "3 partial Frames/Blocks", "4 partial Frames/Blocks",
        "5 partial Frames/Blocks", "6 partial Frames/Blocks", "7 partial Frames/Blocks", "8 partial Frames/Blocks",
        "9 partial Frames/Blocks", "10 partial Frames/Blocks", "11 partial Frames/Blocks", "12 partial Frames/Blocks"}},
      {"اصلاح صفحه نمایش",
       {"Auto (2 x Send Frames)", "in 2 Frames/Steps", "in 3 Frames/Steps", "in 4 Frames/Steps", "in 5 Frames/Steps",
        "in 6 Frames/Steps", "in 7 Frames/Steps", "in 8 Frames/Steps", "in 9 Frames/Steps", "in 10 Frames/Steps",
        "in 11 Frames/Steps", "in 12 Frames/Steps"}},
      {"تاخیر اصلاح صفحه",
       {"0.5 Seconds", "1 Second",   "2 Seconds",  "3 Seconds",  "4 Seconds",  "5 Seconds",  "6 Seconds",
        "7 Seconds",   "8 Seconds",  "9 Seconds",  "10 Seconds", "11 Seconds", "12 Seconds", "13 Seconds",
        "14 Seconds",  "15 Seconds", "16 Seconds", "17 Seconds", "18 Seconds", "19 Seconds", "20 Seconds"}},
      {"حداکثر اندازه فریم",
       {"Automatic (1 Frame)", "8 Kbit = 1 KB", "16 Kbit = 2 KB", "32 Kbit = 4 KB", "64 Kbit = 8 KB", "96 Kbit = 12KB",
        "128 Kbit = 16 KB", "192 Kbit = 24 KB", "256 Kbit = 32 KB", "384 Kbit = 48 KB", "512 Kbit = 64 KB",
        "768 Kbit = 96 KB", "1024 Kbit = 128 KB", "1536 Kbit = 192 KB", "2048 Kbit = 256 KB", "3072 Kbit = 384 KB",
        "4096 Kbit = 512 KB"}},
      {"عمق رنگ پایین:",
       {"= High Color depth", "6 bit = 64 colors", "9 bit = 512 colors", "12 bit = 4.096 colors",
        "15 bit = 32.768 colors", "18 bit = 262.144 colors", "21 bit = 2 Million colors", "= High Color @ 6 bit",
        "= High Color @ 9 bit", "= High Color @ 12 bit", "= High Color @ 15 bit", "= High Color @ 18 bit",
        "= High Color @ 21 bit"}},
  }};
  return lists;
}

}  // namespace px::viewer_texts
