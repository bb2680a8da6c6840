#pragma once

// What the tests' stand-in servers share: a programmable answer (status,
// headers, body, delay, hang, dropped connection, no length) and the record
// of a request they received.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevan::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before answering (cut short when the server stops)
    bool hang = false;                   // no answer until release_hanging() or the server stops
    bool close = false;                  // drop the connection without a byte of answer
    bool chunked = false;                // the body without Content-Length (where the server supports it)
    bool endless = false;                // the body over and over, never ending, until the peer leaves
};

struct RecordedRequest {
    std::string route;  // the server's route name ("" for an unknown path)
    std::string method;
    std::string path;                                 // decoded, without the query
    std::multimap<std::string, std::string> params;   // query and form fields
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::map<std::string, std::pair<std::string, std::string>>
        files;       // multipart field -> (filename, content)
    int status = 0;  // what the fake answered

    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// The programmed replies of a stand-in server's routes and the journal of
// the requests it answered; safe from the server's handler threads.
class ReplyBook {
public:
    // Replaces the answer of a route until cleared.
    void set_reply(const std::string& route, const FakeReply& reply);
    void clear_reply(const std::string& route);
    // Answers taken one per request, in order, before the route's reply.
    void queue_replies(const std::string& route, std::vector<FakeReply> replies);
    // The reply for the next request to `route`: a queued one first, then
    // the one set; nothing means the server's own answer.
    std::optional<FakeReply> next_reply(const std::string& route);
    // Waits out a reply's delay and hang; both end early once stopped.
    void wait_before(const FakeReply& reply);
    // Lets every hanging request go on.
    void release_hanging();
    // Ends every wait (the server is going away).
    void stop();

    void record(RecordedRequest request);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& route) const;
    // Waits until `count` requests reached `route` (or the limit passed).
    bool wait_for_requests(const std::string& route, size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool released_ = false;
    std::map<std::string, FakeReply> replies_;
    std::map<std::string, std::vector<FakeReply>> queued_;
    std::vector<RecordedRequest> requests_;
};

// The record of `req` under `route` (status still 0).
RecordedRequest record_request(const std::string& route, const httplib::Request& req);

// Shuts the socket of `req` on a server listening on `server_port`, so the
// client sees the connection end without an answer.
void drop_connection(int server_port, const httplib::Request& req);

// Puts a programmed reply into `res` (after its delay); `close` drops the
// connection instead.
void apply_reply(const FakeReply& reply, int server_port, const httplib::Request& req,
                 httplib::Response& res);

}  // namespace ostrevan::test
