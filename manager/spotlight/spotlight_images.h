#pragma once

// The feed's picture plumbing below the widgets: reading a picture's bytes
// from a placeholder file or an https address, the process-wide byte cache
// shared by the GUI thread and workers, decoding to QImage off the GUI
// thread, and the pool of local placeholder pictures.
//
// Sources that a remote layout or post names load over https only; local
// files load only when a placeholder pool listed them, and any other text
// (the demo rows' picture names among them) fails without a request.

#include "manager/app/background.h"
#include "manager/app/json.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

class QThreadPool;

namespace ostrevan {

struct SpotlightImageLimits {
    qint64 max_image_bytes = 16 * 1024 * 1024;   // one picture's body or file
    qint64 byte_cache_bytes = 64 * 1024 * 1024;  // all bytes the cache keeps
    // What one decode may cost: twice what the largest picture the feed
    // shows, at its largest (about 4096 x 4096), needs at four bytes a
    // pixel. A picture whose header declares more pixels than that allows
    // is not decoded, however few bytes it has; one that may animate (GIF,
    // WebP) is counted twice, for the canvas its frames are drawn on.
    qint64 max_decode_bytes = 2LL * 4096 * 4096 * 4;
    qint64 max_image_pixels = 2LL * 4096 * 4096;
};

// Bounds every picture decode of this process (Qt's allocation limit) to
// SpotlightImageLimits' max_decode_bytes. The program calls it at start;
// the feed's decode makes sure of it too.
void limit_picture_decodes();

// A read given up because its `cancel` flag was set from outside.
class SpotlightReadCancelled : public std::runtime_error {
public:
    SpotlightReadCancelled() : std::runtime_error("cancelled") {}
};

// Reads one source; raises std::runtime_error on a failed read or fetch.
// An empty text gives empty bytes. Setting `cancel` from another thread
// aborts a download (SpotlightReadCancelled); the read also sets it itself
// to stop a body beyond the size bound.
QByteArray _spotlight_fetch_image_bytes(const QString& source, double timeout_seconds = 12.0,
                                        std::atomic<bool>* cancel = nullptr);
// Through the byte cache: a source is read once, and a failure is
// remembered as empty bytes. Never raises. A cancelled read is not kept.
QByteArray _spotlight_fetch_image_bytes_cached(const QString& source, double timeout_seconds = 12.0,
                                               std::atomic<bool>* cancel = nullptr);
// The cached bytes of a source without reading it; nothing when unknown.
std::optional<QByteArray> spotlight_cached_image_bytes(const QString& source);

// The byte cache itself, for its bound and for tests that start afresh.
void spotlight_set_byte_cache_capacity(qint64 bytes);
qint64 spotlight_byte_cache_cost();
void spotlight_clear_image_bytes_cache();

// PNG, JPEG, WebP, GIF and BMP only, told by their first bytes (WebP needs
// the image-format plug-ins): any other format, SVG among them, which would
// load the files and addresses it names, gives a null image, and so do bytes
// that are none and a picture whose header declares more than `max_pixels`.
// Safe on any thread. With a valid `bound`, a picture larger than it needs
// to cover the bound (as a cover-scaled widget of that size shows it) is
// decoded scaled down, aspect kept, to the smallest size that still covers
// it; `reduced` then tells that it was. Smaller pictures are never enlarged.
QImage spotlight_decode_image(const QByteArray& bytes, QSize bound = {}, bool* reduced = nullptr,
                              qint64 max_pixels = SpotlightImageLimits{}.max_image_pixels);
// "png", "jpeg", "webp", "gif" or "bmp" for bytes that begin as such a
// picture does; empty for anything else.
QByteArray spotlight_raster_format(const QByteArray& bytes);
// The size a picture of `picture` px is decoded at for `bound`.
QSize spotlight_cover_size(QSize picture, QSize bound);
// True when a picture of `size` covers `need` (an invalid need: never).
inline bool spotlight_covers(QSize size, QSize need) {
    return need.isValid() && size.width() >= need.width() && size.height() >= need.height();
}

// Counts in feed items: numbers and numeric texts rounded half to even,
// true as 1; the fallback otherwise.
qint64 _spotlight_safe_int(const Json* value, qint64 fallback = 0);

// The placeholder pool: up to 240 resolved picture paths from the folders
// of OV_SPOTLIGHT_PLACEHOLDER_DIR (else the usual five), manifest entries
// first. The paths it gives may be read afterwards.
QStringList _spotlight_placeholder_image_paths();
// The candidate folders named by the variable's text, in order; a drive
// letter's colon does not split on Windows.
QStringList spotlight_placeholder_candidates(const QString& variable, bool windows);

// Reads and decodes pictures on a few worker threads and answers on the
// thread that owns it (the GUI thread) through a UICallbackBridge. Reads of
// one source that overlap share one fetch, decoded for the largest bound
// asked meanwhile. Its destruction cancels downloads and waits for them.
class SpotlightImageLoader : public QObject {
    Q_OBJECT
public:
    explicit SpotlightImageLoader(int max_threads = 4, QObject* parent = nullptr);
    ~SpotlightImageLoader() override;

    // The loader of the application (made on first use, on the GUI thread).
    static SpotlightImageLoader* instance();

    // `done` gets the decoded picture (null when it cannot be read or
    // decoded), later and only while `receiver` (not null) exists.
    void load(const QString& source, double timeout_seconds, QObject* receiver,
              std::function<void(const QImage&)> done);
    // Decoded for `bound` (spotlight_decode_image); an invalid bound asks for
    // the whole picture. `done` also learns whether it was scaled down.
    void load(const QString& source, double timeout_seconds, QSize bound, QObject* receiver,
              std::function<void(const QImage&, bool reduced)> done);

    // Sources being read now.
    int pending() const { return static_cast<int>(waiting_.size()); }

private:
    struct Waiter {
        QPointer<QObject> receiver;
        QSize bound;
        double timeout_seconds = 0.0;
        std::function<void(const QImage&, bool)> done;
    };
    // The bound a read under way decodes for; later waiters widen it until
    // the worker takes it. The map is the GUI thread's; the fields are
    // shared with the worker under active_mutex_.
    struct Read {
        QSize bound;
        bool taken = false;
    };
    void finish(const QString& source, const QImage& image, bool reduced, QSize used);

    QThreadPool* pool_ = nullptr;
    UICallbackBridge* bridge_ = nullptr;
    // The cancel flags of the reads under way, set all at once on destruction.
    std::mutex active_mutex_;
    bool stopping_ = false;
    std::set<std::atomic<bool>*> active_;
    std::map<QString, std::shared_ptr<Read>> reads_;
    std::map<QString, std::vector<Waiter>> waiting_;
};

}  // namespace ostrevan
