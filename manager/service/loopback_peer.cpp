#include "manager/service/loopback_peer.h"

#include <cctype>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace ostrevan {

std::string program_display_name(const std::string& executable) {
    std::string name = executable;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // An extension is a short run of letters after the last dot; what
    // follows other dots ("python3.12") is part of the name.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot - 1 >= 1 && name.size() - dot - 1 <= 4) {
        bool letters = true;
        for (size_t i = dot + 1; i < name.size(); ++i)
            letters = letters && std::isalpha(static_cast<unsigned char>(name[i]));
        if (letters) name.resize(dot);
    }
    return name;
}

bool detail::address_bytes(const std::string& ip, unsigned char (&bytes)[16]) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        std::memcpy(bytes, &v6, 16);
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) != 1) return false;
    std::memset(bytes, 0, 10);
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, &v4, 4);
    return true;
}

}  // namespace ostrevan
