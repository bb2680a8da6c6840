/*
 * Turns a source text into a decoded picture. The loader queues one worker task for each source
 * being read; the task gets the bytes through the byte cache, from a local file or an https
 * download, then checks format and pixel count and decodes them for the bound its waiters need.
 * The result is posted back to the owning thread, where finish() answers the waiters. Local files
 * depend on the placeholder pool: its scan must have listed a file before a read accepts it. The
 * byte cache and the list of pool files are process-wide and each has a mutex, while the loader's
 * waiting map belongs to its own thread and needs none.
 */
#include "manager/spotlight/spotlight_images.h"

#include "manager/app/app_context.h"
#include "manager/app/http_client.h"
#include "manager/spotlight/cost_lru.h"
#include "manager/spotlight/spotlight_api.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace ostrevan {

namespace {

constexpr SpotlightImageLimits kLimits;
// Counts the pictures of all candidate folders together, so an early folder can use up the whole
// allowance.
constexpr int kPoolMax = 240;
constexpr int kWalkDepth = 6;  // path components below a folder, the file's own included

}  // namespace

namespace detail {
// Guards the image byte cache (the older code's _SPOTLIGHT_IMAGE_CACHE_LOCK;
// a leading underscore and a capital are reserved in C++).
std::mutex SPOTLIGHT_IMAGE_CACHE_LOCK;
}  // namespace detail

namespace {

// Made on first use. Hold SPOTLIGHT_IMAGE_CACHE_LOCK for the call and for as long as the reference
// is used.
CostLru<QByteArray>& byte_cache() {
    static CostLru<QByteArray> cache(kLimits.byte_cache_bytes);
    return cache;
}
// Charges the key's UTF-16 text and a flat 64 besides the bytes, so that remembered failures,
// which have no bytes, still count against the bound. A 1000-byte picture under a 50-character key
// costs 1000 + 100 + 64 = 1164.
qint64 entry_cost(const QString& key, const QByteArray& bytes) {
    return bytes.size() + key.size() * 2 + 64;
}

// Files that a placeholder pool listed: the only local files a source may name.
std::mutex g_pool_mutex;
// Hold g_pool_mutex while using the set. Paths are only ever added, so a picture listed by an
// earlier scan stays readable after a later one.
QSet<QString>& pool_files() {
    static QSet<QString> files;
    return files;
}
// Expects a canonical path, the form the pool stores; another spelling of the same file would not
// be found.
bool listed_by_pool(const QString& canonical) {
    std::lock_guard lock(g_pool_mutex);
    return pool_files().contains(canonical);
}

[[noreturn]] void fail(const QString& why) {
    throw std::runtime_error(why.toStdString());
}

// The bytes of a local file, or nothing when the text names none.
std::optional<QByteArray> read_local(const QString& path) {
    // Nothing means "not a file here" and lets the caller try the next reading of the text; a file
    // that exists but may not be read throws instead, which ends the attempt.
    if (path.isEmpty()) return std::nullopt;
    const QFileInfo info(expand_home(path));
    if (!info.exists() || !info.isFile()) return std::nullopt;
    // Compared after links and ".." are resolved, so a link is judged by the file it leads to.
    // Without this check a remote layout could name any file of the user.
    if (!listed_by_pool(info.canonicalFilePath())) fail(QStringLiteral("not a placeholder picture"));
    if (info.size() > kLimits.max_image_bytes) fail(QStringLiteral("picture too large"));
    QFile file(info.canonicalFilePath());
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    // One byte more than the limit is asked for, because the file may have grown since its size
    // was taken: getting that extra byte proves it too large without reading the rest.
    QByteArray bytes = file.read(kLimits.max_image_bytes + 1);
    if (bytes.size() > kLimits.max_image_bytes) fail(QStringLiteral("picture too large"));
    return bytes;
}

// A time-out that is not finite or not positive becomes 12 seconds, and a long one is cut to an
// hour before the conversion, which keeps the cast in range. 0.5 gives 500 ms, 5000 gives
// 3,600,000 ms.
std::chrono::milliseconds seconds_as_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) seconds = 12.0;
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3600.0) * 1000.0));
}

