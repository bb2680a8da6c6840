#pragma once

// What the tests' stand-in servers share: a programmable answer (status,
// headers, body, delay, hang, dropped connection, no length) and the record
// of a request they received.

#include <httplib.h>

#include <chrono>
#include <map>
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
};

struct RecordedRequest {
    std::string route;   // the server's route name ("" for an unknown path)
    std::string method;
    std::string path;    // decoded, without the query
    std::multimap<std::string, std::string> params;   // query and form fields
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::map<std::string, std::pair<std::string, std::string>> files;  // multipart field -> (filename, content)
    int status = 0;  // what the fake answered

    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// The record of `req` under `route` (status still 0).
RecordedRequest record_request(const std::string& route, const httplib::Request& req);

// Shuts the socket of `req` on a server listening on `server_port`, so the
// client sees the connection end without an answer.
void drop_connection(int server_port, const httplib::Request& req);

// Puts a programmed reply into `res` (after its delay); `close` drops the
// connection instead.
void apply_reply(const FakeReply& reply, int server_port, const httplib::Request& req, httplib::Response& res);

}  // namespace ostrevan::test
