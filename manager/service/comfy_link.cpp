/*
 * Sends plain HTTP/1.1 GET requests over a kept socket and reads answers whose length is declared,
 * reporting the others as NotPlain. `make_request` prepares the bytes, `get` sends them and parses
 * the head, and the body then stays on the socket for `pass_link_body` or `read_link_body`. The
 * link counts as busy from the send until `finish`, which says whether the connection can serve
 * again. `ComfyLinkPool` keeps idle links between requests and can send one ahead from the last
 * noted headers; a later `get` with identical bytes picks up its answer. On Windows every request
 * is declined.
 */
#include "manager/service/comfy_link.h"

#include "manager/service/connection_limits.h"
#include "manager/service/short_spin.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ostrevan {

namespace {

using Clock = ComfyLink::Clock;

// Checked after each read that leaves the head unfinished, so up to one 16 KiB chunk more may be
// buffered before the answer is given up.
constexpr size_t kLinkMaxHeadBytes = size_t(64) * 1024;
// Waits are cut into slices so that a stopping server is noticed.
constexpr std::chrono::milliseconds kLinkWaitSlice{100};
// A request sent ahead has often been under way for about as long as the
// worker took to reach its answer: the head is then a moment away.
constexpr std::chrono::microseconds kLinkHeadSpin{150};

#ifndef _WIN32

// Header names and `Connection` values are compared without regard to case. The lambda takes an
// unsigned char because `std::tolower` is undefined for negative values.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trim_blanks(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// "http://host:port" (no path, no user): host and port; false for anything else.
bool split_http_base(const std::string& base, std::string& host, int& port) {
    // Strict parsing rejects a malformed address, where the tolerant mode would repair it.
    const QUrl url(QString::fromStdString(base), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !(url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        return false;
    }
    // QUrl gives an IPv6 host without its brackets, the form `getaddrinfo` takes; `make_request`
    // puts them back for the Host header.
    host = url.host().toStdString();
    port = url.port(80);
    return !host.empty() && port > 0;
}

// True when `fd` is ready for `events` before the deadline or the stop.
bool link_wait_ready(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
    // The stop flag is read before each slice, so a stop is noticed within about 100 ms however
    // far off the deadline is.
    for (;;) {
        if (stop.load()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, poll_millis_until(std::min(deadline, now + kLinkWaitSlice)));
        // An error or hang-up on the socket also counts as ready: the caller's next send or recv
        // then reports it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The defaults describe an answer that cannot be used, so the parser can return at any point and
// leave `plain` false. A status of 0 means that no status line could be read.
struct AnswerHead {
    int status = 0;
    bool plain = false;  // a length and no transfer coding
    bool keep = false;   // the connection may carry another request
    std::string content_type;
    size_t length = 0;
};

// Expects the head up to and including the CRLF of its last header, without the blank line: the
// loop ends at the first line that lacks a CRLF, and a header cut short would be dropped.
AnswerHead parse_answer_head(const std::string& text) {
    AnswerHead head;
    const auto line_end = text.find("\r\n");
    const std::string status_line = text.substr(0, line_end);
    // 12 is the length of "HTTP/1.1 200", the shortest status line with a full code.
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return head;
    const bool http11 = status_line.compare(5, 3, "1.1") == 0;
    const auto space = status_line.find(' ');
    if (space == std::string::npos) return head;
    const std::string code = status_line.substr(space + 1, 3);
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
        return head;
    head.status = std::atoi(code.c_str());
    // HTTP/1.1 keeps a connection open unless a header says close; an older version must ask for
    // keep-alive.
    head.keep = http11;
    bool has_length = false;
    bool coded = false;
    for (size_t at = line_end + 2; at < text.size();) {
        const auto end = text.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return head;  // not a header: not plain
        const std::string name = lower_ascii(line.substr(0, colon));
        const std::string value = trim_blanks(line.substr(colon + 1));
        if (name == "content-length") {
            // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow. The
            // digit check refuses signs, which `strtoull` would accept, and a second length is
            // refused even when it equals the first.
            if (has_length || value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
                return head;
            has_length = true;
            head.length = size_t(std::strtoull(value.c_str(), nullptr, 10));
        } else if (name == "transfer-encoding") {
            coded = true;
        } else if (name == "content-type") {
            head.content_type = value;
        } else if (name == "connection") {
            const std::string v = lower_ascii(value);
            if (v.find("close") != std::string::npos) head.keep = false;
            if (v.find("keep-alive") != std::string::npos && !http11) head.keep = true;
        }
    }
    // An interim answer (1xx), a coded or unmeasured body: the general client knows them.
    head.plain = head.status >= 200 && has_length && !coded;
    return head;
}

#endif

}  // namespace

ComfyLink::~ComfyLink() {
    close_now();
}

// May be called repeatedly. It leaves `busy_` alone, so a caller that gives up a request has to
// clear that flag itself or go through `finish`.
void ComfyLink::close_now() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = -1;
    peer_.clear();
    ahead_.clear();
    keep_ = false;
}

// Needed after each `Answer`, or the next `get` returns NotPlain. Body bytes left unread would be
// taken for the head of the next answer, so a body not read whole costs the connection.
void ComfyLink::finish(bool body_whole) {
    if (!body_whole || !keep_) close_now();
    busy_ = false;
}

#ifdef _WIN32

bool ComfyLink::connect_to(const std::string&, int, Clock::time_point) {
    return false;
}

bool ComfyLink::make_request(const std::string&, const std::string&,
                             const std::vector<std::pair<std::string, std::string>>&, LinkRequest&) {
    return false;
}

ComfyLink::Outcome ComfyLink::get(const LinkRequest&, Clock::time_point, const std::atomic<bool>&, Head&) {
    return Outcome::NotPlain;
}

bool ComfyLink::send_ahead(const std::string&, const std::string&) {
    return false;
}

bool pass_link_body(ComfyLink&, size_t, std::chrono::milliseconds, const std::atomic<bool>&,
                    const std::function<bool(const char*, size_t)>&, Clock::time_point) {
    return false;
}

#else

// Tries the resolved addresses in turn until one connects, all against the same deadline. Any
// earlier connection is closed first, which also clears `peer_`; `get` sets it again afterwards.
bool ComfyLink::connect_to(const std::string& host, int port, Clock::time_point deadline) {
    close_now();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    const std::atomic<bool> never{false};
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        // Non-blocking, so that `connect` returns at once with EINPROGRESS and the wait can be
        // held to the deadline.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Without TCP_NODELAY the kernel may hold back a small request to join it with later data.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS && link_wait_ready(fd, POLLOUT, deadline, never)) {
            // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        if (connected) {
            fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
}

bool ComfyLink::make_request(const std::string& base, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             LinkRequest& out) {
    out = LinkRequest{};
    if (!split_http_base(base, out.host, out.port)) return false;
    // Only a key to compare links by, so an IPv6 host needs no brackets here.
    out.peer = out.host + ":" + std::to_string(out.port);
    out.bytes = "GET " + target + " HTTP/1.1\r\n";
    // Marks where the request line ends, so the pool can reuse the rest for another target. For
    // "/a" it is 17: 4 for "GET ", 2 for the target, 11 for the version and CRLF.
    out.line_bytes = out.bytes.size();
    // A colon in the host means IPv6: "::1" with port 8188 is written "[::1]:8188".
    out.bytes += "Host: " + (out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host) +
                 ":" + std::to_string(out.port) + "\r\nAccept: */*\r\n";
    for (const auto& [name, value] : headers) out.bytes += name + ": " + value + "\r\n";
    out.bytes += "\r\n";
    return true;
}

// Uses only an idle, kept connection to the same peer and never opens one. After true the link
// stays busy, and the answer is collected by a `get` with exactly these bytes.
bool ComfyLink::send_ahead(const std::string& peer, const std::string& bytes) {
    if (busy_ || fd_ < 0 || peer_ != peer || !keep_) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 0) {
        close_now();  // closed by the peer, or something unasked came
        return false;
    }
    ssize_t n = -1;
    do {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // All or nothing: when the socket buffer was full and no byte left, the connection is still in
    // step and stays open.
    if (n != ssize_t(bytes.size())) {
        // Part of a request would put the connection out of step.
        if (n > 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_now();
        return false;
    }
    ahead_ = bytes;
    busy_ = true;
    return true;
}

ComfyLink::Outcome ComfyLink::get(const LinkRequest& request, Clock::time_point deadline,
                                  const std::atomic<bool>& stop, Head& head) {
    bool sent_ahead = false;
    // If the waiting answer belongs to another request, the connection is closed, since that
    // answer would otherwise be read as this one's.
    if (!ahead_.empty()) {
        // The answer to a request sent ahead is read only for that same request.
        sent_ahead = ahead_ == request.bytes && peer_ == request.peer;
        ahead_.clear();
        if (!sent_ahead) {
            close_now();
            busy_ = false;
        }
    }
    // An earlier answer's body is still being read on this connection.
    if (busy_ && !sent_ahead) return Outcome::NotPlain;

    // A kept connection is used again unless the peer closed it (or sent
    // something unasked); one that fails before any answer is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = false;
        bool sent = true;
        if (sent_ahead && attempt == 0) {
            // Counts as reused, so if the connection dies before any answer, the second attempt
            // sends the request again on a new one.
            reused = true;
        } else {
            if (fd_ >= 0 && peer_ == request.peer) {
                pollfd entry{fd_, POLLIN, 0};
                // An idle connection must have nothing to read; readable here means closed or out
                // of step, and `connect_to` then replaces it.
                reused = ::poll(&entry, 1, 0) == 0;
            }
            if (!reused && !connect_to(request.host, request.port, deadline)) {
                close_now();
                busy_ = false;
                return Outcome::Unreachable;
            }
            peer_ = request.peer;
            busy_ = true;
            const std::string& bytes = request.bytes;
            // The socket may take only part of the bytes; `at` remembers how far it got while the
            // loop waits for room.
            for (size_t at = 0; at < bytes.size() && sent;) {
                const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    at += size_t(n);
                } else if (n < 0 && errno == EINTR) {
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    sent = link_wait_ready(fd_, POLLOUT, deadline, stop);
                } else {
                    sent = false;
                }
            }
        }
        std::string text;
        size_t end = std::string::npos;
        bool failed = !sent;
        std::chrono::microseconds spin = kLinkHeadSpin;
        char chunk[16 * 1024];
        while (!failed && end == std::string::npos) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                text.append(chunk, size_t(n));
                // The search restarts three bytes before the new data, in case the blank line is
                // split between reads. With 100 bytes ending in "\r\n\r" and 20 more starting with
                // "\n", it starts at 97 and finds it there.
                end = text.find("\r\n\r\n", text.size() - size_t(n) >= 3 ? text.size() - size_t(n) - 3 : 0);
                if (end == std::string::npos && text.size() > kLinkMaxHeadBytes) failed = true;
            } else if (n < 0 && errno == EINTR) {
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (ready_without_sleeping(fd_, POLLIN, kLinkHeadSpin, spin)) continue;
                if (!link_wait_ready(fd_, POLLIN, deadline, stop)) {
                    // Closed because the answer could still arrive and would be taken for that of
                    // the next request. A timeout or stop is not tried again.
                    finish(false);
                    return Outcome::Unreachable;
                }
            } else {
                failed = true;
            }
        }
        if (failed) {
            finish(false);
            // Tried again only when not one byte of an answer came. `finish` has closed the
            // socket, so the second attempt connects afresh, is not `reused`, and cannot lead to a
            // third.
            if (reused && text.empty() && !stop.load()) continue;  // the kept connection had gone
            return Outcome::Unreachable;
        }
        // Keeps the CRLF of the last header, which the parser needs to see that line.
        const AnswerHead parsed = parse_answer_head(text.substr(0, end + 2));
        if (!parsed.plain) {
            finish(false);
            return parsed.status == 0 ? Outcome::Unreachable : Outcome::NotPlain;
        }
        // `busy_` stays set from here: the connection belongs to this answer until the caller has
        // read the body and called `finish`.
        keep_ = parsed.keep;
        head.status = parsed.status;
        head.content_type = parsed.content_type;
        head.length = parsed.length;
        // Body bytes that came along with the head. With a length of 500 and 300 bytes here, 200
        // are still to be read from the socket.
        head.early = text.substr(end + 4);
        if (head.early.size() > head.length) {
            // More than the answer: the connection is out of step.
            head.early.resize(head.length);
            keep_ = false;
        }
        return Outcome::Answer;
    }
    return Outcome::Unreachable;
}

