#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The site service's access tokens. The tokens file holds one line per token, "NAME ROLE
// HASH", HASH the SHA-256 of the token in hexadecimal: the token itself is shown once, when it
// is made, and kept nowhere.
namespace kora::service {

enum class Role { kViewer, kOperator };

// "viewer", "operator".
const char* RoleName(Role role);
std::optional<Role> ParseRole(std::string_view text);

using TokenHash = std::array<uint8_t, 32>;

struct TokenEntry {
    std::string name;
    Role role = Role::kViewer;
    TokenHash hash{};
};

// SHA-256 of `token`.
TokenHash HashToken(std::string_view token);
std::string HashHex(const TokenHash& hash);

// A new token: 32 bytes from the kernel's random source, as 64 hexadecimal digits. Empty when
// the kernel gave none.
std::string NewToken();

// Whether `name` may name a token: 1 to 64 letters, digits, '.', '_', '-' or '@'.
bool ValidTokenName(std::string_view name);

// The entries of a tokens file's text; nothing, with the line at fault in `problem`, for a
// line that is not "NAME ROLE HASH" or a name given twice. Blank lines and lines starting with
// '#' are skipped.
std::optional<std::vector<TokenEntry>> ParseTokens(std::string_view text, std::string* problem);

// Reads the tokens file at `path`: a regular file that neither group nor others may read or
// write (else refused, saying so), then ParseTokens.
std::optional<std::vector<TokenEntry>> ReadTokensFile(const std::string& path,
                                                      std::string* problem);

// Makes a token named `name` with `role`, appends its line to the file at `path` (created with
// mode 0600 when missing; refused when it exists with looser permissions or holds the name
// already) and returns the token. Nothing, with the reason in `problem`, when it cannot.
std::optional<std::string> AddToken(const std::string& path, const std::string& name, Role role,
                                    std::string* problem);

// The entry whose hash is the hash of `presented`, or null. Every entry is compared, each in
// time that does not depend on where the hashes differ.
const TokenEntry* FindToken(const std::vector<TokenEntry>& entries, std::string_view presented);

}  // namespace kora::service
