/*
 * Talks to the Spotlight web service and turns its JSON answers into records. A request method of
 * SpotlightApiClient checks its arguments and hands over to _request_json, which builds the
 * address, headers and token, sends the request and decodes the body. The from_json functions then
 * read the fields leniently, so that a missing or odd one yields a default instead of an error.
 * Blank arguments, transport failures and statuses outside 200 to 299 surface as
 * SpotlightApiError. The constructor settles the addresses and the key, and the request methods
 * are const. The gate functions decide from settings and flags whether the page and its live feed
 * are on; the client itself does not consult them.
 */
#include "manager/spotlight/spotlight_api.h"

#include "manager/account/account_session.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/app/url_rules.h"

#include <QUrl>

#include <cmath>
#include <limits>

namespace ostrevan {

namespace {

const QString kUserAgent = QStringLiteral("OstrevanManager/Spotlight");

// Null, false, zero and empty strings, arrays and objects are false, the rest is true. A string
// counts by its length alone, so "0" and "false" are true. The field readers below build on this
// rule.
bool json_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<qint64>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<quint64>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// A key's value, or the next key's when the first is missing or falsy.
const Json* first_truthy(const Json& object, std::initializer_list<std::string_view> keys) {
    // For {"heart_count": 0, "like_count": 7} the zero is passed over and the 7 is found.
    const Json* found = nullptr;
    for (std::string_view key : keys) {
        found = json_find(object, key);
        if (found && json_truth(*found)) return found;
    }
    // With no truthy value this is the lookup of the last key, either null or a falsy value, so
    // callers must handle both.
    return found;
}

// Falsy values come out as empty text here, because spotlight_text drops them; a field holding 0
// or false reads the same as a missing one.
QString text_of(const Json& object, std::string_view key) {
    return spotlight_text(json_find(object, key));
}
QString text_of(const Json& object, std::initializer_list<std::string_view> keys) {
    return spotlight_text(first_truthy(object, keys));
}

QString trim_trailing_slashes(QString url) {
    url = url.trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// Form encoding: everything but letters, digits and "-._~" escaped, a blank as "+".
QString form_encode(const QString& text) {
    // A plus sign in the text has become %2B by now, so the pluses put in here can only mean
    // blanks: "a b+c" gives "a+b%2Bc".
    return QString::fromLatin1(QUrl::toPercentEncoding(text).replace("%20", "+"));
}

QString path_segment(const QString& id) {
    return QString::fromLatin1(QUrl::toPercentEncoding(id, "/"));
}

// Gives the trimmed id, or throws when nothing is left. Callers run it first, so a blank id fails
// without a request being sent.
QString required_id(const QString& id, const char* message) {
    const QString trimmed = id.trimmed();
    if (trimmed.isEmpty()) throw SpotlightApiError(QString::fromLatin1(message));
    return trimmed;
}

// Gives a JSON value for whatever the server sent, so the callers need no separate path for plain
// text. An empty or blank body becomes {}. Text that does not parse is kept under "raw": "done"
// with status 200 becomes {"ok": true, "raw": "done"}, while the same text with status 502 gets no
// "ok".
Json decode_body(const QByteArray& bytes, bool success) {
    const QString text = QString::fromUtf8(bytes);  // invalid bytes become U+FFFD
    if (text.trimmed().isEmpty()) return Json::object();
    if (std::optional<Json> parsed = parse_json(u8(text))) return *parsed;
    Json wrapped = Json::object();
    if (success) wrapped["ok"] = true;
    wrapped["raw"] = u8(text);
    return wrapped;
}

// Takes the first of the three keys that holds a truthy value with non-blank text. A body wrapped
// by decode_body has only "raw" on an error, so it ends at the general message with the HTTP
// status.
QString error_message(const Json& body, int status) {
    if (body.is_object()) {
        for (const char* key : {"error", "message", "details"}) {
            const Json* value = json_find(body, key);
            if (!value || !json_truth(*value)) continue;
            const QString text = json_to_text(*value).trimmed();
            if (!text.isEmpty()) return text;
        }
    }
    return QStringLiteral("Spotlight request failed (HTTP %1).").arg(status);
}

std::chrono::milliseconds to_ms(double seconds) {
    // The finiteness test also catches NaN, for which the comparison with zero is false and which
    // must not reach the integer cast.
    if (!std::isfinite(seconds) || seconds <= 0) seconds = 15.0;
    // The cap of one day keeps the product well within the integer's range. Fractions of a
    // millisecond are cut off, so 2.5 seconds give 2500 ms and 0.0025 seconds give 2 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000.0));
}

}  // namespace

// ---- gates ----

bool spotlight_setting_enabled(const Json& value) {
    return settings::switch_value(&value, false);
}

// The flags come first and can only switch the feed off. After them a stored setting wins over
// enable_default, so a stored "off" holds even where the default is on. Settings that are not an
// object turn the feed off without asking the default.
bool _spotlight_live_feed_enabled(const Json& settings, const SpotlightFlags& flags, bool enable_default) {
    if (flags.tab_temp_disabled || flags.static_welcome_mode || !flags.api_available) return false;
    if (!settings.is_object()) return false;
    return settings::enable_spotlight.stored_in(settings) ? settings::enable_spotlight.read(settings)
                                                          : enable_default;
}

bool _spotlight_feature_enabled(const Json& settings, const SpotlightFlags& flags, bool enable_default) {
    if (flags.tab_temp_disabled) return false;
    // The static welcome mode needs no live data, so the page counts as enabled here although
    // _spotlight_live_feed_enabled reports false for the same flags.
    if (flags.static_welcome_mode) return true;
    return _spotlight_live_feed_enabled(settings, flags, enable_default);
}

bool _spotlight_live_feed_enabled(const Json& settings) {
    // The short overloads use default flags and take the default for an unstored setting from the
    // application's environment, so app_context() must be usable by the time they are called.
    return _spotlight_live_feed_enabled(settings, SpotlightFlags{}, app_context().env.enable_spotlight);
}

bool _spotlight_feature_enabled(const Json& settings) {
    return _spotlight_feature_enabled(settings, SpotlightFlags{}, app_context().env.enable_spotlight);
}

// ---- errors and conversions ----

SpotlightApiError::SpotlightApiError(const QString& message, int status, std::optional<Json> body)
    : std::runtime_error(message.toStdString()), status_code(status), payload(std::move(body)) {}

// The truth test comes before the conversion, so null, false and 0 give empty text instead of
// being spelled out.
QString spotlight_text(const Json* value) {
    if (!value || !json_truth(*value)) return {};
    return json_to_text(*value).trimmed();
}

// Reads a count or an order number from whatever type the server used: true is 1, 2.5 is 2, 3.5 is
// 4, and the strings " 12 " and "1e3" are 12 and 1000. Missing, null, array, object and unreadable
// values give the fallback.
qint64 _coerce_int(const Json* value, qint64 fallback) {
    if (!value || value->is_null()) return fallback;
    // Everything passes through a double, so integers beyond 2^53 may lose their last digits.
    double number = 0.0;
    if (value->is_boolean()) {
        number = value->get<bool>() ? 1.0 : 0.0;
    } else if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        bool ok = false;
        number = qstr(value->get_ref<const std::string&>()).trimmed().toDouble(&ok);
        if (!ok) return fallback;
    } else {
        return fallback;
    }
    // Halves go to the even neighbour (the default rounding mode).
    const double rounded = std::nearbyint(number);
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return fallback;
    return static_cast<qint64>(rounded);
}

// A missing key is false. A string is true whenever it is not empty, whatever it says.
bool spotlight_flag(const Json* value) {
    return value && json_truth(*value);
}

// Gives the trimmed text if it parses strictly as an https URL with a host, otherwise an empty
// string, so a record's URL field is either empty or https. QUrl reports the scheme in lower case,
// so an upper-case scheme passes too, and the text is returned as it was written.
QString spotlight_https_url(const QString& text) {
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() ? trimmed
                                                                                            : QString();
}

// ---- records ----

Json SpotlightFeedQuery::to_query() const {
    // The sort order is always sent, with "new" for a blank one, while the other parameters are
    // left out when blank.
    Json q = Json::object();
    const QString s = sort.trimmed().toLower();
    q["sort"] = u8(s.isEmpty() ? QStringLiteral("new") : s);
    if (!plugin.trimmed().isEmpty()) q["plugin"] = u8(plugin.trimmed().toLower());
    if (!asset_type.trimmed().isEmpty()) q["type"] = u8(asset_type.trimmed().toLower());
    // Unlike the other values the cursor keeps its case: it is handed back as the server gave it
    // in next_cursor.
    if (!cursor.trimmed().isEmpty()) q["cursor"] = u8(cursor.trimmed());
    return q;
}

SpotlightFeedItem SpotlightFeedItem::from_json(const Json& item) {
    SpotlightFeedItem r;
    // Anything but an object gives a default record without an error. The same holds for the other
    // from_json functions, so callers that must tell the difference check the type first.
    if (!item.is_object()) return r;
    r.id = text_of(item, "id");
    r.title = text_of(item, "title");
    r.description = text_of(item, "description");
    r.asset_type = text_of(item, "type").toLower();
    r.source_plugin = text_of(item, "source_plugin").toLower();
    r.thumbnail_url = spotlight_https_url(text_of(item, {"thumbnail_url", "thumbnail"}));
    r.public_url = spotlight_https_url(text_of(item, {"public_url", "url"}));
    r.author_handle = text_of(item, {"author_handle", "author"});
    // A heart_count of 0 falls through to like_count. If that is missing too, the fallback again
    // gives 0.
    r.heart_count = _coerce_int(first_truthy(item, {"heart_count", "like_count"}), 0);
    r.comment_count = _coerce_int(json_find(item, "comment_count"), 0);
    r.featured = spotlight_flag(json_find(item, "featured"));
    r.created_at = text_of(item, "created_at");
    // The whole item is kept, so fields that are not read above stay available.
    r.raw = item;
    return r;
}

SpotlightComment SpotlightComment::from_json(const Json& comment) {
    SpotlightComment r;
    if (!comment.is_object()) return r;
    r.id = text_of(comment, "id");
    r.asset_id = text_of(comment, "asset_id");
    r.author_handle = text_of(comment, {"author_handle", "author"});
    r.body = text_of(comment, "body");
    r.created_at = text_of(comment, "created_at");
    r.can_delete = spotlight_flag(json_find(comment, "can_delete"));
    r.raw = comment;
    return r;
}

SpotlightAssetDetail SpotlightAssetDetail::from_json(const Json& reply) {
    SpotlightAssetDetail r;
    if (!reply.is_object()) return r;
    const Json* asset_member = json_find(reply, "asset");
    // The asset may be nested under "asset" or be the reply itself. The fields read from asset
    // below work for both shapes, while the author, likes and comments are read from the reply,
    // beside the nested asset.
    const Json& asset = asset_member && asset_member->is_object() ? *asset_member : reply;
    r.asset_id = text_of(asset, "id");
    if (r.asset_id.isEmpty()) r.asset_id = text_of(reply, "id");
    r.title = text_of(asset, "title");
    r.description = text_of(asset, "description");
    r.asset_type = text_of(asset, "type").toLower();
    r.source_plugin = text_of(asset, "source_plugin").toLower();
    r.public_url = spotlight_https_url(text_of(asset, {"public_url", "url"}));
    r.thumbnail_url = spotlight_https_url(text_of(asset, {"thumbnail_url", "thumbnail"}));
    const Json* author = json_find(reply, "author");
    // An author object supplies its handle. In any other case, including an author given as plain
    // text, only author_handle is read.
    r.author_handle =
        author && author->is_object() ? text_of(*author, "handle") : text_of(reply, "author_handle");
    r.created_at = text_of(asset, "created_at");
    r.like_count = _coerce_int(json_find(reply, "like_count"), 0);
    r.liked_by_me = spotlight_flag(json_find(reply, "liked_by_me"));
    if (const Json* comments = json_find(reply, "comments"); comments && comments->is_array()) {
        for (const Json& c : *comments) {
            if (c.is_object()) r.comments.push_back(SpotlightComment::from_json(c));
        }
    }
    // Must follow the loop, since the number of comments read is the fallback. A reply with three
    // comment objects and no comment_count gives 3, but a comment_count of 0 stays 0.
    r.comment_count = _coerce_int(json_find(reply, "comment_count"), static_cast<qint64>(r.comments.size()));
    if (const Json* metadata = json_find(asset, "metadata"); metadata && metadata->is_object())
        r.metadata = *metadata;
    r.raw = reply;
    return r;
}

SpotlightEditorialPost SpotlightEditorialPost::from_json(const Json& post) {
    SpotlightEditorialPost r;
    if (!post.is_object()) return r;
    r.id = text_of(post, "id");
    r.kind = text_of(post, "kind").toLower();
    r.title = text_of(post, "title");
    r.subtitle = text_of(post, "subtitle");
    r.body_md = text_of(post, "body_md");
    r.hero_image_url = spotlight_https_url(text_of(post, {"hero_image_url", "hero_url"}));
    r.cta_label = text_of(post, "cta_label");
    r.cta_url = spotlight_https_url(text_of(post, "cta_url"));
    r.published_at = text_of(post, "published_at");
    r.expires_at = text_of(post, "expires_at");
    // Only stored here; get_editorial_posts does not sort by it and keeps the order of the reply.
    r.order_hint = _coerce_int(json_find(post, "order_hint"), 0);
    r.raw = post;
    return r;
}

SpotlightActionResult SpotlightActionResult::from_json(const Json& reply) {
    SpotlightActionResult r;
    if (!reply.is_object()) return r;
    const Json* ok = json_find(reply, "ok");
    // A reply without "ok" counts as a success, because _request_json has already thrown for an
    // HTTP error status. A falsy "ok" marks a failure that the server reported with a success
    // status.
    r.ok = ok ? json_truth(*ok) : true;
    r.message = text_of(reply, "message");
    // A count missing from the reply is 0 as well; only raw tells it from a real zero.
    r.like_count = _coerce_int(json_find(reply, "like_count"), 0);
    r.comment_count = _coerce_int(json_find(reply, "comment_count"), 0);
    r.raw = reply;
    return r;
}

// ---- client ----

SpotlightApiClient::SpotlightApiClient(const QString& base, double timeout) : timeout_seconds(timeout) {
    // SPOTLIGHT_API_AVAILABLE is a compile-time constant. Where it is false no client can be
    // constructed, so creating one needs a handler for SpotlightApiError.
    if constexpr (!SPOTLIGHT_API_AVAILABLE) {
        throw SpotlightApiError(QStringLiteral("Spotlight API is unavailable in this build."));
    }
    const AppContext& context = app_context();
    // The first non-empty source wins: the argument, the environment, the stored setting, then the
    // built-in default. The choice is made once, so a later change of the setting reaches only
    // clients created after it.
    QString url = base.trimmed();
    if (url.isEmpty()) url = context.env.spotlight_api_base_url.trimmed();
    if (url.isEmpty()) url = settings::spotlight_api_base_url.get();
    if (url.isEmpty()) url = QString::fromLatin1(DEFAULT_SPOTLIGHT_API_BASE_URL);
    // _build_url relies on this: it appends a path that starts with a slash and tests whether the
    // base ends in "/api", which a trailing slash would defeat.
    base_url = trim_trailing_slashes(url);
    supabase_url = trim_trailing_slashes(context.env.supabase_url);
    supabase_anon_key = context.env.supabase_anon_key.trimmed();
}

QString SpotlightApiClient::_build_url(const QString& raw_path, const Json& query) const {
    QString path = raw_path;
    while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    // Leading slashes were stripped first, so exactly one stands between base and path, however
    // the caller wrote it.
    path.prepend(QLatin1Char('/'));
    // The paths in this class start with "/api/". If the base already ends in "/api", the prefix
    // is dropped, so "/api/spotlight/feed" becomes "/spotlight/feed" and the address does not
    // contain "/api/api".
    if (base_url.endsWith(QLatin1String("/api")) && path.startsWith(QLatin1String("/api/")))
        path.remove(0, 4);
    QString url = base_url + path;
    QStringList pairs;
    if (query.is_object()) {
        for (const auto& [key, value] : query.items()) {
            const QString text = json_to_text(value).trimmed();
            // Blank values are left out altogether instead of being sent as "key=". The array test
            // stands on its own because an empty array need not have blank text.
            if (text.isEmpty() || (value.is_array() && value.empty())) continue;
            const QString k = form_encode(qstr(key));
            if (value.is_array()) {
                // An array repeats its key, so ["a", "b"] under "type" gives "type=a&type=b". The
                // elements are neither trimmed nor skipped when blank, unlike a single value.
                for (const Json& element : value)
                    pairs << k + QLatin1Char('=') + form_encode(json_to_text(element));
            } else {
                pairs << k + QLatin1Char('=') + form_encode(text);
            }
        }
    }
    if (!pairs.isEmpty()) url += QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    return url;
}

HttpHeaders SpotlightApiClient::_build_headers(bool with_body) const {
    HttpHeaders headers{{QStringLiteral("Accept"), QStringLiteral("application/json")},
                        {QStringLiteral("User-Agent"), kUserAgent}};
    // The type is declared only when a body follows. The sign-in token is not added here but in
    // _request_json, which knows the token mode.
    if (with_body) headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    if (!supabase_anon_key.isEmpty()) headers.emplace_back(QStringLiteral("apikey"), supabase_anon_key);
    return headers;
}

bool SpotlightApiClient::token_allowed() const {
    return url_is_https_or_loopback(base_url);
}

// The one way out to the network for the client's methods. With token mode "required" a missing
// token is an error, with "optional" the request goes out without one, and with "none" no token is
// looked up. Returns the decoded body for a status from 200 to 299 and throws SpotlightApiError
// otherwise. The body is borrowed for the length of the call and may be null.
Json SpotlightApiClient::_request_json(const QString& method, const QString& path, const Json& query,
                                       const Json* body, const QString& token_mode) const {
    QString mode = token_mode.trimmed().toLower();
    // An unknown mode sends no token, so a misspelt "required" leads to an anonymous request, not
    // to an error here.
    if (mode != QLatin1String("optional") && mode != QLatin1String("required")) mode = QStringLiteral("none");

    HttpRequest request;
    request.method = method.toUpper();
    request.url = _build_url(path, query);
    request.headers = _build_headers(body != nullptr);
    request.timeout = to_ms(timeout_seconds);
    // Connecting is part of the whole exchange and may not be given longer than it: with a timeout
    // of 2 seconds, a longer connect timeout is cut to 2 seconds.
    request.connect_timeout = std::min(request.connect_timeout, request.timeout);
    request.max_body_bytes = max_answer_bytes;
    // Over https the exchange and its redirects stay on https.
    request.https_only = QUrl(base_url).scheme() == QLatin1String("https");

    QString token;
    if (mode != QLatin1String("none")) {
        // The sign-in token goes to https addresses only (loopback aside).
        if (token_allowed())
            token = _resolve_access_token(AccountEndpoint{supabase_url, supabase_anon_key, timeout_seconds});
        // Also reached when token_allowed() refused the address, since the token is then left
        // empty. The error carries 401, the status a server uses for a refused sign-in, so callers
        // can handle both alike, but nothing has been sent.
        if (token.isEmpty() && mode == QLatin1String("required")) {
            throw SpotlightApiError(QStringLiteral("Please sign in again to use Spotlight interactions."),
                                    401);
        }
        if (!token.isEmpty()) {
            request.headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
            // A redirect could carry it elsewhere unless https holds it.
            if (!request.https_only) request.follow_redirects = false;
        }
    }
    if (body) request.body = QByteArray::fromStdString(dump_json(*body, kJsonCompact));

    const HttpResponse response = http_request(request);
    // Both tests are needed: an exchange can fail after a status has arrived, and its body must
    // then not be taken for a full answer. Errors thrown here are given no HTTP status and no
    // payload.
    if (response.status == 0 || response.error_kind != HttpError::None) {
        QString reason = response.error.trimmed();
        if (reason.isEmpty()) reason = QStringLiteral("no answer");
        throw SpotlightApiError(QStringLiteral("Spotlight request failed: ") + reason);
    }
    const bool success = response.status >= 200 && response.status < 300;
    // Decoded before the status is judged, because the body of an error answer supplies the
    // message and the payload of the exception.
    Json parsed = decode_body(response.body, success);
    if (success) return parsed;
    // A refused token is dropped, so that the next request renews it.
    if (response.status == 401 && !token.isEmpty()) mark_access_token_rejected(token);
    // The message is taken before parsed is moved into the exception. Inside one call the order of
    // the arguments is not fixed, and the message could be read from an emptied value. The request
    // is not repeated here, even after a 401.
    const QString message = error_message(parsed, response.status);
    throw SpotlightApiError(message, response.status, std::move(parsed));
}

SpotlightFeedPage SpotlightApiClient::get_feed(const SpotlightFeedQuery& query) const {
    const Json reply = _request_json(QStringLiteral("GET"), QStringLiteral("/api/spotlight/feed"),
                                     query.to_query(), nullptr, QStringLiteral("optional"));
    // Catches arrays and plain values only. An empty body and unparsable text arrive from
    // decode_body as objects, pass this test and give a page without items.
    if (!reply.is_object()) throw SpotlightApiError(QStringLiteral("Invalid feed response payload."));
    SpotlightFeedPage page;
    if (const Json* items = json_find(reply, "items"); items && items->is_array()) {
        for (const Json& item : *items) {
            // Entries that are not objects are skipped, so a page can hold fewer items than the
            // reply listed.
            if (item.is_object()) page.items.push_back(SpotlightFeedItem::from_json(item));
        }
    }
    // Goes into the cursor of the next query. It is empty when the reply has none, and since
    // to_query leaves out a blank cursor, a caller that went on with it would get the first page
    // again.
    page.next_cursor = text_of(reply, "next_cursor");
    return page;
}

SpotlightAssetDetail SpotlightApiClient::get_asset_detail(const QString& asset_id) const {
    const QString id = required_id(asset_id, "Asset id is required.");
    const Json reply =
        _request_json(QStringLiteral("GET"), QStringLiteral("/api/spotlight/asset/") + path_segment(id),
                      Json::object(), nullptr, QStringLiteral("optional"));
    // from_json would turn an array into a blank record without complaint, so the type is checked
    // before it.
    if (!reply.is_object()) throw SpotlightApiError(QStringLiteral("Invalid asset response payload."));
    return SpotlightAssetDetail::from_json(reply);
}

std::vector<SpotlightEditorialPost> SpotlightApiClient::get_editorial_posts() const {
    const Json reply = _request_json(QStringLiteral("GET"), QStringLiteral("/api/spotlight/posts"),
                                     Json::object(), nullptr, QStringLiteral("optional"));
    // The list may be the reply itself or stand under "items". The pointer refers into reply,
    // which therefore has to live until the loop is done.
    const Json* list = reply.is_array() ? &reply : (reply.is_object() ? json_find(reply, "items") : nullptr);
    std::vector<SpotlightEditorialPost> posts;
    // An unexpected shape gives an empty list here, where get_feed and get_layout throw for a
    // reply that is not an object.
    if (!list || !list->is_array()) return posts;
    for (const Json& post : *list) {
        if (post.is_object()) posts.push_back(SpotlightEditorialPost::from_json(post));
    }
    return posts;
}

// Hands out the JSON as it came, checked only for being an object; reading its fields is left to
// the caller. get_artist_page does the same.
Json SpotlightApiClient::get_layout() const {
    Json reply = _request_json(QStringLiteral("GET"), QStringLiteral("/api/spotlight/layout"), Json::object(),
                               nullptr, QStringLiteral("optional"));
    if (!reply.is_object()) throw SpotlightApiError(QStringLiteral("Invalid spotlight layout payload."));
    return reply;
}

Json SpotlightApiClient::get_artist_page(const QString& artist_id) const {
    const QString id = required_id(artist_id, "Artist id is required.");
    Json reply =
        _request_json(QStringLiteral("GET"), QStringLiteral("/api/spotlight/artist/") + path_segment(id),
                      Json::object(), nullptr, QStringLiteral("optional"));
    if (!reply.is_object()) throw SpotlightApiError(QStringLiteral("Invalid artist payload."));
    return reply;
}

// The address is the same for both directions and the HTTP method decides: POST sets the like,
// DELETE takes it back. Without a token it throws before anything is sent.
SpotlightActionResult SpotlightApiClient::set_like(const QString& asset_id, bool liked) const {
    const QString id = required_id(asset_id, "Asset id is required.");
    return SpotlightActionResult::from_json(
        _request_json(liked ? QStringLiteral("POST") : QStringLiteral("DELETE"),
                      QStringLiteral("/api/spotlight/asset/%1/like").arg(path_segment(id)), Json::object(),
                      nullptr, QStringLiteral("required")));
}

SpotlightComment SpotlightApiClient::add_comment(const QString& asset_id, const QString& text) const {
    const QString id = required_id(asset_id, "Asset id is required.");
    const QString body_text = text.trimmed();
    // Refused here, so a comment of blanks alone costs no request.
    if (body_text.isEmpty()) throw SpotlightApiError(QStringLiteral("Comment body is required."));
    // The nested braces make an object with one member. It is a named variable because
    // _request_json takes its address.
    const Json body = {{"body", u8(body_text)}};
    const Json reply = _request_json(QStringLiteral("POST"),
                                     QStringLiteral("/api/spotlight/asset/%1/comment").arg(path_segment(id)),
                                     Json::object(), &body, QStringLiteral("required"));
    // Without this test an array would come back as a blank comment, as if the posting had worked.
    if (!reply.is_object()) throw SpotlightApiError(QStringLiteral("Invalid comment response payload."));
    return SpotlightComment::from_json(reply);
}

SpotlightActionResult SpotlightApiClient::delete_comment(const QString& comment_id) const {
    const QString id = required_id(comment_id, "Comment id is required.");
    return SpotlightActionResult::from_json(
        _request_json(QStringLiteral("DELETE"), QStringLiteral("/api/spotlight/comment/") + path_segment(id),
                      Json::object(), nullptr, QStringLiteral("required")));
}

SpotlightActionResult SpotlightApiClient::report_asset(const QString& asset_id, const QString& reason) const {
    const QString id = required_id(asset_id, "Asset id is required.");
    // Unlike a comment's text the reason may be blank; it is then sent as an empty string.
    const Json body = {{"reason", u8(reason.trimmed())}};
    return SpotlightActionResult::from_json(_request_json(
        QStringLiteral("POST"), QStringLiteral("/api/spotlight/asset/%1/report").arg(path_segment(id)),
        Json::object(), &body, QStringLiteral("required")));
}

// Same course as report_asset, with a comment's id: the id is required, the reason is optional and
// a sign-in token is needed.
SpotlightActionResult SpotlightApiClient::report_comment(const QString& comment_id,
                                                         const QString& reason) const {
    const QString id = required_id(comment_id, "Comment id is required.");
    const Json body = {{"reason", u8(reason.trimmed())}};
    return SpotlightActionResult::from_json(_request_json(
        QStringLiteral("POST"), QStringLiteral("/api/spotlight/comment/%1/report").arg(path_segment(id)),
        Json::object(), &body, QStringLiteral("required")));
}

}  // namespace ostrevan
