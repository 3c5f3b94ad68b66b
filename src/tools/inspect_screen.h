// The "screen" command of pexaldo-inspect: renders captured screen updates as a PNG file.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace pexaldo::tools {

// Applies every screen update in text, in order, to one decoder. text holds consecutive
// code-text nodes; each is a screen update record, or a "desk" message (or any record) whose
// "init"/"next" strings hold one. Writes the resulting picture to pngPath (palette pictures
// converted to RGB). A damaged update is reported on err and ends the run; the picture as
// far as it got is still written. Returns 0, or 1 on any failure.
int renderScreen(std::string_view text, const std::string& pngPath, std::ostream& err);

// screen [FILE|-] --png OUT.png; returns the exit status (2 for bad usage).
int runScreen(const std::vector<std::string>& args, std::ostream& err);

// The same for main: argv[0] is the command name ("screen"), argv[1..] its arguments.
int inspectScreen(int argc, char** argv);

}  // namespace pexaldo::tools
