#pragma once
// `nuvrel-devhost serve`: the embedded front end and the command road over HTTP on 127.0.0.1,
// for browser checks.

namespace nuvrel::devhost {

// argv[1] is "serve". Returns the exit status (2 on a usage error).
int run_serve(int argc, char** argv);

}  // namespace nuvrel::devhost
