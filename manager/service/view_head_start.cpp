/*
 * Decides from the raw head of an HTTP request whether it is a plain GET of one given path, and
 * extracts its query and Authorization value. The request line is checked first, then the headers
 * are walked once, with two small text helpers for names and blanks. The outputs are assigned only
 * after the last check, so a false leaves them as they were.
 */
#include "manager/service/view_head_start.h"

#include <algorithm>
#include <cctype>

namespace ostrevan {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// lambda takes unsigned char since tolower is undefined for negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool view_request_in_head(std::string_view head, std::string_view path, std::string& query,
                          std::string& authorization) {
    const size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    std::string_view line = head.substr(0, line_end);
    if (line.substr(0, 4) != "GET ") return false;
    line.remove_prefix(4);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view version = line.substr(space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    std::string_view target = line.substr(0, space);
    // For the path "/view", the target "/view?a=1" leaves "?a=1" and passes, while "/viewer"
    // leaves "er" and is refused below.
    if (target.substr(0, path.size()) != path) return false;
    target.remove_prefix(path.size());
    if (!target.empty() && target.front() != '?') return false;
    if (!target.empty()) target.remove_prefix(1);
    if (!std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return false;

    std::string_view found;
    int count = 0;
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        // An empty line ends the headers; a last line without CR LF is not read.
        if (end == std::string_view::npos || end == at) break;
        const std::string_view header = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos || !same_name(header.substr(0, colon), "Authorization")) continue;
        found = without_blanks(header.substr(colon + 1));
        ++count;
    }
    // None or a repeated header is refused, so the value is never ambiguous.
    if (count != 1) return false;
    query.assign(target);
    authorization.assign(found);
    return true;
}

}  // namespace ostrevan
