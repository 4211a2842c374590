#pragma once

#include <string>

#include "sim/Simulator.h"

namespace kora::sim {

// What kora-devsim was asked for.
struct DevsimCommandLine {
    SimOptions options;  // options.clock is left null: the program builds its clock
    double speedUp = 1.0;
    std::string sitePath;  // --site: options.devices are the twins of that file's devices
};

enum class CommandLineResult { kRun, kHelp, kBad };

// Parses kora-devsim's arguments (argv[0] is the program). kHelp: `message` holds the usage
// text; kBad: `message` says what is wrong (also a fault for an address that is no device).
// With --site it reads the site file, so a file that cannot be read is kBad too.
CommandLineResult ParseDevsimCommandLine(int argc, const char* const* argv, DevsimCommandLine* out,
                                         std::string* message);

}  // namespace kora::sim
