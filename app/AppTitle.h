#pragma once

#include <string>

#include "link/CommandSet.h"

namespace kora {

// The main window's title for this host's address, octets in stored order:
// "ORVI NX51E-NX51D Control Center - System IP(10.0.0.7)".
std::string FormatTitle(const Ipv4& systemIp);

}  // namespace kora
