#include "fleet/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kora::fleet {

namespace {

// Bigger files are no state or report of ours: refuse before reading them into memory.
constexpr off_t kMaxReadSize = 64 << 20;

bool Fail(std::string* problem, const std::string& text) {
    if (problem != nullptr) {
        *problem = text;
    }
    return false;
}

std::string Reason(int error) {
    return std::strerror(error);
}

}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view text, std::string* problem) {
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return Fail(problem, path + " cannot be written: " + Reason(errno));
    }
    temporary = name.data();
    // mkostemp makes the file private: keep the mode of the file it replaces, else the
    // usual 0644 (reading the umask would mean changing it, for every thread at once).
    struct stat old {};
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return Fail(problem, path + " cannot be written: " + Reason(error));
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(problem, path + " cannot be opened: " + Reason(errno));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return Fail(problem, path + " is not a regular file");
    }
    if (info.st_size > kMaxReadSize) {
        close(fd);
        return Fail(problem, path + " is too large (" + std::to_string(info.st_size) + " bytes)");
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            close(fd);
            text.clear();
            return Fail(problem, path + " cannot be read: " + Reason(error));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(text.size()) > kMaxReadSize) {
            close(fd);
            text.clear();
            return Fail(problem, path + " is too large");
        }
    }
    close(fd);
    return true;
}

}  // namespace kora::fleet