// Fetches into a temporary folder that is removed on return and on a throw alike, then reads the
// file back. A failure throws runtime_error, an abort from outside SpotlightReadCancelled; the
// cached read depends on that difference.
QByteArray download(const QString& url, double timeout_seconds, std::atomic<bool>* outer_cancel) {
    if (spotlight_https_url(url).isEmpty()) fail(QStringLiteral("not an https address"));
    QTemporaryDir dir;
    if (!dir.isValid()) fail(QStringLiteral("no temporary folder"));
    std::atomic<bool> own_cancel{false};
    // The caller's flag is used directly when there is one, so the loader's destructor can stop
    // the transfer. The size check below sets the same flag.
    std::atomic<bool>& cancel = outer_cancel ? *outer_cancel : own_cancel;
    if (cancel.load()) throw SpotlightReadCancelled();
    bool too_large = false;
    HttpRequest request;
    request.url = url;
    request.headers = {{QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager/Spotlight")},
                       {QStringLiteral("Accept"), QStringLiteral("image/*,*/*;q=0.8")}};
    request.https_only = true;  // redirects too
    request.connect_timeout = seconds_as_ms(timeout_seconds);
    request.stall_timeout = seconds_as_ms(timeout_seconds);
    // Each read waits up to the time-out; the whole answer gets four of
    // them, so a trickling server cannot hold a worker for ever.
    request.timeout = request.connect_timeout * 4;
    request.cancel = &cancel;
    const qint64 limit = kLimits.max_image_bytes;
    DownloadOptions options;
    options.progress = [&cancel, &too_large, limit](qint64 received, qint64 total) {
        // The announced total counts as well as the bytes received, so an answer that declares 20
        // MiB is stopped at the first progress call that reports it.
        if (received > limit || total > limit) {
            too_large = true;
            cancel.store(true);
        }
    };
    const DownloadResult result = http_download(request, dir.filePath(QStringLiteral("picture")), options);
    // Tested before the cancel flag, which the progress callback has set too. In the other order
    // an oversized picture would pass for a cancelled read, would not be remembered as a failure
    // and would be fetched again on each request.
    if (too_large) fail(QStringLiteral("picture too large"));
    if (cancel.load()) throw SpotlightReadCancelled();
    if (!result.ok()) {
        fail(result.response.error.isEmpty() ? QStringLiteral("HTTP %1").arg(result.response.status)
                                             : result.response.error);
    }
    if (!result.response.effective_url.isEmpty() &&
        QUrl(result.response.effective_url).scheme() != QLatin1String("https")) {
        fail(QStringLiteral("redirected away from https"));
    }
    QFile file(dir.filePath(QStringLiteral("picture")));
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("download not readable"));
    // Bounds the result by what is on disk, whatever the progress calls reported.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit) fail(QStringLiteral("picture too large"));
    return bytes;
}

}  // namespace

// Tries the text as a file URL, then as a plain path, then as an address. A file URL that names no
// file falls through to download(), which refuses it for not being https.
QByteArray _spotlight_fetch_image_bytes(const QString& raw, double timeout_seconds,
                                        std::atomic<bool>* cancel) {
    const QString source = raw.trimmed();
    if (source.isEmpty()) return {};
    if (source.startsWith(QLatin1String("file://"))) {
        const QString path =
            QUrl::fromPercentEncoding(QUrl(source).path(QUrl::FullyEncoded).toUtf8()).trimmed();
        if (std::optional<QByteArray> bytes = read_local(path)) return *bytes;
    }
    if (std::optional<QByteArray> bytes = read_local(source)) return *bytes;
    return download(source, timeout_seconds, cancel);
}

// The lock is not held during the read, so a slow server does not block other users of the cache.
// Two direct callers may therefore both read a source that is not cached yet; the loader avoids
// this by letting them share a read.
QByteArray _spotlight_fetch_image_bytes_cached(const QString& raw, double timeout_seconds,
                                               std::atomic<bool>* cancel) {
    const QString key = raw.trimmed();
    if (key.isEmpty()) return {};
    {
        std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
        // A hit may be empty: that is a remembered failure, and it is returned without another try
        // for as long as the entry stays in the cache.
        if (std::optional<QByteArray> hit = byte_cache().find(key)) return *hit;
    }
    QByteArray bytes;
    try {
        bytes = _spotlight_fetch_image_bytes(key, timeout_seconds, cancel);
    } catch (const SpotlightReadCancelled&) {
        return {};  // says nothing about the source
    } catch (const std::exception&) {
        bytes.clear();
    }
    std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
    byte_cache().store(key, bytes, entry_cost(key, bytes));
    return bytes;
}

