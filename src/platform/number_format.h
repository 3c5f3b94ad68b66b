// How the user writes numbers. Any thread; never throws.
#pragma once

#include <string>

namespace px::platform {

// The thousands separator of the user's numeric locale (UTF-8); empty when it has none.
std::string UserThousandsSeparator();

}  // namespace px::platform
