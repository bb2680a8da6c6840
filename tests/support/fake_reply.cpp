/*
 * Keeps programmed answers and a journal of requests behind one mutex, and converts between
 * httplib's objects and the plain records the tests read. A server handler asks next_reply for an
 * answer, sits out its delay or hang in wait_before, then has apply_reply write it; apply_reply
 * itself does not wait, so the order matters. One condition variable serves both the held handlers
 * and tests blocked in wait_for_requests, which is why changes to the flags or the journal wake
 * all waiters. Waiting gives up the mutex, so other requests and setters go on meanwhile.
 */
#include "tests/support/fake_reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>

namespace ostrevan::test {

namespace {

std::string lowercase(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The map is ordered by the names as sent, so a case-insensitive match needs a scan. The
        // first match wins, and an absent header looks the same as an empty one.
        if (lowercase(key) == lowercase(name)) return value;
    }
    return {};
}

std::string RecordedRequest::param(const std::string& name) const {
    // When a name was sent more than once, find may give any of its values; read params directly
    // to see them all.
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void ReplyBook::set_reply(const std::string& route, const FakeReply& reply) {
    std::lock_guard lock(mutex_);
    replies_[route] = reply;
}

void ReplyBook::clear_reply(const std::string& route) {
    std::lock_guard lock(mutex_);
    replies_.erase(route);
}

void ReplyBook::queue_replies(const std::string& route, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = queued_[route];
    // Appends, so a second call lines up behind replies that are still waiting.
    queue.insert(queue.end(), std::make_move_iterator(replies.begin()),
                 std::make_move_iterator(replies.end()));
}

std::optional<FakeReply> ReplyBook::next_reply(const std::string& route) {
    std::lock_guard lock(mutex_);
    // A used-up queue stays in the map as an empty vector, so finding the route is not enough
    // before calling front().
    if (auto queued = queued_.find(route); queued != queued_.end() && !queued->second.empty()) {
        FakeReply reply = queued->second.front();
        queued->second.erase(queued->second.begin());
        return reply;
    }
    // Hands out a copy and leaves the entry, so the same reply answers each later request until it
    // is replaced or cleared.
    if (const auto it = replies_.find(route); it != replies_.end()) return it->second;
    return std::nullopt;
}

void ReplyBook::wait_before(const FakeReply& reply) {
    std::unique_lock lock(mutex_);
    // Only stopping_ cuts the delay short; release_hanging does not. A reply with a 200 ms delay
    // and hang set waits 200 ms first, then holds until released.
    if (reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    if (reply.hang) changed_.wait(lock, [this] { return stopping_ || released_; });
}

void ReplyBook::release_hanging() {
    {
        std::lock_guard lock(mutex_);
        // Nothing resets this flag, so replies with hang set that come after the release no longer
        // hold.
        released_ = true;
    }
    changed_.notify_all();
}

void ReplyBook::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void ReplyBook::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> ReplyBook::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> ReplyBook::requests_to(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.route == route) out.push_back(r);
    }
    return out;
}

bool ReplyBook::wait_for_requests(const std::string& route, size_t count,
                                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Recounts the journal on each wake. A count of 0 succeeds at once, and at the limit the
    // result is whatever the last count says.
    return changed_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const auto& r : requests_) n += r.route == route ? 1 : 0;
        return n >= count;
    });
}

RecordedRequest record_request(const std::string& route, const httplib::Request& req) {
    RecordedRequest rec;
    rec.route = route;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.body = req.body;
    for (const auto& [field, file] : req.files) {
        // A multipart part without a filename is an ordinary form field, so it joins the query
        // values in params. Real files are keyed by field, and a later file in the same field
        // replaces the earlier one.
        if (file.filename.empty()) {
            rec.params.emplace(field, file.content);
        } else {
            rec.files[field] = {file.filename, file.content};
        }
    }
    return rec;
}

void drop_connection(int server_port, const httplib::Request& req) {
    // The handler has no socket; find ours by the peer's port and shut it.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
            continue;
        len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        // Both ports must match in this direction, since a client in the same process owns a
        // socket with them swapped. With the server on 8080 and the client on 50000, ours is local
        // 8080 and peer 50000. The descriptor is shut down but not closed, because httplib still
        // owns it.
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

void apply_reply(const FakeReply& reply, int server_port, const httplib::Request& req,
                 httplib::Response& res) {
    if (reply.close) {
        drop_connection(server_port, req);
        // The socket is already shut, so this status is for the caller, which can still read it
        // from res for its journal.
        res.status = 500;
        return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.endless) {
        // An empty body would give the provider nothing to write, so 64 KiB of spaces stand in.
        // The text is held by shared_ptr because httplib calls the provider after this function
        // has returned and the reply may be gone.
        auto chunk = std::make_shared<std::string>(reply.body.empty() ? std::string(65536, ' ') : reply.body);
        res.set_chunked_content_provider(reply.content_type, [chunk](size_t, httplib::DataSink& sink) {
            return sink.write(chunk->data(), chunk->size());
        });
        return;
    }
    if (!reply.chunked) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    res.set_chunked_content_provider(reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
        // The offset is the number of body bytes already sent. A body of 100000 bytes goes out as
        // 65536, then 34464, and the third call ends the stream.
        if (offset >= body->size()) {
            sink.done();
            return true;
        }
        const size_t n = std::min<size_t>(65536, body->size() - offset);
        return sink.write(body->data() + offset, n);
    });
}

}  // namespace ostrevan::test