// Present but empty bytes mean that the source was tried and failed; nothing means that the cache
// holds no answer for it.
std::optional<QByteArray> spotlight_cached_image_bytes(const QString& source) {
    const QString key = source.trimmed();
    if (key.isEmpty()) return std::nullopt;
    std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
    return byte_cache().find(key);
}

void spotlight_set_byte_cache_capacity(qint64 bytes) {
    std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
    byte_cache().set_capacity(bytes);
}

qint64 spotlight_byte_cache_cost() {
    std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
    return byte_cache().total_cost();
}

void spotlight_clear_image_bytes_cache() {
    std::lock_guard lock(detail::SPOTLIGHT_IMAGE_CACHE_LOCK);
    byte_cache().clear();
}

// The larger of the two side ratios is used, so both sides reach the bound and one may exceed it.
// A 4000 x 3000 picture for 400 x 400 has ratios 0.1 and 0.1333 and becomes 534 x 400. A ratio of
// 1 or more would enlarge, so the picture keeps its size, as it does for an invalid or empty
// bound.
QSize spotlight_cover_size(QSize picture, QSize bound) {
    if (!picture.isValid() || picture.isEmpty() || !bound.isValid() || bound.isEmpty()) return picture;
    const double scale =
        std::max(double(bound.width()) / picture.width(), double(bound.height()) / picture.height());
    if (scale >= 1.0) return picture;
    // Rounded up, so that the bound stays covered.
    const auto side = [scale](int length) { return std::max(1, int(std::ceil(length * scale - 1e-6))); };
    return {side(picture.width()), side(picture.height())};
}

// The names returned are also the format names that QImageReader takes, and the decode passes them
// on unchanged.
QByteArray spotlight_raster_format(const QByteArray& bytes) {
    if (bytes.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n"))) return QByteArrayLiteral("png");
    if (bytes.startsWith(QByteArrayView("\xff\xd8\xff"))) return QByteArrayLiteral("jpeg");
    if (bytes.startsWith(QByteArrayView("GIF87a")) || bytes.startsWith(QByteArrayView("GIF89a")))
        return QByteArrayLiteral("gif");
    if (bytes.startsWith(QByteArrayView("BM"))) return QByteArrayLiteral("bmp");
    // A WebP file is a RIFF container: bytes 4 to 7 hold its length and are skipped, and the type
    // follows at byte 8. The size test comes first because other RIFF files and cut-off ones begin
    // the same way.
    if (bytes.size() >= 12 && bytes.startsWith(QByteArrayView("RIFF")) && bytes.mid(8, 4) == "WEBP")
        return QByteArrayLiteral("webp");
    return {};
}

void limit_picture_decodes() {
    // Qt's own bound on one allocation of a decode, in MiB, whatever Qt's
    // default is.
    static const bool limited = [] {
        // 2 * 4096 * 4096 * 4 bytes are 134,217,728, which gives 128 MiB. The static initialiser
        // runs once even when several workers arrive together.
        QImageReader::setAllocationLimit(int(SpotlightImageLimits{}.max_decode_bytes / (1024 * 1024)));
        return true;
    }();
    (void)limited;
}

// Bytes that fail a check or do not decode give a null image. `reduced` is set before the final
// read, so it says something only when the image is not null.
QImage spotlight_decode_image(const QByteArray& bytes, QSize bound, bool* reduced, qint64 max_pixels) {
    if (reduced) *reduced = false;
    const QByteArray format = spotlight_raster_format(bytes);
    if (format.isEmpty()) return {};
    limit_picture_decodes();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // Only the handler of that format reads the bytes: nothing else Qt can
    // decode (SVG, with its references to files, above all) gets them.
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    // The header first: a picture of too many pixels, or of none that it
    // states, is refused before a single row is decoded.
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return {};
    // A picture that may animate is drawn on a canvas of its size besides
    // the frame being decoded.
    const qint64 pixels =
        qint64(stored.width()) * qint64(stored.height()) * (reader.supportsAnimation() ? 2 : 1);
    if (pixels > max_pixels) return {};
    if (!bound.isValid() || bound.isEmpty()) return reader.read();
    // The reader scales the stored picture before it turns it upright.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize target = spotlight_cover_size(stored, turned ? bound.transposed() : bound);
    if (target != stored) {
        // Formats that cannot decode scaled are scaled smoothly by the reader.
        reader.setScaledSize(target);
        if (reduced) *reduced = true;
    }
    return reader.read();
}

qint64 _spotlight_safe_int(const Json* value, qint64 fallback) {
    return _coerce_int(value, fallback);
}

// ---- placeholder pool ----

QStringList spotlight_placeholder_candidates(const QString& variable, bool windows) {
    QStringList pieces;
    QString current;
    const QString text = variable.trimmed();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Only a colon right after a single letter is kept, so a second colon in the same piece
        // splits again.
        const bool drive_colon = windows && c == QLatin1Char(':') && current.trimmed().size() == 1 &&
                                 current.trimmed().at(0).isLetter();
        if ((c == QLatin1Char(';') || c == QLatin1Char(',') || c == QLatin1Char(':')) && !drive_colon) {
            pieces << current;
            current.clear();
        } else {
            current += c;
        }
    }
    pieces << current;
    QStringList out;
    for (const QString& piece : pieces) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) out << expand_home(trimmed);
    }
    return out;
}