bool pass_link_body(ComfyLink& link, size_t length, std::chrono::milliseconds stall,
                    const std::atomic<bool>& stop, const std::function<bool(const char*, size_t)>& sink,
                    Clock::time_point until) {
    // Each read takes what has arrived, up to the buffer: large pieces, one
    // write each, and the first ones go on while the rest still arrives.
    thread_local std::vector<char> buffer(size_t(1024) * 1024);
    size_t passed = 0;
    while (passed < length) {
        // Never asks for more than this body has left, so nothing beyond the answer is taken from
        // the socket.
        const ssize_t n = ::recv(link.socket(), buffer.data(), std::min(buffer.size(), length - passed), 0);
        if (n > 0) {
            // A sink that refuses leaves the rest of the body unread, so the caller then has to
            // finish the link with false.
            if (!sink(buffer.data(), size_t(n))) return false;
            passed += size_t(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The stall limit starts anew at each wait, so a slow but steady body passes; `until`
            // bounds the whole transfer.
            if (!link_wait_ready(link.socket(), POLLIN, std::min(Clock::now() + stall, until), stop))
                return false;
        } else {
            // Also reached when the peer closes before the declared length has arrived.
            return false;
        }
    }
    return true;
}

#endif

// Takes `early` out of the head, then reads the rest. The subtraction below cannot wrap, because
// `get` cuts `early` to the length. On false `body` holds what had arrived, and `finish` is left
// to the caller either way.
bool read_link_body(ComfyLink& link, ComfyLink::Head& head, std::chrono::milliseconds stall,
                    Clock::time_point deadline, const std::atomic<bool>& stop, std::string& body) {
    body = std::move(head.early);
    body.reserve(head.length);
    return pass_link_body(
        link, head.length - body.size(), stall, stop,
        [&body](const char* data, size_t size) {
            body.append(data, size);
            return true;
        },
        deadline);
}

ComfyLinkPool::~ComfyLinkPool() {
    close();
}

// Hands out the link returned last, the one least likely to have been closed by the peer
// meanwhile. With none idle the caller gets a new, unconnected link and does not wait.
std::unique_ptr<ComfyLink> ComfyLinkPool::take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_unique<ComfyLink>();
    std::unique_ptr<ComfyLink> link = std::move(idle_.back());
    idle_.pop_back();
    return link;
}

