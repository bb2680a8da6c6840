#include "manager/service/gated_http_server.h"

#include "manager/service/short_spin.h"
#include "manager/service/warm_thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#endif

namespace ostrevan {

namespace {

using Clock = std::chrono::steady_clock;

// What an answer passed on may spend spinning for its next bytes, at once and in all.
constexpr std::chrono::microseconds kBodySpinAtOnce{50};
constexpr std::chrono::microseconds kBodySpin{500};

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int poll_sockets(PollEntry* entries, size_t count, int timeout_ms) {
    return WSAPoll(entries, ULONG(count), timeout_ms);
}
bool interrupted() {
    return false;
}
bool would_block() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
void set_nonblocking(socket_t sock) {
    u_long on = 1;
    ioctlsocket(sock, FIONBIO, &on);
}
void close_now(socket_t sock) {
    shutdown(sock, SD_BOTH);
    closesocket(sock);
}
constexpr int kSendFlags = 0;
#else
using PollEntry = pollfd;
int poll_sockets(PollEntry* entries, size_t count, int timeout_ms) {
    return ::poll(entries, nfds_t(count), timeout_ms);
}
bool interrupted() {
    return errno == EINTR;
}
bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
void set_nonblocking(socket_t sock) {
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
}
void close_now(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// True when the socket is ready for `events` before the deadline.
bool wait_for(socket_t sock, short events, Clock::time_point deadline) {
    for (;;) {
        PollEntry entry{};
        entry.fd = sock;
        entry.events = events;
        const int ready = poll_sockets(&entry, 1, poll_millis_until(deadline));
        if (ready > 0) return true;
        if (ready == 0 || !interrupted()) return false;
    }
}

std::string address_text(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return text;
}

// Just past the blank line that ends the headers, or npos. A bare LF ends
// a line as well as CR LF does (as HTTP/1.1 lets a server accept).
size_t head_end_in(const std::string& bytes, size_t from) {
    for (size_t i = bytes.find('\n', from); i != std::string::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

// The head with every bare LF before `end` made CR LF, for the library's
// parser, which takes CR LF only; `end` moves with it. The body is untouched.
void crlf_head(std::string& bytes, size_t& end) {
    bool bare = false;
    for (size_t i = 0; i < end && !bare; ++i) bare = bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
    if (!bare) return;
    std::string out;
    out.reserve(bytes.size() + 64);
    for (size_t i = 0; i < end; ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
        out += bytes[i];
    }
    const size_t new_end = out.size();
    out.append(bytes, end, std::string::npos);
    bytes.swap(out);
    end = new_end;
}

// See GatedHttpServer::current_head_folded_or_spaced. `head` ends with its
// blank line; lines end in CR LF.
bool folded_or_spaced(std::string_view head) {
    size_t start = head.find("\r\n");  // the request line is not a field line
    while (start != std::string_view::npos) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) return false;  // the blank line
        const std::string_view line = head.substr(start, end - start);
        if (line.front() == ' ' || line.front() == '\t') return true;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 &&
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return true;
        start = end;
    }
    return false;
}

// One connection as a worker reads it: first what the waiting room already
// read, then the socket, each wait bounded by the headers' deadline and
// then by the body's floor rate.
class GateStream final : public httplib::Stream {
public:
    // `head_end`: where the body begins in `head`, npos when the head is not whole.
    GateStream(socket_t sock, std::string head, size_t head_end, const ConnectionLimits& limits,
               Clock::time_point admitted)
        : sock_(sock), buffer_(std::move(head)), limits_(limits), admitted_(admitted), head_end_(head_end) {
        if (head_end_ != std::string::npos) {
            head_refused_ = folded_or_spaced(std::string_view(buffer_).substr(0, head_end_));
            headers_done_ = true;
            body_start_ = Clock::now();
            body_bytes_ = buffer_.size() - head_end_;
        } else {
            note_received(0, buffer_.size());
        }
    }

    bool is_readable() const override {
        return offset_ < buffer_.size() || wait_for(sock_, POLLIN, read_deadline());
    }
    // A write waits for room itself (within the answer's allowance) and
    // fails when the client is gone.
    bool is_writable() const override { return !write_failed_; }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ >= buffer_.size()) {
            const ssize_t got = fill();
            if (got <= 0) return got;
        }
        const size_t n = std::min(size, buffer_.size() - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        consumed_ += n;
        return ssize_t(n);
    }

    // Tries first and waits only when the client's side is full: a wait
    // before every piece would cost a system call each.
    ssize_t write(const char* ptr, size_t size) override {
        if (passed_ > 0) {
            // Bytes already passed on by pass_on() are taken as written.
            const size_t n = std::min(size, passed_);
            passed_ -= n;
            return ssize_t(n);
        }
        for (;;) {
            const auto sent = ::send(sock_, ptr, int(std::min<size_t>(size, INT_MAX)), kSendFlags);
            if (sent >= 0) {
                sent_ += size_t(sent);
                return ssize_t(sent);
            }
            if (interrupted()) continue;
            if (!would_block() || !wait_writable()) {
                write_failed_ = true;
                return -1;
            }
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = address_text(address, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = address_text(address, port);
    }
    socket_t socket() const override { return sock_; }

    // True when the request may have bytes the worker never read: a body
    // longer than what was taken, one of unknown length, or a head that
    // was never whole.
    bool left_unread(size_t announced_body, bool length_unknown) const {
        if (head_end_ == std::string::npos || length_unknown) return !at_end_;
        return consumed_ < head_end_ || consumed_ - head_end_ < announced_body;
    }

    // See GatedHttpServer::pass_on_from.
    long long pass_on(int from, size_t size, std::chrono::milliseconds stall, const std::atomic<bool>& stop) {
#ifdef __linux__
        // One pipe per worker thread: the kernel moves the pages from one
        // socket to the other through it.
        struct Pipe {
            int fd[2] = {-1, -1};
            size_t room = 0;
            Pipe() { open(); }
            void open() {
                if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) {
                    fd[0] = fd[1] = -1;
                    return;
                }
                ::fcntl(fd[1], F_SETPIPE_SZ, int(GatedHttpServer::kPassPiece));
                const int got = ::fcntl(fd[1], F_GETPIPE_SZ);
                room = got > 0 ? size_t(got) : 0;
            }
            ~Pipe() { drop(); }
            Pipe(const Pipe&) = delete;
            Pipe& operator=(const Pipe&) = delete;
            void drop() {
                for (int& f : fd) {
                    if (f >= 0) ::close(f);
                    f = -1;
                }
                room = 0;
            }
        };
        thread_local Pipe pipe;
        if (pipe.fd[0] < 0 || pipe.room == 0 || passed_ > 0 || write_failed_)
            return GatedHttpServer::kCannotPass;
        if (!send_room_set_) {
            // A fresh connection starts with a small send buffer that grows
            // as the transfer goes; an answer passed on whole would wait for
            // it again and again.
            send_room_set_ = true;
            const int room = int(GatedHttpServer::kPassPiece) * 2;
            ::setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        }
        const size_t want = std::min({size, pipe.room, GatedHttpServer::kPassPiece});
        ssize_t in = 0;
        for (;;) {
            in = ::splice(from, nullptr, pipe.fd[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (in > 0) break;
            if (in == 0) return 0;
            if (errno == EINTR) continue;
            // Sockets of a kind the kernel cannot splice: copy instead.
            if (errno == EINVAL || errno == ENOSYS) return GatedHttpServer::kCannotPass;
            if (errno != EAGAIN) return -1;
            // The body is on its way: its next bytes are a moment away.
            if (ready_without_sleeping(from, POLLIN, kBodySpinAtOnce, spin_left_)) continue;
            // In slices, so that a stopping server is noticed.
            const Clock::time_point until = Clock::now() + stall;
            bool ready = false;
            while (!ready && !stop.load() && Clock::now() < until) {
                ready =
                    wait_for(from, POLLIN, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
            }
            if (!ready) return -1;
        }
        size_t left = size_t(in);
        while (left > 0) {
            const ssize_t out =
                ::splice(pipe.fd[0], nullptr, sock_, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (out > 0) {
                left -= size_t(out);
                sent_ += size_t(out);
                continue;
            }
            if (out < 0 && errno == EINTR) continue;
            if (out < 0 && errno == EAGAIN && wait_writable()) continue;
            // Bytes left in the pipe belong to this answer only.
            pipe.drop();
            pipe.open();
            write_failed_ = true;
            return -1;
        }
        passed_ += size_t(in);
        return in;
#else
        (void)from;
        (void)size;
        (void)stall;
        (void)stop;
        return GatedHttpServer::kCannotPass;
#endif
    }

    std::shared_ptr<GatedHttpServer::HeadStart> started;
    bool head_refused() const {
        return head_refused_;
    }

    // The stream that this thread's worker answers on now, if any.
    static GateStream*& current() {
        thread_local GateStream* stream = nullptr;
        return stream;
    }

private:
    Clock::time_point read_deadline() const {
        const Clock::time_point cap = Clock::now() + limits_.read_timeout;
        if (!headers_done_) return std::min(cap, admitted_ + limits_.header_deadline);
        const size_t floor = std::max<size_t>(1, limits_.body_floor_bytes_per_second);
        const auto earned = std::chrono::milliseconds(
            static_cast<long long>(body_bytes_ / floor * 1000 + body_bytes_ % floor * 1000 / floor));
        return std::min(cap, body_start_ + limits_.body_grace + earned);
    }

    // Waits until the client takes more, within the answer's allowance: the
    // grace and what was sent so far at the floor rate, less the time
    // already spent waiting for it. Time the worker spends elsewhere (on
    // ComfyUI) does not count.
    bool wait_writable() const {
        const size_t floor = std::max<size_t>(1, limits_.send_floor_bytes_per_second);
        const auto earned = std::chrono::milliseconds(
            static_cast<long long>(sent_ / floor * 1000 + sent_ % floor * 1000 / floor));
        const Clock::duration left = limits_.send_grace + earned - blocked_;
        if (left <= Clock::duration::zero()) return false;
        const Clock::time_point before = Clock::now();
        const bool ready =
            wait_for(sock_, POLLOUT, before + std::min<Clock::duration>(left, limits_.write_timeout));
        blocked_ += Clock::now() - before;
        return ready;
    }

    // More bytes from the socket: their count, 0 at the end, -1 when the
    // client was too slow or the connection failed.
    ssize_t fill() {
        constexpr size_t kChunk = 16 * 1024;
        const Clock::time_point deadline = read_deadline();
        for (;;) {
            if (!wait_for(sock_, POLLIN, deadline)) return -1;
            buffer_.resize(kChunk);
            offset_ = 0;
            const auto got = ::recv(sock_, buffer_.data(), int(kChunk), 0);
            if (got > 0) {
                buffer_.resize(size_t(got));
                note_received(0, size_t(got));
                return ssize_t(got);
            }
            buffer_.clear();
            if (got == 0) {
                at_end_ = true;
                return 0;
            }
            if (!interrupted() && !would_block()) return -1;
        }
    }

    void note_received(size_t from, size_t count) {
        if (headers_done_) {
            body_bytes_ += count;
            return;
        }
        for (size_t i = from; i < from + count; ++i) {
            tail_ = (tail_ << 8) | static_cast<unsigned char>(buffer_[i]);
            if (tail_ == 0x0d0a0d0a || (tail_ & 0xffff) == 0x0a0a) {
                headers_done_ = true;
                body_start_ = Clock::now();
                body_bytes_ = from + count - i - 1;
                return;
            }
        }
    }

    socket_t sock_;
    std::string buffer_;
    size_t offset_ = 0;
    const ConnectionLimits& limits_;
    Clock::time_point admitted_;
    size_t head_end_;
    size_t consumed_ = 0;  // bytes handed to the parser, head included
    bool at_end_ = false;
    bool headers_done_ = false;
    uint32_t tail_ = 0;
    Clock::time_point body_start_;
    size_t body_bytes_ = 0;
    size_t sent_ = 0;
    size_t passed_ = 0;  // passed on by pass_on(), not yet taken as written
    bool send_room_set_ = false;
    std::chrono::microseconds spin_left_ = kBodySpin;
    bool write_failed_ = false;
    bool head_refused_ = false;
    mutable Clock::duration blocked_{};
};

}  // namespace

// The connections still sending their headers, watched by one thread; a
// connection whose headers are whole goes to the worker pool. The same
// thread discards what still arrives on connections answered before their
// body was read, until they close or their time is up.
struct GatedHttpServer::Room {
    struct Waiting {
        socket_t sock;
        Clock::time_point admitted;
        Clock::time_point last_byte;
        std::string head;
        size_t scanned = 0;
        size_t head_end = std::string::npos;
    };
    struct Lingering {
        socket_t sock;
        Clock::time_point until;
    };

    static constexpr std::chrono::microseconds kWaitAtAdmit{1000};
    static constexpr size_t kWaitAtAdmitBelow = 4;

    ConnectionLimits limits;
    GatedHttpServer* server;
    std::unique_ptr<WarmThreadPool> pool;
    std::thread thread;

    std::mutex mutex;
    std::deque<Waiting> incoming;              // admitted, not yet watched
    std::deque<Lingering> incoming_lingering;  // answered, not yet watched
    bool stopping = false;
    bool started = false;
    std::atomic<size_t> count{0};
#ifndef _WIN32
    int wake[2] = {-1, -1};
#endif

    Room(const ConnectionLimits& l, GatedHttpServer* s) : limits(l), server(s) {}
    ~Room() {
        stop();
    }

    void start() {
        std::lock_guard lock(mutex);
        if (started) return;
        started = true;
        stopping = false;
        pool = std::make_unique<WarmThreadPool>(std::max<size_t>(1, limits.threads),
                                                std::max<size_t>(1, limits.warm_threads));
#ifndef _WIN32
        if (::pipe(wake) == 0) {
            set_nonblocking(wake[0]);
            set_nonblocking(wake[1]);
        }
#endif
        thread = std::thread([this] { loop(); });
    }

    void poke() {
#ifndef _WIN32
        if (wake[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(wake[1], &byte, 1);
        }
#endif
    }

    void admit(socket_t sock) {
        set_nonblocking(sock);
        int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
        const Clock::time_point now = Clock::now();
        Waiting w{sock, now, now, {}, 0};
        {
            std::lock_guard lock(mutex);
            if (!started || stopping) {
                close_now(sock);
                return;
            }
        }
        // A request that came with its connection goes to a worker at once,
        // without a round through the waiting room. A client writes its
        // request just after connecting, often a moment after this thread
        // woke for the connection: while the room is all but empty, that
        // moment is waited for here, which saves the room's hand-off. When
        // the room fills (clients that send nothing), nobody waits here.
        Outcome first = read_some(w, limits);
        if (first == Outcome::Keep && w.head.empty() && count.load() < kWaitAtAdmitBelow &&
            wait_for(sock, POLLIN, Clock::now() + kWaitAtAdmit)) {
            first = read_some(w, limits);
        }
        switch (first) {
            case Outcome::Ready:
                dispatch(std::move(w));
                return;
            case Outcome::Drop:
                close_now(sock);
                return;
            case Outcome::Keep:
                break;
        }
        {
            std::lock_guard lock(mutex);
            if (!started || stopping) {
                close_now(sock);
                return;
            }
            incoming.push_back(std::move(w));
            ++count;
        }
        poke();
    }

    // Takes an answered connection whose client may still be sending.
    void linger(socket_t sock) {
#ifdef _WIN32
        shutdown(sock, SD_SEND);
#else
        ::shutdown(sock, SHUT_WR);
#endif
        {
            std::lock_guard lock(mutex);
            if (!started || stopping) {
                close_now(sock);
                return;
            }
            incoming_lingering.push_back({sock, Clock::now() + limits.refused_linger});
        }
        poke();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (!started) return;
            stopping = true;
        }
        poke();
        if (thread.joinable()) thread.join();
        for (Waiting& w : incoming) close_now(w.sock);
        incoming.clear();
        count = 0;
        if (pool) pool->shutdown();
        std::lock_guard lock(mutex);
        for (Lingering& l : incoming_lingering) close_now(l.sock);
        incoming_lingering.clear();
#ifndef _WIN32
        for (int& fd : wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
#endif
        started = false;
    }

    // The first byte soon, no pause longer than a read time-out, and the
    // whole head within the deadline.
    Clock::time_point deadline_of(const Waiting& w) const {
        const Clock::time_point whole = w.admitted + limits.header_deadline;
        if (w.head.empty()) return std::min(whole, w.admitted + limits.first_byte_timeout);
        return std::min(whole, w.last_byte + limits.read_timeout);
    }

    enum class Outcome { Keep, Drop, Ready };

    static Outcome read_some(Waiting& w, const ConnectionLimits& limits) {
        const size_t cap = limits.max_header_bytes + 1;
        char chunk[4096];
        bool ended = false;
        while (w.head.size() < cap) {
            const auto got = ::recv(w.sock, chunk, int(std::min(sizeof chunk, cap - w.head.size())), 0);
            if (got > 0) {
                w.head.append(chunk, size_t(got));
                w.last_byte = Clock::now();
                continue;
            }
            if (got < 0 && interrupted()) continue;
            if (got < 0 && would_block()) break;
            ended = true;  // closed (or half-closed) or failed
            break;
        }
        w.head_end = head_end_in(w.head, w.scanned >= 2 ? w.scanned - 2 : 0);
        if (w.head_end != std::string::npos) {
            crlf_head(w.head, w.head_end);
            return Outcome::Ready;  // a client that half-closed after its request still gets its answer
        }
        if (ended) return Outcome::Drop;  // gone before its headers were whole
        if (w.head.size() >= cap) return Outcome::Ready;
        w.scanned = w.head.size();
        return Outcome::Keep;
    }

    void dispatch(Waiting&& w) {
        GatedHttpServer* const owner = server;
        const socket_t sock = w.sock;
        const Clock::time_point admitted = w.admitted;
        const size_t head_end = w.head_end;
        // Begun before the hand-off, so that it goes on while a worker wakes.
        std::shared_ptr<HeadStart> begun;
        if (owner->head_start_ && head_end != std::string::npos)
            begun = owner->head_start_(std::string_view(w.head).substr(0, head_end));
        pool->enqueue(
            [owner, sock, admitted, head_end, head = std::move(w.head), begun = std::move(begun)]() mutable {
                owner->serve(sock, std::move(head), head_end, admitted, std::move(begun));
            });
    }

    // Reads and drops what a lingering client still sends; false when the
    // connection is done with.
    static bool discard(socket_t sock) {
        char chunk[16 * 1024];
        for (;;) {
            const auto got = ::recv(sock, chunk, int(sizeof chunk), 0);
            if (got > 0) continue;
            if (got < 0 && interrupted()) continue;
            return got < 0 && would_block();
        }
    }

    // Takes over what the accepting thread handed in; false once stopping.
    bool take_incoming(std::vector<Waiting>& waiting, std::vector<Lingering>& lingering) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        for (Waiting& w : incoming) waiting.push_back(std::move(w));
        incoming.clear();
        for (Lingering& l : incoming_lingering) lingering.push_back(l);
        incoming_lingering.clear();
        return true;
    }

    // Too many at once: the oldest make room.
    template <typename Entry>
    void make_room(std::vector<Entry>& entries) const {
        if (entries.size() <= limits.max_waiting) return;
        const size_t excess = entries.size() - limits.max_waiting;
        for (size_t i = 0; i < excess; ++i) close_now(entries[i].sock);
        entries.erase(entries.begin(), entries.begin() + std::ptrdiff_t(excess));
    }

    // Closes what has waited past its deadline; returns when the next
    // deadline falls, at most a second from now.
    Clock::time_point close_expired(std::vector<Waiting>& waiting, std::vector<Lingering>& lingering) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        std::vector<Waiting> kept;
        kept.reserve(waiting.size());
        for (Waiting& w : waiting) {
            const Clock::time_point deadline = deadline_of(w);
            if (deadline <= now) {
                close_now(w.sock);
                continue;
            }
            next = std::min(next, deadline);
            kept.push_back(std::move(w));
        }
        waiting.swap(kept);
        count = waiting.size();
        std::erase_if(lingering, [&](const Lingering& l) {
            if (l.until > now) {
                next = std::min(next, l.until);
                return false;
            }
            close_now(l.sock);
            return true;
        });
#ifdef _WIN32
        next = std::min(next, now + std::chrono::milliseconds(20));  // no wake-up channel here
#endif
        return next;
    }

    // The sockets to poll: the wake-up channel (where there is one), then
    // the waiting ones, then the lingering ones. Returns where the waiting
    // ones begin.
    size_t fill_poll_entries(std::vector<PollEntry>& entries, const std::vector<Waiting>& waiting,
                             const std::vector<Lingering>& lingering) const {
        entries.clear();
        size_t first = 0;
#ifndef _WIN32
        entries.push_back(PollEntry{wake[0], POLLIN, 0});
        first = 1;
#endif
        for (const Waiting& w : waiting) {
            PollEntry entry{};
            entry.fd = w.sock;
            entry.events = POLLIN;
            entries.push_back(entry);
        }
        for (const Lingering& l : lingering) {
            PollEntry entry{};
            entry.fd = l.sock;
            entry.events = POLLIN;
            entries.push_back(entry);
        }
        return first;
    }

    // Reads what the poll found ready: a head complete goes to a worker.
    void serve_ready(const std::vector<PollEntry>& entries, size_t first, std::vector<Waiting>& waiting,
                     std::vector<Lingering>& lingering) {
#ifndef _WIN32
        if (entries[0].revents != 0) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
#endif
        std::vector<Waiting> kept;
        kept.reserve(waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (entries[first + i].revents == 0) {
                kept.push_back(std::move(w));
                continue;
            }
            switch (read_some(w, limits)) {
                case Outcome::Keep:
                    kept.push_back(std::move(w));
                    break;
                case Outcome::Drop:
                    close_now(w.sock);
                    break;
                case Outcome::Ready:
                    dispatch(std::move(w));
                    break;
            }
        }
        const size_t linger_first = first + waiting.size();
        std::vector<Lingering> still;
        still.reserve(lingering.size());
        for (size_t i = 0; i < lingering.size(); ++i) {
            if (entries[linger_first + i].revents == 0 || discard(lingering[i].sock)) {
                still.push_back(lingering[i]);
            } else {
                close_now(lingering[i].sock);
            }
        }
        lingering.swap(still);
        waiting.swap(kept);
        count = waiting.size();
    }

    void loop() {
        std::vector<Waiting> waiting;
        std::vector<Lingering> lingering;
        std::vector<PollEntry> entries;
        while (take_incoming(waiting, lingering)) {
            make_room(waiting);
            make_room(lingering);
            const Clock::time_point next = close_expired(waiting, lingering);
            const size_t first = fill_poll_entries(entries, waiting, lingering);
            const int ready = poll_sockets(entries.data(), entries.size(), poll_millis_until(next));
            if (ready > 0) serve_ready(entries, first, waiting, lingering);
        }
        for (Waiting& w : waiting) close_now(w.sock);
        for (Lingering& l : lingering) close_now(l.sock);
    }
};

namespace {

// The queue the library is given: admitting a connection to the waiting
// room takes no time, so it runs on the accepting thread itself.
class RoomQueue final : public httplib::TaskQueue {
public:
    explicit RoomQueue(std::shared_ptr<GatedHttpServer::Room> room) : room_(std::move(room)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { room_->stop(); }

private:
    std::shared_ptr<GatedHttpServer::Room> room_;
};

}  // namespace

GatedHttpServer::GatedHttpServer(const ConnectionLimits& limits)
    : limits_(limits), room_(std::make_shared<Room>(limits, this)) {
    new_task_queue = [room = room_] {
        room->start();
        return new RoomQueue(room);
    };
}

GatedHttpServer::~GatedHttpServer() {
    room_->stop();
}

size_t GatedHttpServer::waiting_connections() const {
    return room_->count.load();
}

size_t GatedHttpServer::started_workers() const {
    std::lock_guard lock(room_->mutex);
    return room_->pool ? room_->pool->started_threads() : 0;
}

long long GatedHttpServer::pass_on_from(int from, size_t size, std::chrono::milliseconds stall,
                                        const std::atomic<bool>& stop) {
    GateStream* const stream = GateStream::current();
    return stream ? stream->pass_on(from, size, stall, stop) : kCannotPass;
}

std::shared_ptr<GatedHttpServer::HeadStart> GatedHttpServer::take_head_start() {
    GateStream* const stream = GateStream::current();
    return stream ? std::move(stream->started) : nullptr;
}

bool GatedHttpServer::current_ends(ConnectionEnds& ends) {
    GateStream* const stream = GateStream::current();
    if (!stream) return false;
    stream->get_remote_ip_and_port(ends.peer_ip, ends.peer_port);
    stream->get_local_ip_and_port(ends.local_ip, ends.local_port);
    return !ends.peer_ip.empty() && !ends.local_ip.empty();
}

bool GatedHttpServer::current_head_folded_or_spaced() {
    GateStream* const stream = GateStream::current();
    return stream && stream->head_refused();
}

bool GatedHttpServer::client_hung_up() {
    GateStream* const stream = GateStream::current();
    if (!stream) return false;
    PollEntry entry{};
    entry.fd = stream->socket();
    entry.events = POLLIN;
    const int ready = poll_sockets(&entry, 1, 0);
    if (ready == 0) return false;
    if (ready < 0) return !interrupted();
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    // Readable: bytes the client sent after its request, or its end.
    char byte = 0;
    const auto got = ::recv(stream->socket(), &byte, 1, MSG_PEEK);
    return got == 0 || (got < 0 && !interrupted() && !would_block());
}

bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    room_->admit(sock);
    return true;
}

void GatedHttpServer::serve(socket_t sock, std::string head, size_t head_end,
                            std::chrono::steady_clock::time_point admitted,
                            std::shared_ptr<HeadStart> started) {
    GateStream stream(sock, std::move(head), head_end, limits_, admitted);
    stream.started = std::move(started);
    struct Current {
        explicit Current(GateStream* s) { GateStream::current() = s; }
        ~Current() { GateStream::current() = nullptr; }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
    } current(&stream);
    bool closed = false;
    size_t announced = 0;
    bool length_unknown = false;
    process_request(stream, true, closed, [&](httplib::Request& req) {
        const std::string length = req.get_header_value("Content-Length");
        announced = size_t(std::strtoull(length.c_str(), nullptr, 10));
        length_unknown = req.has_header("Transfer-Encoding");
    });
    // Answered before its body was read (refused, or too large): the rest
    // is never read by a worker, but the client must see the answer first.
    if (stream.left_unread(announced, length_unknown)) {
        room_->linger(sock);
        return;
    }
    close_now(sock);
}

}  // namespace ostrevan
