// Blocking until the program is asked to stop: Ctrl+C or a console close on
// Windows, SIGINT or SIGTERM elsewhere. Used by the small tool programs.
#pragma once

namespace quillon {

// Call first in main, before any thread starts.
void prepareInterrupt();
void waitForInterrupt();

}  // namespace quillon
