#pragma once

// A result or preview asked of the local API is asked of ComfyUI by the
// thread that read the client's request, on a kept connection, before a
// worker takes the request: ComfyUI's answer is then on its way while the
// worker wakes, parses and checks the request. The worker reads that
// answer only when the request it would send itself is the same, byte for
// byte, and only once every check has passed; otherwise the connection is
// closed with the answer unread.

#include "manager/service/comfy_link.h"
#include "manager/service/gated_http_server.h"

#include <memory>
#include <string>
#include <string_view>

namespace ostrevan {

// A request to ComfyUI sent ahead, with the connection its answer comes on.
struct ViewSentAhead final : GatedHttpServer::HeadStart {
    ViewSentAhead(std::unique_ptr<ComfyLink> sent, std::shared_ptr<ComfyLinkPool> from)
        : link(std::move(sent)), pool(std::move(from)) {}
    // Unread, the answer goes with its connection.
    ~ViewSentAhead() override {
        if (link) pool->give_back(std::move(link));
    }
    std::unique_ptr<ComfyLink> link;
    std::shared_ptr<ComfyLinkPool> pool;
};

// For a raw request head (CR LF lines): true when it is a GET of exactly
// `path` whose query holds only visible ASCII, with one Authorization
// header; `query` is what follows the "?" (may be empty), `authorization`
// that header's value without surrounding blanks.
bool view_request_in_head(std::string_view head, std::string_view path, std::string& query,
                          std::string& authorization);

}  // namespace ostrevan