void ComfyLinkPool::give_back(std::unique_ptr<ComfyLink> link) {
    // A link without a reusable connection is simply destroyed, as is one returned after `close`.
    if (!link || !link->kept()) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (idle_.size() >= max_idle_) idle_.erase(idle_.begin());  // the one unused longest
    idle_.push_back(std::move(link));
}

// Remembers the peer and everything after the request line (Host and the other headers) for
// `send_ahead`. The same form again, the usual case for repeated requests, is recognised without a
// copy.
void ComfyLinkPool::note_form(const LinkRequest& request) {
    std::lock_guard lock(mutex_);
    if (form_peer_ == request.peer && form_tail_.size() + request.line_bytes == request.bytes.size() &&
        request.bytes.compare(request.line_bytes, std::string::npos, form_tail_) == 0)
        return;
    form_peer_ = request.peer;
    form_tail_ = request.bytes.substr(request.line_bytes);
}

std::unique_ptr<ComfyLink> ComfyLinkPool::send_ahead(const std::string& target) {
    std::unique_ptr<ComfyLink> link;
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || form_peer_.empty()) return nullptr;
        // Newest first; the link leaves the list under the lock, so no other thread can take it
        // while the request is sent outside the lock.
        for (size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i]->peer() != form_peer_) continue;
            link = std::move(idle_[i]);
            idle_.erase(idle_.begin() + std::ptrdiff_t(i));
            break;
        }
        if (!link) return nullptr;
        // 15 is "GET " (4) plus " HTTP/1.1" and CRLF (11). The result must match what
        // `make_request` builds byte for byte, or `get` discards the answer.
        bytes.reserve(target.size() + 15 + form_tail_.size());
        bytes.append("GET ").append(target).append(" HTTP/1.1\r\n").append(form_tail_);
    }
    if (link->send_ahead(link->peer(), bytes)) return link;
    give_back(std::move(link));  // kept if only its buffer was full
    return nullptr;
}

void ComfyLinkPool::close() {
    // The idle links are moved here so that their sockets close after the lock is released. Links
    // in use are untouched and are dropped when given back.
    std::vector<std::unique_ptr<ComfyLink>> idle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        idle.swap(idle_);
    }
}

}  // namespace ostrevan
