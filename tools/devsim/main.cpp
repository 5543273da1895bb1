// devsim: runs a command inside a simulated router (see devsim --help). This
// file is the dispatcher: one function per command (tools/devsim/commands.h).
#include <cstring>

#include "tools/devsim/commands.h"

namespace {

struct Command {
  const char* verb;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"run", qv::devsim::RunCommand},            // run_command.cpp
    {"rehearse", qv::devsim::RehearseCommand},  // rehearse_options.cpp
    {"report", qv::devsim::ReportCommand},      // report_command.cpp
};

}  // namespace

int main(int argc, char** argv) {
  for (const Command& c : kCommands) {
    if (argc >= 2 && std::strcmp(argv[1], c.verb) == 0) return c.run(argc, argv);
  }
  // No verb, --help, --version or an unknown one: run's parser answers.
  return qv::devsim::RunCommand(argc, argv);
}
