#pragma once
// nuvrel-devhost bundle …: the sync bundle and container makers and readers, piped for shell checks.
namespace nuvrel::devhost {

int run_bundle(int argc, char** argv);

}  // namespace nuvrel::devhost
