// set, reboot and factory-reset: the commands that change a device.

#include <iostream>

#include "cli/Commands.h"
#include "cli/Fields.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"

namespace kora::ctl {

namespace {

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
    if (outcome.Failed()) {
        return Complain("writing row " + std::to_string(outcome.failedRow) + " (" +
                        UpdateRowName(kind, outcome.failedRow) + ") to " + FormatIpv4(target.ip) +
                        " failed: " + LinkErrorText(reason) + "; written before it: " + written);
    }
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
    const SetupKind setupKind = SetupKindOf(*kind);
    SettingValues read;
    ReadSetup(device->commands(), setupKind, read, &device->stop());
    if (session.Interrupted()) {
        return Complain("interrupted; nothing written");
    }
    if (!device->Answered()) {
        return Complain(FormatIpv4(target.ip) + " does not answer (its first read failed): " +
                        LinkErrorText(device->FirstFailure()));
    }
    WarnUnread(SettingFields(setupKind, read));
    std::string error;
    const auto wanted = CompleteRows(request, setupKind, read, &error);
    if (!wanted) {
        return Complain(error + "; nothing written");
    }
    const auto outcome = RunUpdate(device->commands(), setupKind, read, *wanted, &device->stop());
    return Report(target, outcome, setupKind, session.Interrupted(), device->LastFailure());
}

int RunRestart(Session& session, const Target& target, bool factoryReset, bool wait) {
    const auto kind = session.ResolveKind(target.ip, target.kind);
    if (!kind) {
        return kExitFailed;
    }
    const std::string address = FormatIpv4(target.ip);
    const char* what = factoryReset ? "factory reset" : "reboot";
    auto device = session.Device(target.ip, *kind, false);
    kora::Device& commands = device->commands();
    if ((factoryReset ? commands.FactoryReset() : commands.Reboot()) != 0) {
        return Complain(session.Interrupted() ? std::string("interrupted")
                                              : std::string(what) + " of " + address +
                                                    " failed: the device did not confirm it (" +
                                                    LinkErrorText(device->LastFailure()) + ")");
    }
    std::cout << address << ": " << what << " confirmed" << std::endl;
    if (!wait) {
        return kExitOk;
    }
    // Give the device the pages' countdown to go away before asking for its link.
    if (!session.clock().SleepFor(kRestartGrace, &session.stop()) ||
        !WaitForLinkUp(commands, session.clock(), kLinkWaitBound, &session.stop())) {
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
