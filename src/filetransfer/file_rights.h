// The permissions of the file transfer module: for each operation a normal and a super
// setting, their defaults and the gateway parameters that store them. One table; the
// module's named settings (GAllowBrowse ...) are views of it.
#pragma once

#include <array>

namespace px {

enum TPxFileRight {
  frBrowse,          // answering a folder listing
  frDownload,        // sending files to the user
  frUpload,          // accepting files from the user; asking for files
  frUploadAnywhere,  // letting the sender choose the destination folder
  frFileDelete,
  frFileMove,
  frFileRename,
  frFolderCreate,
  frFolderDelete,
  frFolderMove,
  frFolderRename,
  frShellExecute,
  frCount
};

struct TPxFileRightInfo {
  const char* name;            // the setting's name without "GAllow" / "_Super"
  bool defaultValue;           // of both the normal and the super setting
  const char16_t* param;       // gateway parameter of the normal setting
  const char16_t* superParam;  // of the super setting
  bool inverted;               // the parameters hold the negation ("No..." names)
};

inline constexpr std::array<TPxFileRightInfo, frCount> kFileRights{{
    {"Browse", true, u"NoBrowseFiles", u"NoSuperBrowseFiles", true},
    {"Download", true, u"NoDownloadFiles", u"NoSuperDownloadFiles", true},
    {"Upload", true, u"NoUploadFiles", u"NoSuperUploadFiles", true},
    {"UploadAnywhere", false, u"UploadAnywhere", u"SuperUploadAnywhere", false},
    {"FileDelete", false, u"FileDelete", u"SuperFileDelete", false},
    {"FileMove", false, u"FileMove", u"SuperFileMove", false},
    {"FileRename", false, u"FileRename", u"SuperFileRename", false},
    {"FolderCreate", false, u"FolderCreate", u"SuperFolderCreate", false},
    {"FolderDelete", false, u"FolderDelete", u"SuperFolderDelete", false},
    {"FolderMove", false, u"FolderMove", u"SuperFolderMove", false},
    {"FolderRename", false, u"FolderRename", u"SuperFolderRename", false},
    {"ShellExecute", false, u"ShellExecute", u"SuperShellExecute", false},
}};

}  // namespace px
