#pragma once
// The process's body: builds the shell with its plug-ins, the services and the command table,
// runs the setup hook and the event loop, and tears everything down (or restarts) afterwards.
namespace quorvel::app {

// The exit code of the process. A second launch hands over to the running instance and returns 0.
int run(int argc, char ** argv);

}  // namespace quorvel::app
