/*
 * Finds the process at the client end of a loopback TCP connection by walking all pids and the
 * sockets each one has open. Both ends are first turned into 16-byte addresses, so IPv4 and IPv6
 * compare alike. The walk stops at the first socket whose local end is the client and whose remote
 * end is the server; without one the result is empty.
 */
#include "manager/service/loopback_peer.h"

// Not compiled on Linux or Windows: kept to the few calls of libproc that
// lsof uses to list a process's sockets.

#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cstring>
#include <vector>

namespace ostrevan {

namespace {

void socket_address(const in_sockinfo& info, bool local, unsigned char (&out)[16]) {
    const auto& address = local ? info.insi_laddr : info.insi_faddr;
    if (info.insi_vflag & INI_IPV4) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &address.ina_46.i46a_addr4, 4);
    } else {
        std::memcpy(out, &address.ina_6, 16);
    }
}

bool holds(pid_t pid, const unsigned char (&client)[16], int client_port, const unsigned char (&server)[16],
           int server_port) {
    const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return false;
    // The first call only gives a size; 16 spare entries leave room for descriptors opened before
    // the second.
    std::vector<proc_fdinfo> fds(size_t(bytes) / sizeof(proc_fdinfo) + 16);
    const int got = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
    if (got <= 0) return false;
    fds.resize(size_t(got) / sizeof(proc_fdinfo));
    for (const proc_fdinfo& fd : fds) {
        if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo info{};
        // A descriptor may close after it was listed: a short result skips it, not the whole
        // process.
        if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != int(sizeof info))
            continue;
        if (info.psi.soi_kind != SOCKINFO_TCP) continue;
        const in_sockinfo& in = info.psi.soi_proto.pri_tcp.tcpsi_ini;
        // Ports are kept in network order: 8288 is stored as bytes 20 60, which ntohs turns back.
        if (ntohs(static_cast<uint16_t>(in.insi_lport)) != client_port ||
            ntohs(static_cast<uint16_t>(in.insi_fport)) != server_port)
            continue;
        unsigned char local[16], remote[16];
        socket_address(in, true, local);
        socket_address(in, false, remote);
        if (std::memcmp(local, client, 16) == 0 && std::memcmp(remote, server, 16) == 0) return true;
    }
    return false;
}

}  // namespace

std::optional<LoopbackPeer> find_loopback_peer(const ConnectionEnds& ends) {
    unsigned char client[16], server[16];
    if (!detail::address_bytes(ends.peer_ip, client) || !detail::address_bytes(ends.local_ip, server))
        return std::nullopt;
    const int count = proc_listallpids(nullptr, 0);
    if (count <= 0) return std::nullopt;
    std::vector<pid_t> pids(size_t(count) + 64);
    const int listed = proc_listallpids(pids.data(), int(pids.size() * sizeof(pid_t)));
    if (listed <= 0) return std::nullopt;
    pids.resize(size_t(listed));
    for (const pid_t pid : pids) {
        if (pid <= 0 || !holds(pid, client, ends.peer_port, server, ends.local_port)) continue;
        char path[PROC_PIDPATHINFO_MAXSIZE] = {};
        const int length = proc_pidpath(pid, path, sizeof path);
        // A process whose path cannot be read still counts as found, with an empty executable.
        return LoopbackPeer{pid, length > 0 ? std::string(path, size_t(length)) : std::string()};
    }
    return std::nullopt;
}

}  // namespace ostrevan
