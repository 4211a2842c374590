#include "cli/Ctl.h"

#include <iostream>

namespace kora::ctl {

int Complain(const std::string& message, int status) {
    std::cerr << "kora-ctl: " << message << '\n';
    return status;
}

void Warn(const std::string& message) {
    std::cerr << "kora-ctl: warning: " << message << '\n';
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return out;
}

}  // namespace kora::ctl
