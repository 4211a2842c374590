/*
 * Turns the text form of a simulated device's faults into Fault values and back. One table,
 * kFaults, gives each kind its name and the shape of its value, and both directions work from it.
 * ParseDeviceFault cuts off the device address and hands the rest to ParseFault, which strips the
 * scope suffix, then the value, looks up the name and lets ParseValue check and store the value.
 * FaultText goes the other way. Parse errors travel through Fail, so a caller may pass a null
 * error string and still learn that parsing failed.
 */
#include "sim/Fault.h"

#include <array>
#include <charconv>
#include <utility>

namespace kora::sim {

namespace {

// What a fault's value looks like after "=".
enum class ValueForm {
    kNone,
    kOptionalInt,
    kRequiredInt,
    kPieceStatus,
    kPauseAndPieces,  // [MS[:PIECES]]
    kOptionalAddress,
};

struct FaultInfo {
    FaultKind kind;
    std::string_view name;
    ValueForm form;
};

// Each kind needs a row here: InfoOf falls back to the first row for a kind it can't find, and
// ParseFault accepts only names listed here. The array size has to grow with a new row.
constexpr std::array<FaultInfo, 13> kFaults = {{
    {FaultKind::kNoReply, "no-reply", ValueForm::kNone},
    {FaultKind::kLateReply, "late-reply", ValueForm::kRequiredInt},
    {FaultKind::kForeignCodeFirst, "foreign-code-first", ValueForm::kOptionalInt},
    {FaultKind::kForeignCodes, "foreign-codes", ValueForm::kNone},
    {FaultKind::kBadHeaderChecksum, "bad-header-checksum", ValueForm::kNone},
    {FaultKind::kBadPayloadChecksum, "bad-payload-checksum", ValueForm::kNone},
    {FaultKind::kSplitConnections, "split-connections", ValueForm::kPauseAndPieces},
    {FaultKind::kSplitWrites, "split-writes", ValueForm::kOptionalInt},
    {FaultKind::kDeviceFailure, "device-failure", ValueForm::kNone},
    {FaultKind::kRejectPiece, "reject-piece", ValueForm::kPieceStatus},
    {FaultKind::kStayUpgrading, "stay-upgrading", ValueForm::kNone},
    {FaultKind::kDropQueries, "drop-queries", ValueForm::kRequiredInt},
    {FaultKind::kWrongSource, "wrong-source", ValueForm::kOptionalAddress},
}};

const FaultInfo& InfoOf(FaultKind kind) {
    for (const FaultInfo& info : kFaults) {
        if (info.kind == kind) {
            return info;
        }
    }
    // A kind without a row would be shown and handled as no-reply.
    return kFaults[0];
}

// The whole text must be one decimal number within low..high. from_chars stops at the first
// character that doesn't fit, so "12x" is caught by ptr != end. It skips no spaces and takes no
// plus sign, and a number too large for int comes back as an error in ec.
std::optional<int> ParseInt(std::string_view text, int low, int high) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Returns false so that a bool parser can report and give up in one return statement.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

// An absent value (nullopt, "late-reply") differs from an empty one ("late-reply="). The first may
// select a default; the second goes to the number or address parser, or is refused outright by a
// fault that takes no value.
bool ParseValue(const FaultInfo& info, std::optional<std::string_view> value, Fault& fault,
                std::string* error) {
    const std::string name(info.name);
    switch (info.form) {
        case ValueForm::kNone:
            return !value || Fail(error, "fault " + name + " takes no value");
        case ValueForm::kOptionalInt:
        case ValueForm::kRequiredInt: {
            if (!value) {
                if (info.form == ValueForm::kRequiredInt) {
                    return Fail(error, "fault " + name + " needs a value (" + name + "=N)");
                }
                // The 0 stored for foreign-code-first is a marker: PlanReply then derives the code
                // from the reply code.
                fault.value =
                    info.kind == FaultKind::kSplitWrites ? Fault::kDefaultSplitPauseMs : 0;
                return true;
            }
            // A code has to fit the 16 bits that PlanReply keeps of it. late-reply, split-writes
            // and drop-queries share the other limit.
            const int high = info.kind == FaultKind::kForeignCodeFirst ? 0xFFFF : 86400000;
            const auto number = ParseInt(*value, 0, high);
            if (!number) {
                return Fail(error, "fault " + name + ": bad value '" + std::string(*value) + "'");
            }
            fault.value = *number;
            return true;
        }
        case ValueForm::kPieceStatus: {
            // A missing value is treated like one without a colon, so both end in the same message
            // and value is known to be set below.
            const size_t colon = value ? value->find(':') : std::string_view::npos;
            if (colon == std::string_view::npos) {
                return Fail(error, "fault reject-piece needs K:C (reject-piece=3:242)");
            }
            // "3:242" gives piece 3 and status 242. Pieces count from 1, so "0:242" is refused.
            // Only the first colon splits, so "3:2:1" fails on the status "2:1".
            const auto piece = ParseInt(value->substr(0, colon), 1, 0x7FFFFFFF);
            const auto status = ParseInt(value->substr(colon + 1), 0, 255);
            if (!piece || !status) {
                return Fail(error, "fault reject-piece: bad value '" + std::string(*value) + "'");
            }
            fault.value = *piece;
            fault.value2 = *status;
            return true;
        }
        case ValueForm::kPauseAndPieces: {
            if (!value) {
                // Both numbers keep their initial 0, which PlanReply carries out as no pause and a
                // single write for the second half.
                return true;
            }
            const size_t colon = value->find(':');
            // Without a colon, substr(0, npos) yields the whole value, so "50" is a pause of 50
            // with pieces 0. "50:4" gives 50 and 4, while "50:1" is refused because the piece
            // count starts at 2.
            const auto pause = ParseInt(value->substr(0, colon), 0, 86400000);
            const auto pieces = colon == std::string_view::npos
                                    ? std::optional<int>(0)
                                    : ParseInt(value->substr(colon + 1), 2, Fault::kMaxSplitPieces);
            if (!pause || !pieces) {
                return Fail(error, "fault " + name + ": bad value '" + std::string(*value) +
                                       "' (MS or MS:PIECES, PIECES from 2 to " +
                                       std::to_string(Fault::kMaxSplitPieces) + ")");
            }
            fault.value = *pause;
            fault.value2 = *pieces;
            return true;
        }
        case ValueForm::kOptionalAddress: {
            if (!value) {
                return true;
            }
            const auto address = ParseIpv4(*value);
            if (!address) {
                return Fail(error, "fault wrong-source: bad address '" + std::string(*value) + "'");
            }
            fault.address = *address;
            return true;
        }
    }
    // Each listed form returns inside the switch; this line only serves a form value outside the
    // enum.
    return false;
}

}  // namespace

// drop-queries, reject-piece and stay-upgrading ignore scope, so a suffix on them parses but
// changes nothing here.
bool Fault::AppliesTo(bool scan) const {
    switch (kind) {
        case FaultKind::kDropQueries:
            return scan;
        case FaultKind::kRejectPiece:
        case FaultKind::kStayUpgrading:
            return !scan;
        default:
            // With a scope other than kAll, the two sides must agree: kCommands with scan false
            // compares false == false and applies, kCommands with scan true doesn't.
            return scope == FaultScope::kAll || (scope == FaultScope::kScan) == scan;
    }
}

std::string_view FaultName(FaultKind kind) {
    return InfoOf(kind).name;
}

std::string FaultText(const Fault& fault) {
    const FaultInfo& info = InfoOf(fault.kind);
    std::string text(info.name);
    switch (info.form) {
        case ValueForm::kNone:
            break;
        case ValueForm::kOptionalInt:
        case ValueForm::kRequiredInt:
            // The number is written even when it is the default: foreign-code-first without a
            // value becomes "foreign-code-first=0", which parses back to the same 0.
            text += "=" + std::to_string(fault.value);
            break;
        case ValueForm::kPieceStatus:
            text += "=" + std::to_string(fault.value) + ":" + std::to_string(fault.value2);
            break;
        case ValueForm::kPauseAndPieces:
            text += "=" + std::to_string(fault.value);
            // 0 and 1 both mean one write. Leaving them out keeps the text readable by ParseValue,
            // which refuses ":1".
            if (fault.value2 > 1) {
                text += ":" + std::to_string(fault.value2);
            }
            break;
        case ValueForm::kOptionalAddress:
            if (fault.address != Ipv4{}) {
                text += "=" + FormatIpv4(fault.address);
            }
            break;
    }
    // kCommands gets no suffix because it is what ParseFault assumes when there is none.
    if (fault.scope == FaultScope::kScan) {
        text += "@scan";
    } else if (fault.scope == FaultScope::kAll) {
        text += "@all";
    }
    return text;
}

std::optional<Fault> ParseFault(std::string_view text, std::string* error) {
    Fault fault;
    // The scope comes off first, since it ends the text and would otherwise stay stuck to the
    // value. "reject-piece=3:242@all" leaves "reject-piece=3:242", then the name "reject-piece"
    // and the value "3:242".
    const size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view scope = text.substr(at + 1);
        if (scope == "scan") {
            fault.scope = FaultScope::kScan;
        } else if (scope == "all") {
            fault.scope = FaultScope::kAll;
        } else {
            Fail(error, "fault scope must be @scan or @all, not '@" + std::string(scope) + "'");
            return std::nullopt;
        }
        text = text.substr(0, at);
    }
    std::optional<std::string_view> value;
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
        value = text.substr(equals + 1);
        text = text.substr(0, equals);
    }
    for (const FaultInfo& info : kFaults) {
        if (info.name == text) {
            fault.kind = info.kind;
            if (!ParseValue(info, value, fault, error)) {
                return std::nullopt;
            }
            return fault;
        }
    }
    Fail(error, "unknown fault '" + std::string(text) + "'");
    return std::nullopt;
}

std::optional<DeviceFault> ParseDeviceFault(std::string_view text, std::string* error) {
    // Splitting at the first colon leaves later ones to the fault: "ADDRESS:reject-piece=3:242"
    // passes "reject-piece=3:242" on.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        Fail(error, "fault '" + std::string(text) + "' is not ADDRESS:NAME[=VALUE]");
        return std::nullopt;
    }
    const auto device = ParseIpv4(text.substr(0, colon));
    if (!device) {
        Fail(error, "fault '" + std::string(text) + "': bad device address");
        return std::nullopt;
    }
    const auto fault = ParseFault(text.substr(colon + 1), error);
    if (!fault) {
        return std::nullopt;
    }
    return DeviceFault{*device, *fault};
}

}  // namespace kora::sim
