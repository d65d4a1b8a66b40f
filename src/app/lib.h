#pragma once
// The process's re-entry and exit paths: a second launch or a click on the app's icon shows the
// settings window of the running instance; the end of the event loop waits for the engine.
#include <string>
#include <vector>

#include "app/services.h"

namespace quorvel::app {

// Shows the `settings` window from the run time; a failure is only logged.
void reopen_settings(AppServices & services);

// Whether a recording runs or its text is still on the way to the focused window.
bool dictation_in_progress(AppServices & services);

// The single-instance callback in the running instance; the second launch's arguments and
// working directory are not used. During a dictation the settings window is shown without the
// focus, so the text still reaches the user's window.
void on_second_instance(AppServices & services, const std::vector<std::string> & argv, const std::string & cwd);

enum class RunEvent { Reopen, Exit };

// Reopen: shows the settings window. Exit (the loop has ended, main thread): runs the services'
// exit hook and returns once it has finished.
void handle_run_event(AppServices & services, RunEvent event);

}  // namespace quorvel::app
