// The Tx and Rx upload procedures against simulated devices on loopback, on a fast clock:
// what goes over the wire (the simulator's request log), what ends up in the progress record,
// and what the procedure returns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/StopSignal.h"
#include "tests/support/loopback_bed.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::LoopbackBed;
using test::LoopbackOptions;

constexpr int kPiece37 = 37;
constexpr int kQuery39 = 39;
// Bounds against hangs, in real time; a healthy case ends far sooner.
constexpr auto kHangBound = 60s;
constexpr auto kLogWait = 20s;

struct Kind {
    const char* name;
    bool tx;
    int32_t firmwareType;
    int answeredBudget;  // failed queries in a row that end the wait once one was answered
};

const Kind kTx{"Tx", true, kTxFirmware, 5};
const Kind kEncoder{"Encoder", true, kEncoderFirmware, 5};
const Kind kRx{"Rx", false, kRxFirmware, 10};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

std::vector<uint8_t> Image(int32_t size) {
    std::vector<uint8_t> image(static_cast<size_t>(size));
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
    }
    return image;
}

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// A display on another thread: the position it reads must only ever move forward.
class PositionWatch {
public:
    explicit PositionWatch(const UploadProgress& progress)
        : thread_([this, &progress] {
              int32_t last = progress.uploadPosition.load();
              while (!done_.load()) {
                  const int32_t now = progress.uploadPosition.load();
                  wentBack_ = wentBack_.load() || now < last;
                  last = now;
                  std::this_thread::yield();
              }
          }) {}
    ~PositionWatch() { Stop(); }
    PositionWatch(const PositionWatch&) = delete;
    PositionWatch& operator=(const PositionWatch&) = delete;

    bool WentBack() {
        Stop();
        return wentBack_.load();
    }

private:
    void Stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<bool> wentBack_{false};
    std::thread thread_;
};

class UploadTest : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override { Open(LoopbackOptions{}); }

    // An upload still running after a failed assertion is stopped, never waited for forever.
    void TearDown() override {
        if (running_.valid()) {
            cancel_.Stop();
            bed_->link().RequestStop();
            running_.get();
        }
    }

    void Open(LoopbackOptions options) {
        TearDown();
        cancel_ = StopSignal();
        options.sim.upgradingTime = 1000ms;
        bed_.reset();
        bed_ = std::make_unique<LoopbackBed>(std::move(options));
        ASSERT_TRUE(bed_->Ready()) << bed_->Error();
        target_ = GetParam().tx ? bed_->Tx() : bed_->Rx();
        progress_.Reset();  // as a dialog does before it shows the progress
    }

    // Starts the kind's upload procedure on a thread of its own.
    void Start(const std::vector<uint8_t>& image, int waitFlag = 1,
               Clock::Millis completionLimit = Clock::Millis{0}) {
        image_ = image;
        running_ = std::async(std::launch::async, [=, this] {
            const Kind kind = GetParam();
            const auto size = static_cast<int32_t>(image_.size());
            UploadProgress& progress = progress_;
            if (kind.tx) {
                return TxFirmwareUpload(bed_->link(), target_, kind.firmwareType, image_.data(),
                                        size, waitFlag, progress, &cancel_, completionLimit);
            }
            return RxFirmwareUpload(bed_->link(), target_, image_.data(), size, waitFlag, progress,
                                    &cancel_, completionLimit);
        });
    }

    // The procedure's return value; nullopt (after stopping the link) when it hung.
    std::optional<int> Finish() {
        if (running_.wait_for(kHangBound) != std::future_status::ready) {
            bed_->link().RequestStop();
            running_.get();
            return std::nullopt;
        }
        return running_.get();
    }

    std::optional<int> Upload(const std::vector<uint8_t>& image, int waitFlag = 1,
                              Clock::Millis completionLimit = Clock::Millis{0}) {
        Start(image, waitFlag, completionLimit);
        return Finish();
    }

    // This device's requests with `code`, in the order they arrived.
    std::vector<sim::LogEntry> Requests(int code) const {
        std::vector<sim::LogEntry> out;
        for (sim::LogEntry& entry : bed_->simulator().Log()) {
            if (entry.device == target_ && entry.proto == "tcp" && entry.code == code) {
                out.push_back(std::move(entry));
            }
        }
        return out;
    }

    bool WaitForRequests(size_t count) const {
        return bed_->simulator().WaitForLog(count, kLogWait);
    }

    void SetFault(const std::string& fault) {
        std::string error;
        ASSERT_TRUE(bed_->simulator().SetFault(target_, fault, &error)) << error;
    }

    std::vector<uint8_t> DeviceImage() const {
        return bed_->simulator().Device(target_).value().upload.image;
    }

    std::unique_ptr<LoopbackBed> bed_;
    Ipv4 target_{};
    std::vector<uint8_t> image_;  // the image of the running upload
    UploadProgress progress_;
    StopSignal cancel_;
    std::future<int> running_;
};

