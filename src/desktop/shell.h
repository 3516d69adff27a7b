// Start-up of the desktop application.
#pragma once

namespace karvelo::desktop {

// The program's main: performs the start-up and runs the window's event loop
// until the window is closed. Answers the process exit code.
int run(int argc, char** argv);

}  // namespace karvelo::desktop
