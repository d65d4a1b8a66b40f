#pragma once
// The declared shell context as the program carries it: the configuration, the package
// information, the default window icon, the plug-ins' catalogues and the resolved capability.
#include <map>
#include <string>

#include "shell_context/capability.h"
#include "shell_context/configuration.h"

namespace quorvel::shell_context {

struct DeclaredContext {
    ShellConfiguration config;
    PackageInfo package;
    platform::shell::RgbaImage default_window_icon;
    std::map<std::string, Catalogue> catalogues;
    ResolvedCapability capability;
};

// Assembles the context from the data compiled into the program. The data was checked when it was
// built, so a failure here means a broken build: it throws std::runtime_error.
DeclaredContext declared_context();

}  // namespace quorvel::shell_context