std::string KindName(const testing::TestParamInfo<Kind>& info) {
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Kinds, UploadTest, testing::Values(kTx, kEncoder, kRx), KindName);

// Every piece carries the 13-byte header (type, total, offset, length) and its image bytes;
// after the last one the state is polled every 200 ms until the device reports success.
TEST_P(UploadTest, SendsEveryPieceThenPollsUntilTheVerdict) {
    for (int32_t size : {1, 8192, 8193, 3 * 8192 + 5}) {
        SCOPED_TRACE(size);
        Open(LoopbackOptions{});
        const std::vector<uint8_t> image = Image(size);
        PositionWatch display(progress_);
        // The device reports 1 until it has been asked three times, then 2.
        SetFault("stay-upgrading");
        const size_t pieceCount = (static_cast<size_t>(size) + 8191) / 8192;
        Start(image);
        ASSERT_TRUE(WaitForRequests(pieceCount + 3));
        ASSERT_TRUE(bed_->simulator().ClearFault(target_, sim::FaultKind::kStayUpgrading));
        ASSERT_EQ(Finish(), 0);
        EXPECT_FALSE(display.WentBack());

        const auto pieces = Requests(kPiece37);
        ASSERT_EQ(pieces.size(), pieceCount);
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::vector<uint8_t>& p = pieces[i].payload;
            const uint32_t offset = static_cast<uint32_t>(i * 8192);
            const uint32_t length = std::min<uint32_t>(8192, static_cast<uint32_t>(size) - offset);
            ASSERT_EQ(p.size(), 13 + length) << "piece " << i;
            EXPECT_EQ(p[0], GetParam().firmwareType);
            EXPECT_EQ(Be32(p, 1), static_cast<uint32_t>(size));
            EXPECT_EQ(Be32(p, 5), offset);
            EXPECT_EQ(Be32(p, 9), length);
            EXPECT_TRUE(std::equal(p.begin() + 13, p.end(), image.begin() + offset));
        }
        EXPECT_EQ(DeviceImage(), image);

        const auto queries = Requests(kQuery39);
        ASSERT_GE(queries.size(), 4u);
        EXPECT_GE(queries.front().timeMs, pieces.back().timeMs);
        for (size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i].payload, std::vector<uint8_t>{0});
            if (i > 0) {
                EXPECT_GE(queries[i].timeMs - queries[i - 1].timeMs, 199) << "query " << i;
            }
        }
        EXPECT_EQ(progress_.uploadState.load(), UploadState::UpgradeSuccess);
        EXPECT_EQ(progress_.uploadPosition.load(), static_cast<int32_t>((pieceCount - 1) * 8192));
        EXPECT_EQ(progress_.acceptedBytes.load(), size);
    }
}

TEST_P(UploadTest, EmptyImageSendsNoPieceAndGoesStraightToTheQueries) {
    ASSERT_EQ(Upload({}), 0);
    EXPECT_TRUE(Requests(kPiece37).empty());
    EXPECT_FALSE(Requests(kQuery39).empty());
    // The device holds no image, so it reports a failed upgrade.
    EXPECT_EQ(progress_.uploadState.load(), UploadState::UpgradeFailed);
    EXPECT_EQ(progress_.uploadPosition.load(), 0);
}

TEST_P(UploadTest, WithoutTheWaitFlagSuccessIsSetOnceThePiecesAreIn) {
    const std::vector<uint8_t> image = Image(8193);
    ASSERT_EQ(Upload(image, 0), 0);
    EXPECT_EQ(Requests(kPiece37).size(), 2u);
    EXPECT_TRUE(Requests(kQuery39).empty());
    EXPECT_EQ(progress_.uploadState.load(), UploadState::UpgradeSuccess);
}

