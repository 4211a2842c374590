// The site service's pieces that need no network: its OpenAPI document against the routes it
// answers, the tokens file, and the request bodies it takes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "config/SetupFormat.h"
#include "service/Requests.h"
#include "service/Service.h"
#include "service/Tokens.h"

namespace kora::service {
namespace {

// Both sides become sets of method and path pairs, so a route without a description fails as
// surely as a description without a route.
TEST(ServiceOpenApi, DescribesExactlyTheRoutesTheServiceAnswers) {
    // With exceptions off, malformed text gives a discarded value instead of a throw. That value
    // is not an object, so the assertion below ends the test before the lookups.
    const Json document = Json::parse(Service::OpenApiText(), nullptr, false);
    ASSERT_TRUE(document.is_object()) << "the document is not JSON";
    // Only the major version is pinned: "3.0.3" and "3.1.0" would both pass.
    EXPECT_EQ(document["openapi"].get<std::string>().substr(0, 2), "3.");
    std::set<RouteName> described;
    for (const auto& [path, methods] : document["paths"].items()) {
        for (const auto& [method, operation] : methods.items()) {
            // OpenAPI writes its methods in lower case while the routes carry them in upper case,
            // so "get" has to become "GET" before the sets can match.
            std::string upper = method;
            for (char& c : upper) {
                // The detour through unsigned char is needed because toupper is undefined for a
                // negative char.
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            described.insert({upper, path});
            EXPECT_TRUE(operation.contains("responses")) << method << " " << path;
        }
    }
    const auto routes = Service::Routes();
    const std::set<RouteName> answered(routes.begin(), routes.end());
    // The set swallows duplicates, so the comparison below could not notice a route listed twice;
    // the two sizes can.
    EXPECT_EQ(answered.size(), routes.size()) << "a route is listed twice";
    EXPECT_EQ(described, answered);
}

// A tokens file in a folder of its own, removed afterwards.
class TokensFile : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal. Only the folder is made here: the tokens file does not exist until a
    // test's first AddToken.
    void SetUp() override {
        char pattern[] = "/tmp/kora-tokens-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        path = dir_ + "/tokens";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path;

private:
    std::string dir_;
};

TEST_F(TokensFile, AddedTokensAreFoundByTheirTokenOnly) {
    std::string problem;
    const auto viewer = AddToken(path, "screen", Role::kViewer, &problem);
    ASSERT_TRUE(viewer) << problem;
    const auto op = AddToken(path, "desk", Role::kOperator, &problem);
    ASSERT_TRUE(op) << problem;
    EXPECT_NE(*viewer, *op);
    // At four bits a character, 256 bits make 64 characters; the prefix check further down relies
    // on this length.
    EXPECT_EQ(viewer->size(), 64u);  // 256 bits
    const auto entries = ReadTokensFile(path, &problem);
    ASSERT_TRUE(entries) << problem;
    ASSERT_EQ(entries->size(), 2u);
    const TokenEntry* found = FindToken(*entries, *op);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "desk");
    EXPECT_EQ(found->role, Role::kOperator);
    EXPECT_EQ(FindToken(*entries, *viewer)->role, Role::kViewer);
    // The hash itself, a prefix of the token or nothing are no tokens.
    EXPECT_EQ(FindToken(*entries, HashHex(HashToken(*op))), nullptr);
    // With 64 characters in a token, 63 is its longest proper prefix. A lookup that compared only
    // as many characters as it was given would wrongly accept it.
    EXPECT_EQ(FindToken(*entries, op->substr(0, 63)), nullptr);
    EXPECT_EQ(FindToken(*entries, ""), nullptr);
    // A name is given once.
    EXPECT_FALSE(AddToken(path, "desk", Role::kViewer, &problem));
    // The name alone decides: "desk" is refused although this call asks for another role than the
    // first one did.
    EXPECT_NE(problem.find("already"), std::string::npos) << problem;
}

TEST_F(TokensFile, LoosePermissionsAreRefusedForReadingAndAdding) {
    std::string problem;
    ASSERT_TRUE(AddToken(path, "desk", Role::kOperator, &problem)) << problem;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each mode opens one more door than 0600: 0644 lets group and others read, 0640 the group
    // read, 0602 others write, 0620 the group write. One such bit is enough for a refusal.
    for (const mode_t mode : {0644, 0640, 0602, 0620}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_FALSE(ReadTokensFile(path, &problem)) << std::oct << mode;
        EXPECT_NE(problem.find("group or others"), std::string::npos) << problem;
        // The name is a new one, so the rule against giving a name twice cannot be what refuses
        // it.
        EXPECT_FALSE(AddToken(path, "other", Role::kViewer, &problem)) << std::oct << mode;
    }
    // The rule concerns group and others only, so a file its owner can merely read is still
    // accepted for reading.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    EXPECT_TRUE(ReadTokensFile(path, &problem)) << problem;
}

// One text of a tokens file. When ok is false, says is a part of the message that must appear;
// otherwise it is not looked at.
struct TokensText {
    const char* what;
    std::string text;
    bool ok;
    const char* says;
};

class TokensTextCases : public ::testing::TestWithParam<TokensText> {};

TEST_P(TokensTextCases, AreReadOrRefusedNamingTheLine) {
    const TokensText& c = GetParam();
    std::string problem;
    // This works on the text alone, so neither a file nor its permissions play a part in these
    // cases.
    const auto entries = ParseTokens(c.text, &problem);
    EXPECT_EQ(entries.has_value(), c.ok) << problem;
    if (!c.ok) {
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

// Has the shape a hash needs in the file, 64 hexadecimal digits, so that in each case built with
// it only the other parts of the line can be at fault.
const std::string kHash(64, 'a');

// The lambda turns what into the test's name, so it must be unique and hold only letters, digits
// or underscores. In ControlInName the escape ends after 1b because p is no hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokensTextCases,
    ::testing::Values(
        TokensText{"CommentsAndBlankLines", "# site\n\nops operator " + kHash + "\n", true, ""},
        TokensText{"CarriageReturns", "ops viewer " + kHash + "\r\n", true, ""},
        TokensText{"UnknownRole", "ops admin " + kHash + "\n", false, "line 1: the role"},
        TokensText{"ShortHash", "ops viewer abc\n", false, "64 hexadecimal"},
        TokensText{"ExtraWord", "ops viewer " + kHash + " x\n", false, "NAME ROLE HASH"},
        TokensText{"NameTwice", "a viewer " + kHash + "\na operator " + kHash + "\n", false,
                   "line 2: the name a is given twice"},
        TokensText{"ControlInName", "o\x1bps viewer " + kHash + "\n", false, "not a token name"}),
    [](const auto& info) { return std::string(info.param.what); });

// The body is kept as raw text so that malformed JSON can be a case too, and says is looked for as
// a part of the error.
struct Patch {
    const char* what;
    SetupKind kind;
    std::string body;
    const char* says;  // empty: taken
};

class SettingsPatch : public ::testing::TestWithParam<Patch> {};

TEST_P(SettingsPatch, TakesOnlyWhatTheKindWrites) {
    const Patch& c = GetParam();
    std::string error;
    const auto json = ParseJsonObject(c.body, &error);
    std::optional<SettingValues> values;
    // When the text is no JSON object, values stays empty and error keeps the first parser's
    // reason, so refusals from both steps are checked in the same branch below.
    if (json) {
        values = ParseSettingsPatch(*json, c.kind, &error);
    }
    if (std::string(c.says).empty()) {
        ASSERT_TRUE(values) << error;
        // Nothing is dropped or added on the way: two keys in the body, as in GroupAndName, must
        // give two values.
        EXPECT_EQ(values->size(), json->size());
    } else {
        EXPECT_FALSE(values);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// The keys allowed depend on the kind, so each body goes with the kind it is meant for.
// GroupOutOfRange lies above 65535, the largest group. KeyTwice must be refused although 1 and 2
// are both valid groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPatch,
    ::testing::Values(
        Patch{"GroupAndName", SetupKind::kRx, R"({"groupId": 7, "deviceName": "Hall"})", ""},
        Patch{"Address", SetupKind::kTx, R"({"ipAddress": "10.0.0.9"})", ""},
        Patch{"NotJson", SetupKind::kRx, "{", "malformed JSON"},
        Patch{"NotAnObject", SetupKind::kRx, "[1]", "JSON object"},
        Patch{"Nothing", SetupKind::kRx, "{}", "no setting"},
        Patch{"UnknownKey", SetupKind::kRx, R"({"volume": 1})", "unknown setting key 'volume'"},
        Patch{"TheMacAddress", SetupKind::kRx, R"({"macAddress": "0011223344AA"})",
              "does not take a write of macAddress"},
        Patch{"AVersion", SetupKind::kTx, R"({"txFirmwareVersion": "9.9"})",
              "does not take a write"},
        Patch{"GroupOutOfRange", SetupKind::kRx, R"({"groupId": 70000})", "groupId"},
        Patch{"GroupAsText", SetupKind::kRx, R"({"groupId": "7"})", "groupId"},
        Patch{"BadAddress", SetupKind::kTx, R"({"ipAddress": "10.0.0"})", "ipAddress"},
        Patch{"KeyTwice", SetupKind::kRx, R"({"groupId": 1, "groupId": 2})", "groupId"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ServiceRequests, MacAddressesInEitherCase) {
    EXPECT_EQ(ParseMacText("0a1b2c3d4e5f"), ParseMac("0A1B2C3D4E5F"));
    // The equality above would also hold between two empty results, so this asks that the
    // upper-case text does yield a value.
    EXPECT_TRUE(ParseMacText("0A1B2C3D4E5F"));
    for (const char* bad :
         {"", "0a1b2c3d4e5", "0a1b2c3d4e5f0", "0a:1b:2c:3d:4e:5f", "0g1b2c3d4e5f"}) {
        // Exactly twelve hexadecimal digits are taken: eleven, thirteen, colons between the pairs
        // and the letter g all fail.
        EXPECT_FALSE(ParseMacText(bad)) << bad;
    }
    std::string error;
    EXPECT_TRUE(ParseRouteBody(Json{{"transmitter", "0a1b2c3d4e5f"}}, &error)) << error;
    // A route body holds one key with a text value: a number, a further key and an empty object
    // are refused in turn.
    EXPECT_FALSE(ParseRouteBody(Json{{"transmitter", 5}}, &error));
    EXPECT_FALSE(ParseRouteBody(Json{{"transmitter", "0a1b2c3d4e5f"}, {"x", 1}}, &error));
    EXPECT_FALSE(ParseRouteBody(Json::object(), &error));
}

TEST(ServiceRequests, RolloutsTakeOnlyPlainFileNames) {
    for (const char* name : {"", ".", "..", "../x.bin", "/etc/passwd", "a/b.bin", "x\n.bin"}) {
        EXPECT_FALSE(PlainFileName(name)) << name;
        std::string error;
        // The kind is valid here, so only the name can cause the refusal, and the error must say
        // so by naming the firmware key.
        EXPECT_FALSE(ParseRolloutBody(Json{{"firmware", name}, {"kind", "rx"}}, &error)) << name;
        EXPECT_NE(error.find("firmware"), std::string::npos) << error;
    }
    EXPECT_TRUE(PlainFileName("rx-2.1.bin"));
    // Dots at the start do no harm by themselves; only the names that are exactly "." or ".." are
    // refused.
    EXPECT_TRUE(PlainFileName("..rx.bin"));
    std::string error;
    const auto request = ParseRolloutBody(Json{{"firmware", "tx.bin"},
                                               {"kind", "tx"},
                                               {"type", "encoder"},
                                               {"group", 12},
                                               {"parallel", 4},
                                               {"retries", 2}},
                                          &error);
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->kind, SetupKind::kTx);
    EXPECT_TRUE(request->encoder);
    EXPECT_EQ(request->selection.group, 12);
    EXPECT_EQ(request->parallel, 4);
    EXPECT_EQ(request->retries, 2);
    // The encoder type belongs to transmitters: accepted above with kind tx, it is refused with
    // rx.
    EXPECT_FALSE(ParseRolloutBody(Json{{"firmware", "rx.bin"}, {"kind", "rx"}, {"type", "encoder"}},
                                  &error));
    EXPECT_FALSE(ParseRolloutBody(Json{{"firmware", "rx.bin"}}, &error));
    // At least one device must be updated at a time, so zero is refused rather than read as a
    // default.
    EXPECT_FALSE(
        ParseRolloutBody(Json{{"firmware", "rx.bin"}, {"kind", "rx"}, {"parallel", 0}}, &error));
    EXPECT_FALSE(
        ParseRolloutBody(Json{{"firmware", "rx.bin"}, {"kind", "rx"}, {"file", "x"}}, &error));
}

}  // namespace
}  // namespace kora::service
