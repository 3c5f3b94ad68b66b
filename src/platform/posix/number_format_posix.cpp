#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

#include "platform/number_format.h"

namespace px::platform {

std::string UserThousandsSeparator() {
  // The process keeps the "C" locale for everything else; ask the user's one by name.
  for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    locale_t loc = ::newlocale(LC_NUMERIC_MASK, value, static_cast<locale_t>(0));
    if (!loc) return {};
    const char* sep = ::nl_langinfo_l(THOUSEP, loc);
    std::string out = sep ? sep : "";
    ::freelocale(loc);
    return out;
  }
  return {};
}

}  // namespace px::platform
