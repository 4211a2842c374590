#include "fleet/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kora::fleet {

namespace {

bool Fail(std::string* problem, const std::string& text) {
    if (problem != nullptr) {
        *problem = text;
    }
    return false;
}

std::string Reason(int error) {
    return std::strerror(error);
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Makes a rename in `folder` durable. 0, or the errno of the failure; file systems that
// cannot flush a folder say EINVAL, and then there is nothing more to do.
int SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return error;
}

// A path as written, made absolute and without "." and "..": two spellings of one file that
// does not exist yet compare equal.
std::string Normal(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view text, std::string* problem) {
    struct stat old {};
    const bool replaces = stat(path.c_str(), &old) == 0;
    if (replaces && !S_ISREG(old.st_mode)) {
        return Fail(problem, path + " cannot be written: it is not a regular file");
    }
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
    fchmod(fd, replaces ? (old.st_mode & 07777) : 0644);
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
    // Without this the rename may still be only in memory when the power goes.
    if (const int folderError = SyncFolder(FolderOf(path)); folderError != 0) {
        return Fail(problem, path + " was written, but its folder could not be flushed to disk: " +
                                 Reason(folderError));
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem,
                   size_t maxBytes) {
    text.clear();
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and nothing ends that wait.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Fail(problem, path + " cannot be opened: " + Reason(errno));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return Fail(problem, path + " is not a regular file");
    }
    const auto tooLarge = [&] {
        close(fd);
        text.clear();
        text.shrink_to_fit();
        return Fail(problem, path + " is larger than " + std::to_string(maxBytes >> 20) +
                                 " MiB: it is no file of ours");
    };
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        return tooLarge();
    }
    // The size as it is now; a file that grows meanwhile is read on, up to the limit.
    text.reserve(static_cast<size_t>(info.st_size) + 1);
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
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            return tooLarge();
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::string OutputFileProblem(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out {};
    const bool exists = stat(output.c_str(), &out) == 0;
    if (exists && !S_ISREG(out.st_mode)) {
        return output + " is not a regular file";
    }
    for (const std::string& input : inputs) {
        if (input.empty()) {
            continue;
        }
        struct stat in {};
        const bool same = exists ? stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
                                       in.st_ino == out.st_ino
                                 : Normal(input) == Normal(output);
        if (same) {
            return output + " is the same file as " + input + ", which this command reads";
        }
    }
    return {};
}

}  // namespace kora::fleet