namespace {

// Goes by the name alone, in any case; the content is judged only when the picture is decoded.
bool accepted_suffix(const QString& path) {
    static const QStringList suffixes = {QStringLiteral(".bmp"), QStringLiteral(".jpg"),
                                         QStringLiteral(".png"), QStringLiteral(".jpeg"),
                                         QStringLiteral(".webp")};
    const QString lower = path.toLower();
    for (const QString& s : suffixes) {
        if (lower.endsWith(s)) return true;
    }
    return false;
}

// Empty and "." components are dropped, so "./cats/a.png" gives "cats" and "a.png" and its
// category becomes "cats" rather than ".".
QStringList path_parts(const QString& path) {
#ifdef Q_OS_WIN
    const QStringList parts =
        QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
#else
    const QStringList parts = path.split(QLatin1Char('/'));
#endif
    QStringList out;
    for (const QString& p : parts) {
        if (!p.isEmpty() && p != QLatin1String(".")) out << p;
    }
    return out;
}

// Keeps the order in which paths were added, while the set beside it finds duplicates. A file that
// both a manifest and the walk name is taken once, at its manifest place.
class Pool {
public:
    bool full() const { return paths_.size() >= kPoolMax; }
    void add(const QString& path) {
        if (full()) return;
        // The canonical path is empty for a file that does not exist, which drops it here. It is
        // also the form that listed_by_pool() compares.
        const QString resolved = QFileInfo(path).canonicalFilePath();
        if (resolved.isEmpty() || seen_.contains(resolved)) return;
        seen_.insert(resolved);
        paths_ << resolved;
    }
    const QStringList& paths() const { return paths_; }

private:
    QStringList paths_;
    QSet<QString> seen_;
};

// Manifest entries, categories interleaved round-robin, uncategorised last.
QStringList manifest_entries(const QDir& folder) {
    const std::optional<Json> manifest = read_json_file(folder.filePath(QStringLiteral("_manifest.json")));
    if (!manifest || !manifest->is_array()) return {};
    QStringList category_order;
    QHash<QString, QStringList> by_category;
    QStringList fallback;
    for (const Json& entry : *manifest) {
        if (!entry.is_object()) continue;
        const QString file = json_field_text(entry, "file").trimmed();
        if (file.isEmpty()) continue;
        const QString path = QDir::isAbsolutePath(file) ? file : folder.filePath(file);
        if (!QFileInfo(path).isFile() || !accepted_suffix(path)) continue;
        QString category = json_field_text(entry, "category").trimmed().toLower();
        const QStringList parts = path_parts(file);
        // Without a stated category the first folder of the path stands in: "Cats/a.png" counts as
        // "cats", a bare "a.png" as uncategorised.
        if (category.isEmpty() && parts.size() > 1) category = parts.first().trimmed().toLower();
        if (category.isEmpty()) {
            fallback << path;
            continue;
        }
        if (!by_category.contains(category)) category_order << category;
        by_category[category] << path;
    }
    QStringList out;
    for (qsizetype round = 0;; ++round) {
        bool any = false;
        for (const QString& category : category_order) {
            const QStringList& list = by_category[category];
            if (round < list.size()) {
                out << list.at(round);
                any = true;
            }
        }
        if (!any) break;
    }
    return out + fallback;
}

// Top down like a directory walk: a folder's files, then its subfolders;
// hidden names and symbolic links to folders are passed over.
void walk(const QString& folder, int depth, Pool& pool) {
    // Depth starts at 1 for the candidate folder, so pictures up to five folders below it are
    // found. Together with passing over linked folders this ends the walk even where links form a
    // loop.
    if (pool.full() || depth > kWalkDepth) return;
    const QDir dir(folder);
    // Unsorted, so where a folder holds more pictures than the pool has room for, the file
    // system's order decides which are taken.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    QStringList subfolders;
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.'))) continue;
        if (entry.isDir()) {
            if (!entry.isSymLink()) subfolders << entry.filePath();
        } else if (entry.isFile() && accepted_suffix(entry.fileName())) {
            pool.add(entry.filePath());
            if (pool.full()) return;
        }
    }
    for (const QString& sub : subfolders) walk(sub, depth + 1, pool);
}

}  // namespace

