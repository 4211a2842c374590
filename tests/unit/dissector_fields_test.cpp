// The Wireshark dissector (tools/wireshark/kora.lua) against the settings table: every setting
// has its field there, and the dissector takes that field apart in the commands the table
// reads and writes the setting with, on the kinds that have it.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/SettingsTable.h"

namespace kora {
namespace {

std::string Dissector() {
    std::ifstream in(KORA_DISSECTOR);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The source of the dissector's command table `name` ("COMMON", "TX", "RX") by code: each
// entry's text with the bodies of the local functions it calls, so that a field added by a
// helper (the three addresses, the bitrate classes) counts for the entry.
std::map<int, std::string> Entries(const std::string& lua, const std::string& name) {
    std::map<std::string, std::string> helpers;
    const std::regex function(R"(\nlocal function (\w+)\(([\s\S]*?)\nend\n)");
    for (std::sregex_iterator it(lua.begin(), lua.end(), function), end; it != end; ++it) {
        helpers[(*it)[1]] = (*it)[2];
    }
    std::map<int, std::string> entries;
    const std::string head = "\nlocal " + name + " = {\n";
    const size_t start = lua.find(head);
    if (start == std::string::npos) {
        return entries;
    }
    const size_t stop = lua.find("\n}\n", start);
    const std::string table = lua.substr(start + head.size(), stop - start - head.size());
    const std::regex entry(R"((^|\n)    \[(\d+)\] = )");
    std::vector<std::pair<int, size_t>> starts;
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        starts.emplace_back(std::stoi((*it)[2]), it->position() + it->length());
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t to = i + 1 < starts.size() ? starts[i + 1].second : table.size();
        std::string text = table.substr(starts[i].second, to - starts[i].second);
        for (const auto& [helper, body] : helpers) {
            if (text.find(helper + "(") != std::string::npos) {
                text += body;
            }
        }
        entries[starts[i].first] = text;
    }
    return entries;
}

// The table entry of `code` on `kind`: codes from 257 up are the kind's own.
const std::string* Entry(const std::map<std::string, std::map<int, std::string>>& tables,
                         SetupKind kind, int code) {
    const char* name = code < 257 ? "COMMON" : kind == SetupKind::kTx ? "TX" : "RX";
    const auto& table = tables.at(name);
    const auto it = table.find(code);
    return it != table.end() ? &it->second : nullptr;
}

TEST(DissectorFields, EverySettingIsAFieldOfTheCommandsThatCarryIt) {
    const std::string lua = Dissector();
    ASSERT_FALSE(lua.empty()) << "cannot read " << KORA_DISSECTOR;
    const std::map<std::string, std::map<int, std::string>> tables = {
        {"COMMON", Entries(lua, "COMMON")}, {"TX", Entries(lua, "TX")}, {"RX", Entries(lua, "RX")}};
    ASSERT_FALSE(tables.at("COMMON").empty());
    ASSERT_FALSE(tables.at("TX").empty());
    ASSERT_FALSE(tables.at("RX").empty());

    for (const Setting& setting : Settings()) {
        SCOPED_TRACE(setting.key);
        const std::string field = setting.dissectorField;
        ASSERT_EQ(field.rfind("kora.", 0), 0u) << field;
        // Declared as a field: `name = ProtoField.type("kora.name", ...`.
        const std::string name = field.substr(field.find('.') + 1);
        EXPECT_NE(lua.find("    " + name + " = ProtoField."), std::string::npos);
        EXPECT_NE(lua.find("(\"" + field + "\""), std::string::npos);
        for (SetupKind kind : {SetupKind::kTx, SetupKind::kRx}) {
            if (!setting.Has(kind)) {
                continue;
            }
            SCOPED_TRACE(kind == SetupKind::kTx ? "tx" : "rx");
            const std::string used = "F." + name;
            const std::string* read = Entry(tables, kind, setting.read.code);
            ASSERT_NE(read, nullptr) << "no command " << setting.read.code;
            EXPECT_NE(read->find(used), std::string::npos) << "command " << setting.read.code;
            if (!setting.ReadOnly()) {
                const std::string* write = Entry(tables, kind, setting.write.code);
                ASSERT_NE(write, nullptr) << "no command " << setting.write.code;
                EXPECT_NE(write->find(used), std::string::npos) << "command " << setting.write.code;
            }
        }
    }
}

// The value fields of the dissector, those labelled by their own name
// (`x = ProtoField.t("kora.x", "x"`), are the settings and the three status values: a value
// field the table does not know would be shown under a name nothing else uses.
TEST(DissectorFields, TheValueFieldsAreTheSettingsAndTheStatus) {
    const std::string lua = Dissector();
    ASSERT_FALSE(lua.empty());
    const std::regex field(R"re(\n    (\w+) = ProtoField\.\w+\("kora\.(\w+)",\s*"(\w+)[" ])re");
    std::set<std::string> seen;
    for (std::sregex_iterator it(lua.begin(), lua.end(), field), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (name == (*it)[2] && name == (*it)[3]) {
            seen.insert(name);
        }
    }
    std::set<std::string> expected = {"lanStatus", "videoLockMode", "videoHdcpMode"};
    for (const Setting& setting : Settings()) {
        expected.insert(setting.key);
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kora