// Failed exchanges of one piece: retried at once, up to five in all.
TEST_P(UploadTest, FiveFailedExchangesOfAPieceEndWithUploadFailed) {
    for (const char* fault : {"device-failure", "bad-header-checksum"}) {
        SCOPED_TRACE(fault);
        Open(LoopbackOptions{});
        SetFault(fault);
        ASSERT_EQ(Upload(Image(8193)), -1);
        const auto pieces = Requests(kPiece37);
        ASSERT_EQ(pieces.size(), 5u);
        for (const sim::LogEntry& piece : pieces) {
            EXPECT_EQ(piece.payload, pieces.front().payload);
        }
        EXPECT_TRUE(Requests(kQuery39).empty());
        EXPECT_EQ(progress_.uploadState.load(), UploadState::UploadFailed);
        EXPECT_EQ(progress_.acceptedBytes.load(), 0);
    }
}

TEST_P(UploadTest, AFifthAttemptThatSucceedsContinuesTheUpload) {
    const std::vector<uint8_t> image = Image(2 * 8192 + 1);
    SetFault("no-reply");
    Start(image);
    // The fourth attempt waits out its whole reply wait: time enough to heal the device.
    ASSERT_TRUE(WaitForRequests(4));
    ASSERT_TRUE(bed_->simulator().ClearFault(target_, sim::FaultKind::kNoReply));
    ASSERT_EQ(Finish(), 0);

    const auto pieces = Requests(kPiece37);
    ASSERT_EQ(pieces.size(), 5u + 2u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pieces[i].payload, pieces.front().payload);
    }
    EXPECT_EQ(Be32(pieces[5].payload, 5), 8192u);
    EXPECT_EQ(Be32(pieces[6].payload, 5), 16384u);
    EXPECT_EQ(DeviceImage(), image);
    EXPECT_EQ(progress_.uploadState.load(), UploadState::UpgradeSuccess);
}

// A nonzero status in reply 38 is stored as it is and ends the upload: no further piece and
// no state query, even when the status claims success.
TEST_P(UploadTest, APieceStatusEndsTheUploadAndIsKeptUntranslated) {
    struct Case {
        int piece;
        int status;
    };
    for (const Case c : {Case{3, 242}, Case{1, 2}, Case{2, 3}, Case{2, 5}, Case{1, 255}}) {
        SCOPED_TRACE(testing::Message() << "piece " << c.piece << " status " << c.status);
        Open(LoopbackOptions{});
        SetFault("reject-piece=" + std::to_string(c.piece) + ":" + std::to_string(c.status));
        ASSERT_EQ(Upload(Image(4 * 8192)), 0);
        EXPECT_EQ(Requests(kPiece37).size(), static_cast<size_t>(c.piece));
        EXPECT_TRUE(Requests(kQuery39).empty());
        EXPECT_EQ(progress_.uploadState.load(), c.status);
        EXPECT_EQ(progress_.uploadPosition.load(), (c.piece - 1) * 8192);
        EXPECT_EQ(progress_.acceptedBytes.load(), (c.piece - 1) * 8192);
    }
}

// Payload-less replies: reply 38 accepts its piece, reply 40 reads as state 0, which keeps
// the wait going until the bound on it passes.
TEST_P(UploadTest, EmptyRepliesAcceptPiecesAndReadAsUploadingUntilTheBound) {
    sim::Simulator& sim = bed_->simulator();
    ASSERT_TRUE(sim.SetReplyOverride(target_, kPiece37, {}));
    ASSERT_TRUE(sim.SetReplyOverride(target_, kQuery39, {}));
    ASSERT_EQ(Upload(Image(8193), 1, 3000ms), kUploadTimedOut);
    EXPECT_EQ(Requests(kPiece37).size(), 2u);
    // An empty reply 40 reads as state 0, so the device is asked again.
    EXPECT_GE(Requests(kQuery39).size(), 2u);
    EXPECT_EQ(progress_.uploadState.load(), UploadState::Uploading);
    EXPECT_EQ(progress_.acceptedBytes.load(), 8193);
}

TEST_P(UploadTest, StateQueriesThatNeverAnswerEndWithNoResponse) {
    SetFault("device-failure");
    ASSERT_EQ(Upload({}), 0);
    EXPECT_EQ(Requests(kQuery39).size(), 5u);
    EXPECT_EQ(progress_.uploadState.load(), UploadState::NoResponse);
}

TEST_P(UploadTest, OnceAQueryWasAnsweredTheFailureBudgetIsTheKinds) {
    ASSERT_TRUE(bed_->simulator().SetReplyOverride(target_, kQuery39, {1}));
    // The first answer comes late: while it is on its way the device turns faulty.
    SetFault("late-reply=5000");
    Start({});
    ASSERT_TRUE(WaitForRequests(1));
    ASSERT_TRUE(bed_->simulator().ClearFault(target_, sim::FaultKind::kLateReply));
    SetFault("device-failure");
    ASSERT_EQ(Finish(), 0);
    EXPECT_EQ(Requests(kQuery39).size(), 1u + static_cast<size_t>(GetParam().answeredBudget));
    EXPECT_EQ(progress_.uploadState.load(), UploadState::NoResponse);
}

