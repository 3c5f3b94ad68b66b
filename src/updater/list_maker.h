// --make-list: builds and signs the update list for a folder of files, so a publisher can put the
// folder on the web host as it is ("update.xml" and "update.xml.sig" beside the files).
#pragma once

#include <QString>

#include "updater/updater_options.h"

namespace px::updater {

// Every regular file under options.listDir (except an earlier list and its signature) becomes a
// file of one update with options.version; the script lines come from options.scriptFile. Returns
// an empty string on success, else why it failed (nothing is written then).
QString MakeUpdateList(const UpdaterOptions& options);

}  // namespace px::updater
