#include "manager/service/loopback_peer.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ostrevan {

namespace {

struct Endpoint {
    unsigned char address[16];
    int port;
    bool operator==(const Endpoint& other) const {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel
// prints each 32-bit word of the address as a number in its own byte
// order, so the word's bytes in memory are the address's.
bool parse_endpoint(const char* text, size_t length, Endpoint& out) {
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (!colon) return false;
    const size_t digits = size_t(colon - text);
    if (digits != 8 && digits != 32) return false;
    unsigned char words[16] = {};
    for (size_t w = 0; w < digits / 8; ++w) {
        char hex[9] = {};
        std::memcpy(hex, text + w * 8, 8);
        char* end = nullptr;
        const auto value = static_cast<unsigned int>(std::strtoul(hex, &end, 16));
        if (end != hex + 8) return false;
        std::memcpy(words + w * 4, &value, 4);
    }
    if (digits == 8) {
        std::memset(out.address, 0, 10);
        out.address[10] = out.address[11] = 0xff;
        std::memcpy(out.address + 12, words, 4);
    } else {
        std::memcpy(out.address, words, 16);
    }
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 16);
    if (end == colon + 1) return false;
    out.port = int(port);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The socket inode of the connection from `client` to `server` in one of
// the kernel's tables; 0 when it has none.
unsigned long long socket_inode(const char* table, const Endpoint& client, const Endpoint& server) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(table, "re"));
    if (!file) return 0;
    char line[512];
    if (!std::fgets(line, sizeof line, file.get())) return 0;  // the column names
    while (std::fgets(line, sizeof line, file.get())) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        const char* fields[10] = {};
        size_t lengths[10] = {};
        size_t count = 0;
        for (const char* p = line; *p && count < 10;) {
            while (*p == ' ') ++p;
            if (!*p || *p == '\n') break;
            const char* start = p;
            while (*p && *p != ' ' && *p != '\n') ++p;
            fields[count] = start;
            lengths[count] = size_t(p - start);
            ++count;
        }
        if (count < 10) continue;
        Endpoint local{}, remote{};
        if (!parse_endpoint(fields[1], lengths[1], local) || !parse_endpoint(fields[2], lengths[2], remote))
            continue;
        if (!(local == client) || !(remote == server)) continue;
        const unsigned long long inode = std::strtoull(fields[9], nullptr, 10);
        if (inode != 0) return inode;
    }
    return 0;
}

bool all_digits(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The first process (of those whose descriptors this user may read) that
// holds the socket; 0 when none does.
long long holder_of(unsigned long long inode) {
    char wanted[64];
    const int wanted_length = std::snprintf(wanted, sizeof wanted, "socket:[%llu]", inode);
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) return 0;
    while (const dirent* process = readdir(proc.get())) {
        if (!all_digits(process->d_name)) continue;
        const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd/";
        std::unique_ptr<DIR, DirCloser> fds(opendir(fd_dir.c_str()));
        if (!fds) continue;  // another user's, or gone
        std::string link_path;
        while (const dirent* fd = readdir(fds.get())) {
            if (!all_digits(fd->d_name)) continue;
            link_path.assign(fd_dir).append(fd->d_name);
            char target[64];
            const ssize_t got = ::readlink(link_path.c_str(), target, sizeof target);
            if (got == wanted_length && std::memcmp(target, wanted, size_t(got)) == 0)
                return std::atoll(process->d_name);
        }
    }
    return 0;
}

std::string executable_of(long long pid) {
    char link_path[64];
    std::snprintf(link_path, sizeof link_path, "/proc/%lld/exe", pid);
    std::string target(4096, '\0');
    const ssize_t got = ::readlink(link_path, target.data(), target.size());
    if (got <= 0 || size_t(got) >= target.size()) return {};
    target.resize(size_t(got));
    return target;
}

}  // namespace

std::optional<LoopbackPeer> find_loopback_peer(const ConnectionEnds& ends) {
    Endpoint client{}, server{};
    if (!detail::address_bytes(ends.peer_ip, client.address) ||
        !detail::address_bytes(ends.local_ip, server.address))
        return std::nullopt;
    client.port = ends.peer_port;
    server.port = ends.local_port;
    // An IPv4 client is in the first table; one on a dual-stack socket, in
    // the second with a mapped address.
    unsigned long long inode = socket_inode("/proc/net/tcp", client, server);
    if (inode == 0) inode = socket_inode("/proc/net/tcp6", client, server);
    if (inode == 0) return std::nullopt;
    const long long pid = holder_of(inode);
    if (pid == 0) return std::nullopt;
    return LoopbackPeer{pid, executable_of(pid)};
}

}  // namespace ostrevan