TEST_P(UploadTest, CancelEndsAnUpgradeThatNeverFinishes) {
    SetFault("stay-upgrading");
    Start(Image(100));
    ASSERT_TRUE(WaitForRequests(1 + 3));  // the piece and three state queries
    cancel_.Stop();
    ASSERT_EQ(Finish(), kUploadCancelled);
    // The last state the device gave, not one made up.
    EXPECT_EQ(progress_.uploadState.load(), UploadState::Upgrading);
    EXPECT_EQ(progress_.acceptedBytes.load(), 100);
}

// A cancel, or the link closing, ends even an exchange that would wait for minutes, without
// a retry and without a result.
TEST_P(UploadTest, CancelEndsAWaitingExchange) {
    for (const bool viaLink : {false, true}) {
        SCOPED_TRACE(viaLink ? "link closing" : "cancel signal");
        LoopbackOptions options;
        options.receiveWait = 600000ms;
        Open(options);
        SetFault("no-reply");
        Start(Image(3 * 8192));
        ASSERT_TRUE(WaitForRequests(1));
        viaLink ? bed_->link().RequestStop() : cancel_.Stop();
        ASSERT_EQ(Finish(), kUploadCancelled);
        EXPECT_EQ(Requests(kPiece37).size(), 1u);
        EXPECT_EQ(progress_.uploadState.load(), UploadState::Uploading);
        EXPECT_EQ(progress_.uploadPosition.load(), 0);
        EXPECT_EQ(progress_.acceptedBytes.load(), 0);
    }
}

// A new upload after a rejected one starts from Uploading at offset 0 with the full header.
TEST_P(UploadTest, ASecondUploadStartsFromUploadingAtOffsetZero) {
    const std::vector<uint8_t> image = Image(3 * 8192 + 7);
    SetFault("reject-piece=3:242");
    ASSERT_EQ(Upload(image), 0);
    ASSERT_EQ(progress_.uploadState.load(), UploadState::WrongUploadPosition);

    bed_->simulator().ClearFaults(target_);
    bed_->simulator().ClearLog();
    SetFault("late-reply=3000");  // holds the first piece while we look
    Start(image);
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(progress_.uploadState.load(), UploadState::Uploading);
    EXPECT_EQ(progress_.uploadPosition.load(), 0);
    EXPECT_EQ(progress_.acceptedBytes.load(), 0);
    ASSERT_TRUE(bed_->simulator().ClearFault(target_, sim::FaultKind::kLateReply));
    ASSERT_EQ(Finish(), 0);

    const auto pieces = Requests(kPiece37);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(Be32(pieces[0].payload, 1), image.size());
    EXPECT_EQ(Be32(pieces[0].payload, 5), 0u);
    EXPECT_EQ(DeviceImage(), image);
    EXPECT_EQ(progress_.uploadState.load(), UploadState::UpgradeSuccess);
}

// The single state query: byte 0 of reply 40 as an unsigned value; nothing changes the
// state without an answer that carries one.
TEST_P(UploadTest, QueryReadsByteZeroOfTheReply) {
    struct Case {
        std::optional<std::vector<uint8_t>> payload;  // nullopt: the exchange fails
        int expectedResult;
        int32_t expectedState;
    };
    const Case cases[] = {
        {std::vector<uint8_t>{1}, 0, 1},
        {std::vector<uint8_t>{240, 9}, 0, 240},
        {std::vector<uint8_t>{254}, 0, 254},
        {std::vector<uint8_t>{}, 0, 77},
        {std::nullopt, -1, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload ? testing::PrintToString(*c.payload) : "failure");
        bed_->simulator().ClearFaults(target_);
        if (c.payload) {
            ASSERT_TRUE(bed_->simulator().SetReplyOverride(target_, kQuery39, *c.payload));
        } else {
            SetFault("device-failure");
        }
        int32_t state = 77;
        const int result = GetParam().tx ? QueryTxUpgradeState(bed_->link(), target_, state)
                                         : QueryRxUpgradeState(bed_->link(), target_, state);
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(state, c.expectedState);
    }
}

}  // namespace
}  // namespace kora
