#pragma once
// devsim's commands, one file each: "devsim VERB ARGS...". Each gets the
// whole argv (argv[1] is its verb), walks its arguments with its own option
// table, prints its help for --help and returns devsim's exit status. A new
// command is a function here, its file, and a row of kCommands in main.cpp.
namespace qv::devsim {

// devsim run [OPTIONS] -- COMMAND: also answers --help, --version and an
// unknown verb (run_command.cpp).
int RunCommand(int argc, char** argv);
// devsim rehearse PKG [OPTIONS] (rehearse_options.cpp, the run in rehearse.cpp).
int RehearseCommand(int argc, char** argv);
// devsim report FILE | DIR (report_command.cpp).
int ReportCommand(int argc, char** argv);

}  // namespace qv::devsim