// The variable replaces the usual folders instead of adding to them, even when nothing it names
// exists. A candidate may also be a single picture file.
QStringList _spotlight_placeholder_image_paths() {
    const QString variable = qEnvironmentVariable("OV_SPOTLIGHT_PLACEHOLDER_DIR").trimmed();
    QStringList candidates;
#ifdef Q_OS_WIN
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    if (!variable.isEmpty()) {
        candidates = spotlight_placeholder_candidates(variable, windows);
    } else {
        const QString home = app_context().home;
        for (const char* sub : {"/Documents/Ostrevan/Spotlight/images", "/Documents/Ostrevan/Spotlight",
                                "/Downloads/Ostrevan/Spotlight/images", "/Downloads/Ostrevan/Spotlight",
                                "/Downloads/ostrevan_placeholders"}) {
            candidates << home + QString::fromLatin1(sub);
        }
    }
    Pool pool;
    for (const QString& candidate : candidates) {
        if (pool.full()) break;
        const QFileInfo info(candidate);
        if (info.isFile()) {
            if (accepted_suffix(candidate)) pool.add(candidate);
            continue;
        }
        if (!info.isDir()) continue;
        // Manifest entries go in before the walk because the pool keeps the first place of each
        // path; the walk then only adds what the manifest left out.
        for (const QString& path : manifest_entries(QDir(candidate))) pool.add(path);
        walk(candidate, 1, pool);
    }
    {
        // Listed before the paths are returned, so a caller may load them at once. The folders
        // were scanned without the lock, which keeps reads on other threads from waiting for the
        // disk.
        std::lock_guard lock(g_pool_mutex);
        for (const QString& path : pool.paths()) pool_files().insert(path);
    }
    return pool.paths();
}

// ---- loader ----

namespace {

// Both bounds covered; an invalid bound (the whole picture) covers any.
QSize widest(QSize a, QSize b) {
    if (!a.isValid() || !b.isValid()) return {};
    return a.expandedTo(b);
}

}  // namespace

SpotlightImageLoader::SpotlightImageLoader(int max_threads, QObject* parent)
    : QObject(parent), pool_(new QThreadPool(this)), bridge_(new UICallbackBridge(this)) {
    pool_->setMaxThreadCount(std::max(1, max_threads));
}

// The flags are set under the lock, so a task either has registered its flag and is cancelled or
// sees stopping_ and leaves. The lock must be released before the wait, since a running task takes
// it to finish.
SpotlightImageLoader::~SpotlightImageLoader() {
    {
        std::lock_guard lock(active_mutex_);
        stopping_ = true;
        for (std::atomic<bool>* cancel : active_) cancel->store(true);
    }
    pool_->clear();
    // Running tasks use this object's members, so they have to end before those are destroyed.
    pool_->waitForDone();
}

