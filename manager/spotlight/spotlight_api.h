#pragma once

// The Spotlight feed's client, its records and its gates. The client is a
// blocking JSON client of the hosted Spotlight service: call its operations
// from worker threads only. It keeps no state besides its fixed fields, so
// one client may serve several workers at once.

#include "manager/app/http_client.h"
#include "manager/app/json.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace ostrevan {

// Fixed for the run.
inline constexpr bool SPOTLIGHT_TAB_TEMP_DISABLED = false;    // true: no page, no sidebar entry, no client
inline constexpr bool SPOTLIGHT_STATIC_WELCOME_MODE = false;  // true: the page without a client
inline constexpr bool SPOTLIGHT_API_AVAILABLE = true;         // the client is part of this build

inline constexpr const char* DEFAULT_SPOTLIGHT_API_BASE_URL = "https://spotlight.ostrevan.com";

// The three flags, so that the gates can be evaluated for any of their
// combinations; the defaults are the build's.
struct SpotlightFlags {
    bool tab_temp_disabled = SPOTLIGHT_TAB_TEMP_DISABLED;
    bool static_welcome_mode = SPOTLIGHT_STATIC_WELCOME_MODE;
    bool api_available = SPOTLIGHT_API_AVAILABLE;
};

// The truth value of the setting enable_spotlight: JSON false, 0, null and
// empty texts, lists and objects are off, and so is a text that says off
// ("false", "0", "no", "off", any case, blanks trimmed); anything else is on.
bool spotlight_setting_enabled(const Json& value);

// Whether a client is made: the settings' enable_spotlight (when present)
// or `enable_default` decides, unless a flag keeps the feed away or the
// settings are no object.
bool _spotlight_live_feed_enabled(const Json& settings, const SpotlightFlags& flags, bool enable_default);
// Whether the Spotlight page and its sidebar entry exist.
bool _spotlight_feature_enabled(const Json& settings, const SpotlightFlags& flags, bool enable_default);
// The same with the build's flags and ENABLE_SPOTLIGHT of the context.
bool _spotlight_live_feed_enabled(const Json& settings);
bool _spotlight_feature_enabled(const Json& settings);

// Every failure of a client operation.
class SpotlightApiError : public std::runtime_error {
public:
    explicit SpotlightApiError(const QString& message, int status_code = 0,
                               std::optional<Json> payload = std::nullopt);
    QString message() const { return QString::fromStdString(what()); }
    // The HTTP status of an error reply; 401 for an interaction attempted
    // without a token; 0 for every other failure.
    int status_code = 0;
    // The parsed body of an error reply.
    std::optional<Json> payload;
};

// The record conversions (their URL fields keep https addresses only). Text: trimmed; missing, null, false, 0
// and "" give "". Count: a number or a numeric text rounded half to even, else the fallback. Flag: JSON's
// truth value.
QString spotlight_text(const Json* value);
qint64 _coerce_int(const Json* value, qint64 fallback = 0);
bool spotlight_flag(const Json* value);

// The URL when it is an https address with a host, else "": pictures and
// links that the service names load and open over https only.
QString spotlight_https_url(const QString& url);

struct SpotlightFeedQuery {
    QString sort = QStringLiteral("new");
    QString plugin;
    QString asset_type;
    QString cursor;

    // sort (lower case, "new" when blank), then plugin, type and cursor
    // when set.
    Json to_query() const;
};

struct SpotlightFeedItem {
    QString id;
    QString title;
    QString description;
    QString asset_type;
    QString source_plugin;
    QString thumbnail_url;
    QString public_url;
    QString author_handle;
    qint64 heart_count = 0;
    qint64 comment_count = 0;
    bool featured = false;
    QString created_at;
    Json raw = Json::object();

    static SpotlightFeedItem from_json(const Json& item);
};

struct SpotlightComment {
    QString id;
    QString asset_id;
    QString author_handle;
    QString body;
    QString created_at;
    bool can_delete = false;
    Json raw = Json::object();

    static SpotlightComment from_json(const Json& comment);
};

struct SpotlightAssetDetail {
    QString asset_id;
    QString title;
    QString description;
    QString asset_type;
    QString source_plugin;
    QString public_url;
    QString thumbnail_url;
    QString author_handle;
    QString created_at;
    qint64 like_count = 0;
    bool liked_by_me = false;
    qint64 comment_count = 0;
    Json metadata = Json::object();
    std::vector<SpotlightComment> comments;
    Json raw = Json::object();

    static SpotlightAssetDetail from_json(const Json& reply);
};

struct SpotlightEditorialPost {
    QString id;
    QString kind;
    QString title;
    QString subtitle;
    QString body_md;
    QString hero_image_url;
    QString cta_label;
    QString cta_url;
    QString published_at;
    QString expires_at;
    qint64 order_hint = 0;
    Json raw = Json::object();

    static SpotlightEditorialPost from_json(const Json& post);
};

struct SpotlightActionResult {
    bool ok = true;
    QString message;
    qint64 like_count = 0;
    qint64 comment_count = 0;
    Json raw = Json::object();

    static SpotlightActionResult from_json(const Json& reply);
};

struct SpotlightFeedPage {
    std::vector<SpotlightFeedItem> items;
    QString next_cursor;
};

class SpotlightApiClient {
public:
    // The base URL is the first non-empty of: the argument,
    // OV_SPOTLIGHT_API_BASE_URL, the setting spotlight_api_base_url, the
    // built-in address. Reads the settings and sends nothing.
    explicit SpotlightApiClient(const QString& base_url = {}, double timeout_seconds = 15.0);

    QString base_url;  // without a trailing "/"
    double timeout_seconds = 15.0;
    // The most of an answer (the feed's layout, an article) that is read; a
    // longer one fails the request.
    qint64 max_answer_bytes = qint64(32) * 1024 * 1024;
    QString supabase_url;       // the token endpoint's backend, without a trailing "/"
    QString supabase_anon_key;  // trimmed

    // The path under the base (one "/api" when the base already ends in
    // it); query values that are blank are left out, a list gives its key
    // once per element.
    QString _build_url(const QString& path, const Json& query = Json::object()) const;
    HttpHeaders _build_headers(bool with_body) const;
    // One exchange; token mode "none", "optional" or "required".
    Json _request_json(const QString& method, const QString& path, const Json& query, const Json* body,
                       const QString& token_mode) const;

    SpotlightFeedPage get_feed(const SpotlightFeedQuery& query = {}) const;
    SpotlightAssetDetail get_asset_detail(const QString& asset_id) const;
    std::vector<SpotlightEditorialPost> get_editorial_posts() const;
    Json get_layout() const;
    Json get_artist_page(const QString& artist_id) const;
    SpotlightActionResult set_like(const QString& asset_id, bool liked) const;
    SpotlightComment add_comment(const QString& asset_id, const QString& text) const;
    SpotlightActionResult delete_comment(const QString& comment_id) const;
    SpotlightActionResult report_asset(const QString& asset_id, const QString& reason) const;
    SpotlightActionResult report_comment(const QString& comment_id, const QString& reason) const;

private:
    // Whether the sign-in token may go to the base address.
    bool token_allowed() const;
};

}  // namespace ostrevan
