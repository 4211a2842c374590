/*
 * Writes the address as dotted decimal into the fixed window title.
 */
#include "app/AppTitle.h"

#include <cstdio>

namespace kora {

std::string FormatTitle(const Ipv4& systemIp) {
    char pBuffer[64] = {};
    const char* const format = "ORVI NX51E-NX51D Control Center - System IP(%u.%u.%u.%u)";
    std::snprintf(pBuffer, sizeof pBuffer, format, unsigned{systemIp[0]}, unsigned{systemIp[1]},
                  unsigned{systemIp[2]}, unsigned{systemIp[3]});
    return pBuffer;
}

}  // namespace kora
