#pragma once
// udpack's commands, one file each. A command gets its arguments (everything
// after its name), walks them with its own option table (WalkCommand), and
// returns the exit status (tools/udpack/options.h). A new command is a
// function here, its file, and a row of kCommands in main.cpp with a line of
// the main help.
#include <string>
#include <vector>

#include "tools/udpack/options.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

// Every command works on packages: the device's reader, its layout and the
// descriptors that hold them go by their short names in udpack.
using qv::upgradeFile::UpgradeFile;
using qv::upgrader::utils::UniqueFd;
namespace layout = qv::upgradeFile::layout;

int CreateCommand(const std::vector<std::string>& args, GlobalFlags& global);   // create.cpp
int VerifyCommand(const std::vector<std::string>& args, GlobalFlags& global);   // inspect.cpp
int InfoCommand(const std::vector<std::string>& args, GlobalFlags& global);     // inspect.cpp
int ExtractCommand(const std::vector<std::string>& args, GlobalFlags& global);  // extract.cpp
int SignCommand(const std::vector<std::string>& args, GlobalFlags& global);     // sign.cpp
int AttachCommand(const std::vector<std::string>& args, GlobalFlags& global);   // attach.cpp
int DiffCommand(const std::vector<std::string>& args, GlobalFlags& global);     // diff.cpp

}  // namespace qv::udpack
