/*
 * Keeps one list of callbacks for the whole process and calls them in the order they were added.
 */
#include "manager/engine/node_definitions.h"

#include <mutex>
#include <vector>

namespace ostrevan {

namespace {

struct Listeners {
    std::mutex mutex;
    std::vector<std::function<void()>> all;
};

Listeners& listeners() {
    // Created at first use, so registering works even during static initialisation.
    static Listeners registered;
    return registered;
}

}  // namespace

void on_node_definitions_changed(std::function<void()> listener) {
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    l.all.push_back(std::move(listener));
}

void announce_node_definitions_changed() {
    std::vector<std::function<void()>> calls;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        // Copied so that the calls run without the lock; a listener may then register another,
        // which is first called at the next announcement.
        calls = l.all;
    }
    for (const std::function<void()>& call : calls) call();
}

}  // namespace ostrevan
