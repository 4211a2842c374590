#pragma once

// A small HTTP client for the site service's tests (libcurl): one request with a bounded
// wait, and an event stream read on a thread of its own.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace kora::test {

struct Answer {
    long status = 0;  // 0: no answer within the bound
    std::string body;
    // Holds a discarded value when the body is empty or not valid JSON, so check is_discarded()
    // before relying on it.
    nlohmann::json json;
};

// With a certificate here, requests go by HTTPS and verify the server by it.
inline std::string tlsAuthority;

// libcurl may call this several times for one body, so it appends. Returning anything other than
// the size received would abort the transfer.
inline size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request, bounded by `bound`. `token` empty: no Authorization header.
inline Answer Request(uint16_t port, const std::string& method, const std::string& path,
                      const std::string& token = {}, const std::optional<std::string>& body = {},
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    Answer answer;
    CURL* curl = curl_easy_init();
    const std::string url = (tlsAuthority.empty() ? "http" : "https") +
                            std::string("://127.0.0.1:") + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!tlsAuthority.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, tlsAuthority.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()));
    // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // "/../" reaches the server as it is
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_slist* headers = nullptr;
    if (!token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    }
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An engaged but empty optional still sends a body of length 0; only nullopt sends none. The
    // verb stays the one set by CURLOPT_CUSTOMREQUEST, so a PUT with a body goes out as PUT.
    if (body) {
        // libcurl keeps this pointer without copying, so the body must outlive the perform call.
        // The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    // Any HTTP reply counts as success here, 404 included. After a timeout the status stays 0,
    // though the body may hold what arrived before it.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // With exceptions turned off, a non-JSON body does not throw.
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

// The event stream read on a thread of its own until Close() or `bound`.
class EventStream {
public:
    EventStream(uint16_t port, const std::string& token,
                std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        // Port, token and bound are captured by value because the thread outlives the
        // constructor's arguments.
        thread_ = std::thread([this, port, token, bound] {
            CURL* curl = curl_easy_init();
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/events";
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()));
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            // Progress callbacks are off by default; without this line Close() could not interrupt
            // the transfer.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            curl_slist* headers =
                curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_);
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
            // Set however the transfer finished: closed by the server, timed out, failed or
            // stopped by Close().
            ended_ = true;
        });
    }
    ~EventStream() { Close(); }

    // The flag must be raised before the join, or the join would last until the stream ended by
    // itself. libcurl polls Progress about once a second when idle, so this can take that long. A
    // second call finds nothing to join.
    void Close() {
        closing_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits until the text holds `part`; false when it did not within `bound`.
    bool WaitFor(const std::string& part, std::chrono::milliseconds bound) const {
        const auto start = std::chrono::steady_clock::now();
        // Searches the whole text so far, so a part that arrived before the call, or split over
        // two writes, is found. A bound of zero returns false without looking.
        while (std::chrono::steady_clock::now() - start < bound) {
            if (Text().find(part) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool Ended() const { return ended_; }

private:
    static size_t Write(char* data, size_t size, size_t count, void* self) {
        auto* stream = static_cast<EventStream*>(self);
        std::lock_guard lock(stream->mutex_);
        stream->text_.append(data, size * count);
        return size * count;
    }
    static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A nonzero result makes libcurl abort the transfer.
        return static_cast<EventStream*>(self)->closing_ ? 1 : 0;
    }

    // Guards text_; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> ended_{false};
    long status_ = 0;
    std::thread thread_;
};

}  // namespace kora::test
