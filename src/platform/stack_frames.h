// A captured stack, innermost frame first; frames symbolise themselves on demand.
#pragma once

#include <vector>

#include <boost/stacktrace/frame.hpp>

namespace px::platform {

using StackFrames = std::vector<boost::stacktrace::frame>;

}  // namespace px::platform
