#pragma once

// The manager's HTTP API on 127.0.0.1 for the Figma plug-in: short-lived
// session tokens, the workflow list, and a proxy to ComfyUI that adds the
// user's ComfyUI API key so the plug-in never holds it. One request per
// connection; the shared state is read afresh for every request.

#include "manager/account/desktop_backend.h"
#include "manager/app/json.h"
#include "manager/service/caller_approval.h"
#include "manager/service/connection_limits.h"
#include "manager/service/loopback_peer.h"
#include "manager/service/service_state.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace ostrevan {

// The built-in backend call: call_desktop_backend_function.
DesktopBackendCall default_desktop_backend_call();

struct ManagerApiOptions {
    int port = MANAGER_LOCAL_API_PORT;  // 0: the system picks a free one
    double session_ttl_seconds = FIGMA_SESSION_TTL_SECONDS;
    std::chrono::milliseconds proxy_timeout{30'000};
    std::chrono::milliseconds svg_fetch_timeout{30'000};
    double backend_timeout_seconds = 90.0;
    // Slow clients never hold a worker: a connection's request line and
    // headers must arrive within a deadline, its body at no less than a
    // floor rate; a client that stalls a read longer than read_timeout is
    // dropped. Also the worker count and the header size limit.
    ConnectionLimits connection;

    // Limits that keep one client from exhausting the manager; each is far
    // above what the Figma plug-in sends.
    // Live tokens. At the cap a token never used goes first, the oldest of
    // them; only when every token has been used, the least recently used.
    size_t max_tokens = 4096;
    size_t max_upload_bytes = size_t(256) * 1024 * 1024;
    size_t max_prompt_bytes = size_t(16) * 1024 * 1024;
    size_t max_recraft_bytes = size_t(1) * 1024 * 1024;
    size_t max_svg_bytes = size_t(5) * 1024 * 1024;  // a fetched Recraft image

    // Shares of the workers, so that the light routes (session, workflows,
    // history) always find one free: requests that read a body (uploads,
    // prompts) and answers of at least large_answer_bytes each have at most
    // so many workers at once; one beyond gets 503 at once.
    size_t max_body_readers = 16;
    size_t max_large_answers = 16;
    size_t large_answer_bytes = size_t(1) * 1024 * 1024;
    // The bytes held for proxied answers across all requests. Small answers
    // and history answers are held whole, larger ones pass through as they
    // arrive with a piece held at a time; a request that finds the budget
    // spent waits for it up to the proxy time-out, then gets 503.
    size_t max_held_answer_bytes = size_t(256) * 1024 * 1024;

    // A session asked from origin "null" (the plug-in's sandboxed frame,
    // but also any frame a web page makes) waits for the user's answer,
    // which ask_user obtains; without it such sessions are refused. The
    // question is about the program at the other end of the connection,
    // which find_peer finds (empty: find_loopback_peer).
    CallerApprovalTimings approval;
    ApprovalAsker ask_user;
    std::function<std::optional<LoopbackPeer>(const ConnectionEnds&)> find_peer;

    // Unix seconds, for the times the answers give; empty: the system clock.
    std::function<double()> now;
    // Seconds on a clock that never steps, for the tokens' lifetimes and the
    // approval's periods; empty: the steady clock.
    std::function<double()> steady_now;
    DesktopBackendCall desktop_backend;  // empty: default_desktop_backend_call()
};

// True when a server runs after the call (a running one is kept); false
// when the port cannot be bound, leaving no server.
bool start_manager_api_server(const ManagerApiOptions& options = {});
// Stops the serving loop and closes the socket; requests under way are not
// waited for. Safe when none runs.
void stop_manager_api_server();
// The port the running server listens on; 0 when none runs.
int manager_api_server_port();

// What the running server holds now (zeros when none runs).
struct ManagerApiStats {
    size_t held_answer_bytes = 0;       // reserved for proxied answers now
    size_t peak_held_answer_bytes = 0;  // the most at any time since the start
    size_t started_workers = 0;
    size_t views_sent_ahead = 0;  // views asked of ComfyUI before a worker took them
    size_t waiting_for_user = 0;  // session requests waiting for the user's answer now
};
ManagerApiStats manager_api_stats();

// Content-Length as a body length: absent, empty, zero, negative or not a
// whole number gives 0.
size_t parse_content_length(const std::string& value);

}  // namespace ostrevan
