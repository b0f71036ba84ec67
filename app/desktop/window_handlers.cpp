/*
 * Keeps the window from staying maximized and brings it forward on request, dropping the errors of
 * the window calls.
 */
#include "app/desktop/window_handlers.hpp"

namespace pelmar {

void on_window_event(shell::Window& window, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Resized) return;
  auto maximized = window.is_maximized();
  // A failed query counts as not maximized.
  if (!maximized || !*maximized) return;
  (void)window.unmaximize();
}

void show_main_window(shell::Shell& shell) {
  auto window = shell.main_window();
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

}  // namespace pelmar
