/*
 * Loads a regular file into memory in one go, or explains in one sentence why it could not. The
 * path is opened, checked for type and size, read to exactly the size found and then probed for
 * further bytes; the first step that fails writes its own problem text and returns. The bytes
 * gather in a local vector and reach the caller's only through the final swap, so a failure leaves
 * `image` empty.
 */
#include "upgrade/FirmwareFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace kora {

namespace {

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

std::string Named(const std::string& path) {
    return "The firmware file \"" + path + "\" ";
}

// Closes the descriptor on every way out.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// Reads exactly `size` bytes; false on a read error or an early end (`error` 0 then).
bool ReadExactly(int fd, uint8_t* into, size_t size, int& error) {
    size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size - done);
        // A read interrupted by a signal has delivered nothing, so the same request is repeated
        // from the same offset.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// 0 at the end of the file, 1 when more bytes follow, else the read's errno.
int ProbeEnd(int fd) {
    uint8_t extra = 0;
    ssize_t got;
    do {
        got = ::read(fd, &extra, 1);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? errno : (got == 0 ? 0 : 1);
}

}  // namespace

bool ReadFirmwareFile(const std::string& path, std::vector<uint8_t>& image, std::string& problem) {
    image.clear();
    problem.clear();
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and nothing ends that wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem = Named(path) + "cannot be opened: " + ErrnoText(errno) + ".";
        return false;
    }
    // Constructed only once `fd` is known to be valid; from here on every return closes it.
    FileCloser closer(fd);
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        problem = Named(path) + "cannot be read: " + ErrnoText(errno) + ".";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = Named(path) + "is not a regular file.";
        return false;
    }
    // 2147483647 bytes still pass and 2147483648 do not, so the image size fits a signed 32-bit
    // count.
    if (info.st_size > kMaxFirmwareFileSize) {
        problem = Named(path) + "is 2 GiB or larger and cannot be sent.";
        return false;
    }
    std::vector<uint8_t> bytes;
    try {
        // An empty file passes too: ReadExactly then has nothing to do and `image` ends up empty.
        bytes.resize(static_cast<size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        problem = Named(path) + "does not fit in memory.";
        return false;
    } catch (const std::length_error&) {
        problem = Named(path) + "does not fit in memory.";
        return false;
    }
    int error = 0;
    if (!ReadExactly(fd, bytes.data(), bytes.size(), error)) {
        problem = Named(path) + "cannot be read whole: " +
                  (error != 0 ? ErrnoText(error) : std::string("it became shorter")) + ".";
        return false;
    }
    // ReadExactly stops at the size fstat gave, so without this probe bytes appended since then
    // would be missing from an image reported as whole.
    const int end = ProbeEnd(fd);
    if (end != 0) {
        problem = Named(path) + "cannot be read whole: " +
                  (end == 1 ? std::string("it grew while being read") : ErrnoText(end)) + ".";
        return false;
    }
    image.swap(bytes);
    return true;
}

}  // namespace kora