// The application owns the loader. QPointer becomes null when that owner deletes it, so a later
// call makes a new one instead of returning a dangling pointer.
SpotlightImageLoader* SpotlightImageLoader::instance() {
    static QPointer<SpotlightImageLoader> loader;
    if (!loader) loader = new SpotlightImageLoader(4, QCoreApplication::instance());
    return loader;
}

void SpotlightImageLoader::load(const QString& source, double timeout_seconds, QObject* receiver,
                                std::function<void(const QImage&)> done) {
    load(source, timeout_seconds, QSize(), receiver, [done = std::move(done)](const QImage& image, bool) {
        if (done) done(image);
    });
}

// Call on the loader's own thread: the waiting map is used without a lock. Only the first waiter
// of a source starts a task; later ones join its list until finish() removes it.
void SpotlightImageLoader::load(const QString& raw, double timeout_seconds, QSize bound, QObject* receiver,
                                std::function<void(const QImage&, bool)> done) {
    const QString source = raw.trimmed();
    auto& waiters = waiting_[source];
    waiters.push_back(Waiter{receiver, bound, timeout_seconds, std::move(done)});
    if (waiters.size() > 1) {
        // Already being read: the decode covers this bound too unless it has begun.
        std::lock_guard lock(active_mutex_);
        const auto read = reads_.find(source);
        if (read != reads_.end() && !read->second->taken)
            read->second->bound = widest(read->second->bound, bound);
        return;
    }
    auto read = std::make_shared<Read>();
    read->bound = bound;
    {
        std::lock_guard lock(active_mutex_);
        reads_[source] = read;
    }
    const UICallbackBridge::Poster post = bridge_->poster();
    pool_->start([this, post, read, source, timeout_seconds] {
        // Lives on the worker's stack while active_ holds its address, so it has to be erased from
        // the set before the task returns.
        std::atomic<bool> cancel{false};
        {
            std::lock_guard lock(active_mutex_);
            if (stopping_) return;
            active_.insert(&cancel);
        }
        const QByteArray bytes = _spotlight_fetch_image_bytes_cached(source, timeout_seconds, &cancel);
        QSize used;
        {
            std::lock_guard lock(active_mutex_);
            // Marking the read as taken and copying its bound happen under one lock: a wider bound
            // arrives either in time for this decode or after it, and finish() then deals with it.
            read->taken = true;
            used = read->bound;
        }
        bool reduced = false;
        const QImage image = cancel.load() ? QImage() : spotlight_decode_image(bytes, used, &reduced);
        {
            std::lock_guard lock(active_mutex_);
            active_.erase(&cancel);
            if (stopping_) return;
        }
        // The destructor waits for this task, so the loader is still there
        // when the bridge delivers; a post left over when it goes is dropped.
        post([this, source, image, reduced, used] { finish(source, image, reduced, used); });
    });
}

// Runs on the loader's thread. The read and its waiters are removed before any callback runs, so a
// callback that loads the same source again starts a new read and does not disturb this loop.
void SpotlightImageLoader::finish(const QString& source, const QImage& image, bool reduced, QSize used) {
    {
        std::lock_guard lock(active_mutex_);
        reads_.erase(source);
    }
    const auto it = waiting_.find(source);
    if (it == waiting_.end()) return;
    std::vector<Waiter> waiters = std::move(it->second);
    waiting_.erase(it);
    for (Waiter& w : waiters) {
        // The receiver may have been deleted while the worker was busy; its callback is then
        // dropped.
        if (!w.receiver || !w.done) continue;
        // A waiter that came after the decode began and needs more than it
        // gave decodes again from the cached bytes: no second read.
        if (reduced && !image.isNull() && !spotlight_covers(used, w.bound)) {
            // The first such waiter starts a new task and the others join it and widen its bound.
            // For example, a decode for 200 x 200 does not serve a waiter that needs 600 x 400,
            // nor one that wants the whole picture.
            load(source, w.timeout_seconds, w.bound, w.receiver, std::move(w.done));
            continue;
        }
        w.done(image, reduced);
    }
}

}  // namespace ostrevan
