/*
 * Keeps API tokens in a text file with one NAME ROLE HASH line each, storing a SHA-256 hash in
 * place of the token. Adding a token parses the existing file first, then appends a line and hands
 * the plain token back to the caller. Reading the file yields entries, against which a presented
 * token is hashed and compared. Both file paths share the same parser and the same checks on file
 * type, permissions and size. Failures come back as an empty result with the reason in `problem`,
 * which must not be null.
 */
#include "service/Tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/TerminalText.h"

namespace kora::service {
namespace {

// The largest tokens file read: a few thousand tokens.
constexpr size_t kMaxTokensFileBytes = size_t{1} << 20;

std::string Errno(int error) {
    return std::strerror(error);
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'A' and 'a' both give 10.
    // Only valid for characters that passed IsHexDigit.
    return (c | 0x20) - 'a' + 10;
}

// Splits at runs of blanks and tabs. The words are views into `line`, so they last only as long as
// the text behind it.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        // After trailing blanks nothing is left to take, and no empty word may be added:
        // ParseTokens counts the words and reads the first character of the first one.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Group or others may read or write it.
bool Loose(mode_t mode) {
    // Mode 0640 leaves 0040 under the mask and counts as loose; 0600 leaves 0.
    return (mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::string LooseText(const std::string& path) {
    return path + " is readable or writable by group or others; make it private (chmod 600)";
}

// The whole text of the open file `fd`, at most kMaxTokensFileBytes.
bool ReadAll(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each append, so `text` can pass the limit by less than one buffer before
        // the read fails. errno is set because the callers build their message from it.
        if (text.size() > kMaxTokensFileBytes) {
            errno = EFBIG;
            return false;
        }
    }
}

}  // namespace

const char* RoleName(Role role) {
    // These words must stay the ones ParseRole accepts, since AddToken writes them to the file and
    // ParseTokens reads them back.
    return role == Role::kOperator ? "operator" : "viewer";
}

std::optional<Role> ParseRole(std::string_view text) {
    if (text == "viewer") {
        return Role::kViewer;
    }
    if (text == "operator") {
        return Role::kOperator;
    }
    return std::nullopt;
}

TokenHash HashToken(std::string_view token) {
    TokenHash hash{};
    unsigned int size = 0;
    // SHA-256 writes 32 bytes, so TokenHash must have room for them.
    EVP_Digest(token.data(), token.size(), hash.data(), &size, EVP_sha256(), nullptr);
    return hash;
}

std::string HashHex(const TokenHash& hash) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : hash) {
        // High half first, the order ParseTokens decodes: byte 0xa7 becomes "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string NewToken() {
    TokenHash bytes{};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. Any other failure gives an empty string, which AddToken takes as the
    // error.
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        got += static_cast<size_t>(n);
    }
    std::string token = HashHex(bytes);
    // Wipes the raw bytes with a call the compiler does not drop, as it could a plain memset
    // before the return. The token itself lives on in the returned text.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

bool ValidTokenName(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        // Blanks and '#' are not among these characters, so a name always stays one word in the
        // file and can never turn its line into a comment.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Stops at the first bad line and returns no entries at all, rather than a partial list. Text with
// nothing but blank lines and comments gives an empty list, which is not an error.
std::optional<std::vector<TokenEntry>> ParseTokens(std::string_view text, std::string* problem) {
    std::vector<TokenEntry> entries;
    std::set<std::string> names;
    size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so the number in a message matches what an editor
        // shows.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; the rest then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto words = Words(line);
        // '#' starts a comment only as the first character of the first word. After a full entry
        // it would be a fourth word, and the line is refused.
        if (words.empty() || words.front().front() == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        if (words.size() != 3) {
            *problem = where + "not NAME ROLE HASH";
            return std::nullopt;
        }
        TokenEntry entry;
        if (!ValidTokenName(words[0])) {
            *problem = where + "'" + Printable(words[0]) + "' is not a token name";
            return std::nullopt;
        }
        entry.name = std::string(words[0]);
        const auto role = ParseRole(words[1]);
        if (!role) {
            *problem = where + "the role must be viewer or operator";
            return std::nullopt;
        }
        entry.role = *role;
        const std::string_view hex = words[2];
        if (hex.size() != 64 ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return IsHexDigit(c); })) {
            *problem = where + "the hash is not 64 hexadecimal digits";
            return std::nullopt;
        }
        for (size_t i = 0; i < entry.hash.size(); ++i) {
            // Two digits make a byte: "a7" gives 10 << 4 | 7 = 167.
            entry.hash[i] =
                static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
        }
        if (!names.insert(entry.name).second) {
            *problem = where + "the name " + entry.name + " is given twice";
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::vector<TokenEntry>> ReadTokensFile(const std::string& path,
                                                      std::string* problem) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG check
    // then refuses it. The checks use the open descriptor, so they concern the very file that is
    // read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *problem = "cannot open the tokens file " + path + ": " + Errno(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    std::string failure;
    if (fstat(fd, &st) != 0) {
        failure = "cannot read the tokens file " + path + ": " + Errno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        failure = "the tokens file " + path + " is not a regular file";
    } else if (Loose(st.st_mode)) {
        failure = "the tokens file " + LooseText(path);
    } else if (!ReadAll(fd, text)) {
        failure = "cannot read the tokens file " + path + ": " + Errno(errno);
    }
    // The messages above already hold the errno text, so close cannot change the reason reported.
    close(fd);
    if (!failure.empty()) {
        *problem = failure;
        return std::nullopt;
    }
    std::string error;
    auto entries = ParseTokens(text, &error);
    if (!entries) {
        *problem = path + ": " + error;
    }
    return entries;
}

std::optional<std::string> AddToken(const std::string& path, const std::string& name, Role role,
                                    std::string* problem) {
    if (!ValidTokenName(name)) {
        *problem = "'" + Printable(name) +
                   "' is not a token name (1 to 64 letters, digits, '.', '_', '-', '@')";
        return std::nullopt;
    }
    // Reading starts at the beginning, while O_APPEND sends the write to the end. A file created
    // here gets at most mode 0600 and so passes the Loose check; an existing one keeps its mode
    // and may be refused.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        *problem = "cannot open the tokens file " + path + ": " + Errno(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    std::string failure;
    if (fstat(fd, &st) != 0 || !ReadAll(fd, text)) {
        failure = "cannot read the tokens file " + path + ": " + Errno(errno);
    } else if (!S_ISREG(st.st_mode)) {
        failure = "the tokens file " + path + " is not a regular file";
    } else if (Loose(st.st_mode)) {
        failure = "the tokens file " + LooseText(path);
    }
    std::string token;
    if (failure.empty()) {
        std::string error;
        // The whole file must parse before anything is added, so one bad line blocks new tokens. A
        // new, empty file passes with no entries.
        const auto entries = ParseTokens(text, &error);
        if (!entries) {
            failure = path + ": " + error;
        } else if (std::any_of(entries->begin(), entries->end(),
                               [&](const TokenEntry& e) { return e.name == name; })) {
            failure = path + " holds a token named " + name + " already";
        } else if ((token = NewToken()).empty()) {
            failure = "no random bytes for a token: " + Errno(errno);
        }
    }
    if (failure.empty()) {
        // If the last line has no newline, one is written first; otherwise the new entry would run
        // into that line and break both.
        std::string line = (!text.empty() && text.back() != '\n') ? "\n" : "";
        line += name + " " + RoleName(role) + " " + HashHex(HashToken(token)) + "\n";
        // The token is returned only once its line is written in full and flushed to disk. The
        // file holds just the hash, so the returned text is the only copy of the token.
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            fsync(fd) != 0) {
            failure = "cannot write the tokens file " + path + ": " + Errno(errno);
        }
    }
    close(fd);
    if (!failure.empty()) {
        *problem = failure;
        return std::nullopt;
    }
    return token;
}

const TokenEntry* FindToken(const std::vector<TokenEntry>& entries, std::string_view presented) {
    // The hash covers the token's text, not the bytes it spells, so the same digits in upper case
    // do not match.
    const TokenHash hash = HashToken(presented);
    const TokenEntry* found = nullptr;
    for (const TokenEntry& entry : entries) {
        // CRYPTO_memcmp takes the same time wherever the bytes differ, and the loop goes on after
        // a match, so timing does not tell how close a guess came or which entry matched. If two
        // entries share a hash, the later one wins.
        if (CRYPTO_memcmp(entry.hash.data(), hash.data(), hash.size()) == 0) {
            found = &entry;
        }
    }
    // Points into `entries`, so it is valid only while that vector lives unchanged; null when
    // nothing matched.
    return found;
}

}  // namespace kora::service
