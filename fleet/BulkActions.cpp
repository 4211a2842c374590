#include "fleet/BulkActions.h"

#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "fleet/KnownUnit.h"

namespace kora::fleet {

namespace {

std::vector<std::string> RowNames(const std::vector<int>& rows, SetupKind kind) {
    std::vector<std::string> names;
    for (int row : rows) {
        names.emplace_back(UpdateRowName(kind, row));
    }
    return names;
}

BulkResult RestartOne(DeviceHandle& device, bool factoryReset, bool wait, const Clock& clock,
                      const StopSignal& jobStop) {
    const char* what = factoryReset ? "factory reset" : "reboot";
    if (!Restart(device, factoryReset)) {
        return {false, std::string(what) + " not confirmed: " + device.LastFailureText()};
    }
    if (!wait) {
        return {true, std::string(what) + " confirmed"};
    }
    if (!AwaitLinkAfterRestart(device, clock, jobStop)) {
        return {false, std::string(what) + " confirmed, but the link was not reported up within " +
                           std::to_string(kLinkWaitBound.count() / 1000) + " s"};
    }
    return {true, std::string(what) + " confirmed; link up"};
}

// Empty when nothing is known of the unit or the one meant answers; else the refusal.
std::string Mismatch(DeviceHandle& device, const std::optional<MacAddress>& expected) {
    return expected ? IdentityProblem(device, *expected) : std::string();
}

BulkResult SetOne(DeviceHandle& device, const WantedFor& wantedFor,
                  const std::optional<MacAddress>& expected, const StopSignal& jobStop) {
    const SetOutcome set = SetSettings(device, wantedFor, expected);
    switch (set.end) {
        case SetOutcome::End::kNoAnswer:
            return {false, "does not answer: " + device.FirstFailureText()};
        case SetOutcome::End::kRefused:
            return {false, set.problem + "; nothing written"};
        case SetOutcome::End::kOtherUnit:
            return {false, set.problem};
        case SetOutcome::End::kUpdated:
            break;
    }
    const UpdateOutcome& outcome = set.update;
    const std::string written = KeyList(RowNames(outcome.writtenRows, device.kind()));
    if (outcome.Failed() && jobStop.Stopped()) {
        return {false, "stopped: " + CutShortText(UpdateRowName(device.kind(), outcome.failedRow)) +
                           "; written before it: " + written};
    }
    if (outcome.Failed()) {
        return {false, std::string("writing ") + UpdateRowName(device.kind(), outcome.failedRow) +
                           " failed: " + device.LastFailureText() +
                           "; written before it: " + written};
    }
    if (outcome.stopped) {
        return {false, "stopped; written before: " + written};
    }
    return {true, outcome.AnyWritten() ? "written: " + written : "nothing to write"};
}

}  // namespace

std::string CutShortText(const std::string& row) {
    return row + " was being written when the stop came: the device may hold its new value";
}

std::string KeyList(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        text += (text.empty() ? "" : ", ") + key;
    }
    return text.empty() ? "nothing" : text;
}

std::vector<BulkResult> RunBulk(Link& link, const std::vector<BulkTarget>& targets,
                                const BulkOptions& options, const StopSignal& stop,
                                const std::function<void(size_t, const BulkResult&)>& done,
                                const Clock& clock) {
    std::vector<BulkResult> results(targets.size(), {false, "not started: interrupted"});
    RunJobs(
        targets.size(), options.limits, stop,
        [&](size_t i, const StopSignal& jobStop) {
            DeviceHandle device(link, targets[i].address, targets[i].kind, jobStop, kFleetSilence);
            switch (options.action) {
                case BulkAction::kReboot:
                case BulkAction::kFactoryReset:
                    if (std::string problem = Mismatch(device, targets[i].mac); !problem.empty()) {
                        results[i] = {false, problem};
                        break;
                    }
                    results[i] = RestartOne(device, options.action == BulkAction::kFactoryReset,
                                            options.wait, clock, jobStop);
                    break;
                case BulkAction::kSet:
                    results[i] = SetOne(device, options.wanted, targets[i].mac, jobStop);
                    break;
            }
        },
        [&](size_t i) {
            if (done) {
                done(i, results[i]);
            }
        },
        clock);
    return results;
}

}  // namespace kora::fleet
