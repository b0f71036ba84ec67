/*
 * Puts the application behind the shell's event loop and gives it the shell's window, clipboard
 * and events through small adapter classes. run_desktop builds the configuration on a separate
 * thread, creates the shell, then the App around adapters that refer to that shell, and last the
 * handlers that hold the App. Calls from the page enter through the command handler, go to the
 * dispatcher and return through a responder. The adapters keep plain references, so the shell has
 * to be created before them and outlive them.
 */
#include "app/desktop/desktop.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/desktop/window_handlers.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "app/update/install.hpp"
#include "core/engine/control.hpp"

namespace pelmar {

namespace {

// Events to the page through the shell's queue; after the loop has ended they are dropped.
class ShellEvents final : public EventEmitter {
 public:
  explicit ShellEvents(shell::Shell& shell) : shell_(shell) {}
  // Returns success whatever becomes of the event in the shell, so callers can't tell from the
  // status that it was dropped.
  Status emit(const std::string& event, const std::string& payload_json) override {
    shell_.emit(event, payload_json);
    return {};
  }

 private:
  shell::Shell& shell_;
};

class ShellMainWindow final : public MainWindow {
 public:
  // Shares ownership of the window, so the window object stays valid for as long as a caller keeps
  // this wrapper.
  explicit ShellMainWindow(std::shared_ptr<shell::Window> window) : window_(std::move(window)) {}
  Status set_always_on_top(bool on) override { return window_->set_keep_above(on); }
  Status set_theme(shell::Theme theme) override { return window_->set_theme(theme); }

 private:
  std::shared_ptr<shell::Window> window_;
};

class ShellDesktop final : public Desktop {
 public:
  explicit ShellDesktop(shell::Shell& shell) : shell_(shell) {}
  // Makes a new wrapper on each call and returns null when the shell has no main window, so
  // callers have to test the result before using it.
  std::shared_ptr<MainWindow> main_window() override {
    auto w = shell_.main_window();
    if (!w) return nullptr;
    return std::make_shared<ShellMainWindow>(std::move(w));
  }
  Status copy_text(const std::string& text) override { return shell_.copy_text(text); }
  Status open_url(const std::string& url) override { return shell_.open_uri(url); }
  void restart() override { shell_.restart(); }

 private:
  shell::Shell& shell_;
};

// Carries the inputs to the building thread and the result back. It lives on the stack of
// build_context_on_big_stack, which is sound only because that function joins the thread before it
// returns.
struct ContextJob {
  const shell::AssetSet* assets;
  shell::Icon icon;
  shell::Context context;
  bool ok = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // An exception leaving a thread's start function would terminate the process, so it is caught
  // here and reported through ok.
  try {
    job->context = build_shell_context(*job->assets, job->icon);
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
shell::Context build_context_on_big_stack(const shell::AssetSet& assets, shell::Icon icon) {
  ContextJob job{&assets, icon, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // pthread_create returns its error number instead of setting errno, which is why err is passed
  // to strerror. The attributes are needed only during this call and can be destroyed right after
  // it.
  const int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(1);
  }
  // job may be read only after the join, when the other thread has finished writing it.
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "The generated shell configuration failed during creation\n");
    // _Exit does not flush the C streams, so the message is flushed first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.context);
}

}  // namespace

// Without a state there is no engine to shut down and no pending update to install.
void on_run_exit(App& app) {
  auto state = app.state();
  if (!state) return;
  shutdown_engine(*state->engine);
  // A downloaded update is verified again and installed; it runs from the next start.
  (void)install_pending_update_at_exit(*state);
}

int run_desktop(int argc, char** argv, DesktopOptions options) {
  if (!options.assets) {
    std::fprintf(stderr, "error while building the Pelmar App: no page files\n");
    return 1;
  }
  shell::Context context = build_context_on_big_stack(*options.assets, options.icon);
  for (auto& s : options.extra_page_scripts) context.page_scripts.push_back(std::move(s));

  // The shell and the application live until the process ends: threads of the core may still
  // emit after the loop has ended, and those events are dropped by the shell.
  shell::Handlers handlers;
  auto* sh = new shell::Shell(std::move(context), {});
  auto app = std::make_shared<App>(std::make_shared<ShellEvents>(*sh), std::make_shared<ShellDesktop>(*sh));
  // This extra reference is never released, so the App is not destroyed even when the handlers
  // holding the other references go.
  auto* keep = new std::shared_ptr<App>(app);
  (void)keep;

  auto setupOptions = options.setup_options;
  handlers.setup = [app, setupOptions](shell::Shell&) -> Status {
    if (auto r = setup(app, setupOptions ? setupOptions() : SetupOptions::from_environment()); !r) return r;
    return {};
  };
  handlers.command = [app](shell::Shell&, shell::Call& call) {
    // Parsing runs with exceptions off: malformed text becomes an empty object, and the command
    // then sees its arguments as missing.
    nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (args.is_discarded()) args = nlohmann::json::object();
    // The responder is copied because a command running as a task answers after this handler, and
    // its reference to call, have ended.
    shell::Responder responder = call.responder;
    return dispatch_command(app, call.name, args, [responder](Result<std::string> r) mutable {
      responder.answer(std::move(r));
    });
  };
  handlers.window_event = [](shell::Shell&, shell::Window& w, shell::WindowEvent e) { on_window_event(w, e); };
  handlers.second_instance = [](shell::Shell& s) { show_main_window(s); };
  auto onReady = options.on_ready;
  handlers.run_event = [app, onReady](shell::Shell& s, shell::RunEvent e) {
    // Every run event other than Ready leads to the exit path, so a new kind of event needs its
    // own case before this point.
    if (e == shell::RunEvent::Ready) {
      if (onReady) onReady(s, app);
      return;
    }
    on_run_exit(*app);
  };
  // Handlers go in now that the application handle exists.
  sh->set_handlers(std::move(handlers));
  return sh->run(argc, argv);
}

}  // namespace pelmar
