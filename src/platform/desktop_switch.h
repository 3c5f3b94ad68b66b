// Keeps the calling thread on the desktop that currently receives input, so capture and
// injection reach what the local user sees (a secure logon desktop included where the
// system has one). Process-wide; safe from any thread.
#pragma once

namespace px::platform {

// True when the thread is on the input desktop afterwards. On a failure the thread stays
// where it was.
bool SwitchToInputDesktop();

}  // namespace px::platform
