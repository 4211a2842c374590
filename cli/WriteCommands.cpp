// set, reboot and factory-reset: the commands that change a device.

#include <iostream>

#include "cli/Commands.h"
#include "cli/Fields.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "fleet/OneDevice.h"

namespace kora::ctl {

namespace {

// Changes a device's settings, or restarts it with or without a factory reset, and turns the
// ending into a message and an exit status. RunSet reads the current setup first, completes the
// requested rows from it, lets RunUpdate write and has Report name the rows written. RunRestart
// sends one command and may then wait for the link to come back. Both resolve the device's kind
// before opening it and share the session's stop signal, so Ctrl-C is told apart from a device
// that failed.
std::string RowList(const std::vector<int>& rows, SetupKind kind) {
    std::string text;
    for (int row : rows) {
        text += (text.empty() ? "" : ", ") + std::string(UpdateRowName(kind, row));
    }
    return text.empty() ? "nothing" : text;
}

// Reports what an update did; the exit status.
int Report(const Target& target, const UpdateOutcome& outcome, SetupKind kind, bool interrupted,
           LinkError reason) {
    const std::string written = RowList(outcome.writtenRows, kind);
    // A failed row is reported ahead of an interruption because it names the row and the cause;
    // the rows written before it are listed since they stay changed on the device.
    if (outcome.Failed()) {
        return Complain("writing row " + std::to_string(outcome.failedRow) + " (" +
                        UpdateRowName(kind, outcome.failedRow) + ") to " + FormatIpv4(target.ip) +
                        " failed: " + LinkErrorText(reason) + "; written before it: " + written);
    }
    // `interrupted` is sampled after the update, so a Ctrl-C that came too late to stop any write
    // still ends as interrupted, with the written rows listed.
    if (outcome.stopped || interrupted) {
        return Complain("interrupted; written before: " + written);
    }
    if (!outcome.AnyWritten()) {
        std::cout << "nothing to write: the device already has these values" << std::endl;
    } else {
        std::cout << "written: " << written << std::endl;
    }
    return kExitOk;
}

// Only warns: a setting that could not be read does not block the update, but there is no old
// value to compare the new one with.
void WarnUnread(const std::vector<Field>& fields) {
    const auto missing = MissingKeys(fields);
    if (!missing.empty()) {
        std::string names;
        for (const auto& key : missing) {
            names += (names.empty() ? "" : ", ") + key;
        }
        Warn("could not read " + names + "; a value given for them is written as it is");
    }
}

}  // namespace

int RunSet(Session& session, const Target& target, const SetRequest& request) {
    const auto kind = session.ResolveKind(target.ip, target.kind);
    if (!kind) {
        return kExitFailed;
    }
    if (auto problem = KindProblem(request, *kind)) {
        return Complain(*problem, kExitUsage);
    }
    auto device = session.Device(target.ip, *kind);
    const auto wanted = [&](SetupKind setupKind, const SettingValues& read,
                            std::string* error) -> std::optional<SettingValues> {
        if (session.Interrupted()) {
            *error = "interrupted";
            return std::nullopt;
        }
        WarnUnread(SettingFields(setupKind, read));
        return CompleteRows(request, setupKind, read, error);
    };
    const fleet::SetOutcome set = fleet::SetSettings(*device, wanted);
    switch (set.end) {
        case fleet::SetOutcome::End::kNoAnswer:
            if (session.Interrupted()) {
                return Complain("interrupted; nothing written");
            }
            return Complain(FormatIpv4(target.ip) + " does not answer (its first read failed): " +
                            LinkErrorText(device->FirstFailure()));
        case fleet::SetOutcome::End::kRefused:
        case fleet::SetOutcome::End::kOtherUnit:
            return Complain(set.problem + "; nothing written");
        case fleet::SetOutcome::End::kUpdated:
            break;
    }
    return Report(target, set.update, device->kind(), session.Interrupted(), device->LastFailure());
}

int RunRestart(Session& session, const Target& target, bool factoryReset, bool wait) {
    const auto kind = session.ResolveKind(target.ip, target.kind);
    if (!kind) {
        return kExitFailed;
    }
    const std::string address = FormatIpv4(target.ip);
    const char* what = factoryReset ? "factory reset" : "reboot";
    auto device = session.Device(target.ip, *kind, false);
    if (!fleet::Restart(*device, factoryReset)) {
        return Complain(session.Interrupted() ? std::string("interrupted")
                                              : std::string(what) + " of " + address +
                                                    " failed: the device did not confirm it (" +
                                                    LinkErrorText(device->LastFailure()) + ")");
    }
    std::cout << address << ": " << what << " confirmed" << std::endl;
    if (!wait) {
        return kExitOk;
    }
    if (!fleet::AwaitLinkAfterRestart(*device, session.clock(), session.stop())) {
        if (session.Interrupted()) {
            return Complain("interrupted");
        }
        return Complain(address + " did not report its link up within " +
                        std::to_string(kLinkWaitBound.count() / 1000) + " s");
    }
    std::cout << address << ": link up" << std::endl;
    return kExitOk;
}

}  // namespace kora::ctl
