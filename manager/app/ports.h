#pragma once

// The loopback ports the manager's own servers listen on: the local API the
// host plug-ins call and the two sidecars. ComfyUI must never be given one.

namespace ostrevan {

inline constexpr int MANAGER_LOCAL_API_PORT = 49848;
inline constexpr int PS_SIDECAR_PORT = 49849;
inline constexpr int AE_SIDECAR_PORT = 49850;

}  // namespace ostrevan
