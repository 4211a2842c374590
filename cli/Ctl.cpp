/*
 * Writes kora-ctl's errors and warnings to standard error, passing each message through Printable
 * first.
 */
#include "cli/Ctl.h"

#include <iostream>

namespace kora::ctl {

int Complain(const std::string& message, int status) {
    std::cerr << "kora-ctl: " << Printable(message) << '\n';
    return status;
}

void Warn(const std::string& message) {
    std::cerr << "kora-ctl: warning: " << Printable(message) << '\n';
}

}  // namespace kora::ctl
