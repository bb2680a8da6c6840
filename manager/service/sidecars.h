#pragma once

// The Photoshop and After Effects sidecars: small Python servers beside the
// host plug-ins that the manager starts with itself and stops at quit.

namespace ostrevan {

// Start the sidecar unless it runs; true when it runs afterwards.
bool start_ps_sidecar();
bool start_ae_sidecar();
// Stop the sidecar when one was started, then delete its port file; safe
// to call at any time.
void stop_ps_sidecar();
void stop_ae_sidecar();

}  // namespace ostrevan
