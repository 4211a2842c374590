/*
 * Hands a descriptor from one owner to another, so that a single owner closes it.
 */
#include "common/UniqueFd.h"

#include <unistd.h>

namespace kora {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Release() empties `other` before Reset() closes the descriptor held here.
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace kora
