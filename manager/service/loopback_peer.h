#pragma once

// Which local program opened a connection to one of our servers on the
// loopback address. Web pages and the Figma plug-in can send the same
// headers, but not from the same program: the system's socket table says
// which process holds the other end. Linux reads /proc, Windows asks the
// TCP table, macOS the processes' file descriptors.

#include <optional>
#include <string>

namespace ostrevan {

// The two ends of an accepted TCP connection, as text addresses (IPv4 or
// IPv6) and ports.
struct ConnectionEnds {
    std::string peer_ip;  // the client's end
    int peer_port = 0;
    std::string local_ip;  // ours
    int local_port = 0;
};

struct LoopbackPeer {
    long long pid = 0;
    std::string executable;  // absolute path, UTF-8; empty when it cannot be read
};

// The process that holds the client's end of the connection; none when no
// process of this user's can be seen holding it (it closed, it belongs to
// another user, the system hides it). Reads the system's tables: not for
// the GUI thread.
std::optional<LoopbackPeer> find_loopback_peer(const ConnectionEnds& ends);

// How a program is named to the user: its file name without the
// extension ("chrome.exe" is "chrome", "firefox-esr" stays as it is).
std::string program_display_name(const std::string& executable);

namespace detail {
// An address as the 16 bytes of IPv6, an IPv4 one mapped into it; false
// when the text is no address.
bool address_bytes(const std::string& ip, unsigned char (&bytes)[16]);
}  // namespace detail

}  // namespace ostrevan
