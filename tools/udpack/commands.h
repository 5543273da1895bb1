#pragma once
// udpack's commands, one file each. A command walks its own arguments
// (everything after its name), prints its help for --help, and returns the
// exit status (tools/udpack/options.h). A new command is a function here,
// its file, and a row of kCommands in main.cpp with a line of the main help.
#include "tools/udpack/options.h"

namespace qv::udpack {

int CreateCommand(Args& args, GlobalFlags& global);   // create.cpp
int VerifyCommand(Args& args, GlobalFlags& global);   // inspect.cpp
int InfoCommand(Args& args, GlobalFlags& global);     // inspect.cpp
int ExtractCommand(Args& args, GlobalFlags& global);  // extract.cpp
int SignCommand(Args& args, GlobalFlags& global);     // sign.cpp

}  // namespace qv::udpack
