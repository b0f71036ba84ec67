// The two handlers the desktop gives the shell for its window: a maximized window is restored
// at its next resize, and a second launch brings the window back to the front.
#pragma once

#include "shell/shell.hpp"

namespace pelmar {

void on_window_event(shell::Window& window, shell::WindowEvent event);

// Unminimize, show and focus the main window; every failure is dropped.
void show_main_window(shell::Shell& shell);

}  // namespace pelmar
