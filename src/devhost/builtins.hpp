#pragma once
// The dev host's built-in services: no window, no dialogs and no process control; the clipboard
// and the opener are stand-ins that keep what they were given; the updater is configured by
// NUVREL_TEST_UPDATE_* (see builtins.cpp), else it is the build's own (unconfigured unless the
// build has a key) and replaces nothing.
#include "shell/builtins.hpp"

namespace nuvrel::devhost {

const shell::BuiltinServices& builtin_services();

}  // namespace nuvrel::devhost
