/*
 * Finds the process at the client end of a loopback TCP connection from the system's table of
 * connections and their owners. Both ends become 16-byte addresses; when both are mapped IPv4 the
 * IPv4 table is searched first, and the IPv6 table follows if that gave no owner. The owning pid
 * is then turned into an executable path, which may stay empty without losing the match.
 */
#include "manager/service/loopback_peer.h"

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace ostrevan {

namespace {

// The table of TCP connections with their owning processes, for one
// address family; empty when the system will not give it.
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    // The table may grow between the two calls: ask again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first pass has no buffer and only learns the size, which leaves three tries at
        // filling one.
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                                 family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) return {};
        // The spare 4096 bytes take in connections opened before the next call.
        buffer.assign(size + 4096, 0);
        size = DWORD(buffer.size());
    }
    return {};
}

unsigned short port_of(DWORD table_port) {
    // Only the low 16 bits hold the port, in network order.
    return ntohs(static_cast<u_short>(table_port & 0xffff));
}

// The owner of the row from the client's port to the server's whose
// addresses `matches` accepts; 0 when there is none.
template <class Table, class Matches>
DWORD owner_in(ULONG family, int client_port, int server_port, Matches matches) {
    const std::vector<unsigned char> buffer = tcp_table(family);
    if (buffer.empty()) return 0;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        // Both ends of a loopback connection are in the table. Only the client's row has its port
        // as the local one; the server's row has them swapped, so this order keeps the server's
        // own pid from being returned.
        if (port_of(row.dwLocalPort) == client_port && port_of(row.dwRemotePort) == server_port &&
            matches(row))
            return row.dwOwningPid;
    }
    return 0;
}

std::string executable_of(DWORD pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    std::vector<wchar_t> path(32768);
    // Goes in as the capacity in characters and comes back as the path's length without the
    // terminator.
    DWORD length = DWORD(path.size());
    const bool named = QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0;
    CloseHandle(process);
    if (!named || length == 0) return {};
    // Passing the length explicitly keeps the terminator out of both the byte count and the text.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), int(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string text(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), int(length), text.data(), bytes, nullptr, nullptr);
    return text;
}

bool mapped_v4(const unsigned char (&address)[16]) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address, prefix, 12) == 0;
}

}  // namespace

std::optional<LoopbackPeer> find_loopback_peer(const ConnectionEnds& ends) {
    unsigned char client[16], server[16];
    if (!detail::address_bytes(ends.peer_ip, client) || !detail::address_bytes(ends.local_ip, server))
        return std::nullopt;
    DWORD pid = 0;
    if (mapped_v4(client) && mapped_v4(server)) {
        pid = owner_in<MIB_TCPTABLE_OWNER_PID>(
            AF_INET, ends.peer_port, ends.local_port, [&](const MIB_TCPROW_OWNER_PID& row) {
                // Bytes 12 to 15 of a mapped address are the IPv4 address, in the network order
                // the row uses.
                return std::memcmp(&row.dwLocalAddr, client + 12, 4) == 0 &&
                       std::memcmp(&row.dwRemoteAddr, server + 12, 4) == 0;
            });
    }
    // A client on a dual-stack socket is listed with mapped addresses.
    if (pid == 0) {
        pid = owner_in<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, ends.peer_port, ends.local_port,
                                                [&](const MIB_TCP6ROW_OWNER_PID& row) {
                                                    return std::memcmp(row.ucLocalAddr, client, 16) == 0 &&
                                                           std::memcmp(row.ucRemoteAddr, server, 16) == 0;
                                                });
    }
    // 0 stands for no owner throughout, so a row owned by pid 0 also ends here.
    if (pid == 0) return std::nullopt;
    return LoopbackPeer{static_cast<long long>(pid), executable_of(pid)};
}

}  // namespace ostrevan
