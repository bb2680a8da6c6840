// The feed's pictures: which sources are read and how, the byte and pixmap
// caches with their bounds, loading off the GUI thread, the placeholder
// pool, the tolerant integer and the back arrow.
#include "manager/spotlight/spotlight_images.h"

#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "tests/support/fake_spotlight.h"
#include "tests/support/picture_bombs.h"
#include "tests/support/test_home.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <sys/inotify.h>
#include <unistd.h>

namespace ostrevan {
namespace {

using test::FakeImageServer;
using test::HomeTest;

QByteArray encoded(const char* format, QSize size = {8, 6}, QColor color = Qt::red) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

bool raises(const QString& source, double timeout = 5.0) {
    try {
        _spotlight_fetch_image_bytes(source, timeout);
    } catch (const std::runtime_error&) {
        return true;
    }
    return false;
}

class ImagesTest : public HomeTest {
protected:
    void SetUp() override {
        spotlight_clear_image_bytes_cache();
        spotlight_set_byte_cache_capacity(SpotlightImageLimits{}.byte_cache_bytes);
        SpotlightPixmapCache::instance().clear();
        SpotlightPixmapCache::instance().set_capacity(SpotlightPixmapLimits{}.cache_bytes);
        png = encoded("PNG");
    }
    void TearDown() override {
        qunsetenv("OV_SPOTLIGHT_PLACEHOLDER_DIR");
        ASSERT_TRUE(QTest::qWaitFor([] { return SpotlightImageLoader::instance()->pending() == 0; }, 10000));
    }

    FakeImageServer& server() {
        if (!server_) server_ = std::make_unique<FakeImageServer>(home.path());
        return *server_;
    }
    // A picture file in a placeholder folder that the pool lists.
    QString pool_file(const QString& name, const QByteArray& bytes) {
        home.write(QStringLiteral("pool/") + name, bytes);
        qputenv("OV_SPOTLIGHT_PLACEHOLDER_DIR", home.file(QStringLiteral("pool")).toUtf8());
        const QStringList pool = _spotlight_placeholder_image_paths();
        const QString path = QFileInfo(home.file(QStringLiteral("pool/") + name)).canonicalFilePath();
        EXPECT_TRUE(pool.contains(path)) << path.toStdString();
        return path;
    }

    QByteArray png;
    std::unique_ptr<FakeImageServer> server_;
};

// ---- reading one source ----

TEST_F(ImagesTest, RemoteSourcesLoadOverHttpsOnly) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    struct Case {
        QString source;
        bool loads;
        const char* requested;  // the path the servers saw, null: none
    };
    const Case cases[] = {
        {s.url() + QStringLiteral("/img/a.png"), true, "/img/a.png"},
        {QStringLiteral("  ") + s.url() + QStringLiteral("/redirect-https/a.png "), true,
         "/redirect-https/a.png"},
        {s.url() + QStringLiteral("/redirect-http/a.png"), false, "/redirect-http/a.png"},
        {s.plain_url() + QStringLiteral("/img/a.png"), false, nullptr},
        {s.url() + QStringLiteral("/missing"), false, "/missing"},
        {s.url() + QStringLiteral("/big"), false, "/big"},
        {s.url() + QStringLiteral("/big-chunked"), false, "/big-chunked"},
        {QStringLiteral("mock-news-3-0"), false, nullptr},
        {QStringLiteral("ftp://127.0.0.1/a.png"), false, nullptr},
        {QStringLiteral("javascript:alert(1)"), false, nullptr},
    };
    for (const Case& c : cases) {
        const size_t before = s.journal().size();
        if (c.loads) {
            EXPECT_EQ(_spotlight_fetch_image_bytes(c.source, 5.0), png) << c.source.toStdString();
        } else {
            EXPECT_TRUE(raises(c.source)) << c.source.toStdString();
        }
        const auto journal = s.journal();
        if (!c.requested) {
            EXPECT_EQ(journal.size(), before) << c.source.toStdString();
            continue;
        }
        ASSERT_GT(journal.size(), before) << c.source.toStdString();
        EXPECT_EQ(journal[before].path, c.requested);
        EXPECT_EQ(journal[before].user_agent, "OstrevanManager/Spotlight");
        EXPECT_EQ(journal[before].accept, "image/*,*/*;q=0.8");
    }
    // The plain server never served the picture, neither asked directly nor by the redirect.
    EXPECT_EQ(s.plain_count("/img/a.png"), 0);
    EXPECT_EQ(s.count("/img/a.png"), 2);  // the direct read and the https redirect's target
    EXPECT_EQ(_spotlight_fetch_image_bytes(QStringLiteral("   "), 5.0), QByteArray());
}

TEST_F(ImagesTest, ASlowAnswerFailsAtTheTimeOut) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    EXPECT_TRUE(raises(s.url() + QStringLiteral("/slow/a.png"), 0.3));
    s.release_slow();
    EXPECT_EQ(_spotlight_fetch_image_bytes(s.url() + QStringLiteral("/slow/a.png"), 5.0), png);
}

TEST_F(ImagesTest, LocalFilesLoadOnlyFromThePlaceholderPool) {
    const QString path = pool_file(QStringLiteral("in pool.png"), png);
    EXPECT_EQ(_spotlight_fetch_image_bytes(path), png);
    EXPECT_EQ(_spotlight_fetch_image_bytes(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)), png);
    EXPECT_EQ(_spotlight_fetch_image_bytes(QStringLiteral("~/pool/in pool.png")), png);

    home.write(QStringLiteral("elsewhere/other.png"), png);
    EXPECT_TRUE(raises(home.file(QStringLiteral("elsewhere/other.png"))));
    EXPECT_TRUE(raises(QStringLiteral("file://") + home.file(QStringLiteral("elsewhere/other.png"))));
    EXPECT_TRUE(raises(QStringLiteral("/dev/zero")));

    const QString big =
        pool_file(QStringLiteral("big.png"), QByteArray(SpotlightImageLimits{}.max_image_bytes + 1, 'x'));
    EXPECT_TRUE(raises(big));
}

// ---- the byte cache ----

TEST_F(ImagesTest, AFailedPictureIsAnsweredFromTheCacheWithoutANewRequest) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    const QString missing = s.url() + QStringLiteral("/missing");
    const QString good = s.url() + QStringLiteral("/img/a.png");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(_spotlight_fetch_image_bytes_cached(missing, 5.0), QByteArray());
        EXPECT_EQ(_spotlight_fetch_image_bytes_cached(QStringLiteral(" ") + good, 5.0), png);
    }
    EXPECT_EQ(s.count("/missing"), 1);
    EXPECT_EQ(s.count("/img/a.png"), 1);
    EXPECT_EQ(spotlight_cached_image_bytes(missing), QByteArray());
    EXPECT_EQ(spotlight_cached_image_bytes(good), png);

    const qint64 cost = spotlight_byte_cache_cost();
    EXPECT_EQ(_spotlight_fetch_image_bytes_cached(QStringLiteral("  "), 5.0), QByteArray());
    EXPECT_EQ(spotlight_byte_cache_cost(), cost);
    EXPECT_FALSE(spotlight_cached_image_bytes(QStringLiteral("  ")).has_value());
}

TEST_F(ImagesTest, ACancelledReadIsNotRememberedAsAFailure) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    std::atomic<bool> cancel{true};
    EXPECT_EQ(_spotlight_fetch_image_bytes_cached(s.url() + QStringLiteral("/img/a.png"), 5.0, &cancel),
              QByteArray());
    EXPECT_FALSE(spotlight_cached_image_bytes(s.url() + QStringLiteral("/img/a.png")).has_value());
}

TEST_F(ImagesTest, ByteCacheEvictsTheLeastRecentlyUsedBeyondItsBound) {
    const QByteArray bytes(1000, 'p');
    const QString a = pool_file(QStringLiteral("a.png"), bytes);
    const QString b = pool_file(QStringLiteral("b.png"), bytes);
    const QString c = pool_file(QStringLiteral("c.png"), bytes);
    _spotlight_fetch_image_bytes_cached(a);
    const qint64 one = spotlight_byte_cache_cost();
    spotlight_set_byte_cache_capacity(one * 2);
    _spotlight_fetch_image_bytes_cached(b);
    _spotlight_fetch_image_bytes_cached(a);  // a used last
    _spotlight_fetch_image_bytes_cached(c);
    EXPECT_TRUE(spotlight_cached_image_bytes(a).has_value());
    EXPECT_FALSE(spotlight_cached_image_bytes(b).has_value());
    EXPECT_TRUE(spotlight_cached_image_bytes(c).has_value());
    EXPECT_LE(spotlight_byte_cache_cost(), one * 2);
}

TEST(CostLruTest, KeepsTheBoundAndTheUseOrder) {
    CostLru<int> lru(10);
    lru.store(QStringLiteral("a"), 1, 4);
    lru.store(QStringLiteral("b"), 2, 4);
    EXPECT_EQ(lru.find(QStringLiteral("a")), 1);
    lru.store(QStringLiteral("c"), 3, 4);  // b goes
    EXPECT_FALSE(lru.contains(QStringLiteral("b")));
    EXPECT_EQ(lru.total_cost(), 8);
    lru.store(QStringLiteral("a"), 5, 2);  // replaced, not added
    EXPECT_EQ(lru.find(QStringLiteral("a")), 5);
    EXPECT_EQ(lru.total_cost(), 6);
    lru.store(QStringLiteral("huge"), 9, 11);  // larger than the bound: not kept
    EXPECT_FALSE(lru.contains(QStringLiteral("huge")));
    EXPECT_EQ(lru.size(), 2);
    lru.set_capacity(2);
    EXPECT_EQ(lru.size(), 1);
    EXPECT_TRUE(lru.contains(QStringLiteral("a")));
}

// ---- decoding and pixmaps ----

TEST_F(ImagesTest, DecodesEveryPoolFormatWebpIncluded) {
    ASSERT_TRUE(QImageWriter::supportedImageFormats().contains("webp"))
        << "qt6-image-formats-plugins missing";
    for (const char* format : {"PNG", "JPG", "BMP", "WEBP"}) {
        const QImage image = spotlight_decode_image(encoded(format, {9, 5}));
        EXPECT_EQ(image.size(), QSize(9, 5)) << format;
    }
    EXPECT_TRUE(spotlight_decode_image(QByteArray("not a picture")).isNull());
    EXPECT_TRUE(spotlight_decode_image(QByteArray()).isNull());
}

// Downloaded bytes are decoded only as the five raster formats, told by
// their first bytes: whatever else Qt could decode is refused, whatever its
// name or the type its server gave.
TEST_F(ImagesTest, OnlyRasterFormatsAreDecoded) {
    // A 1 x 1 GIF89a (Qt writes no GIF).
    const QByteArray gif =
        QByteArray::fromBase64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
    const QByteArray svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="6"><rect width="8" height="6" fill="red"/></svg>)";
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* format;  // empty: refused
    };
    const Case cases[] = {
        {"png", encoded("PNG"), "png"},
        {"jpeg", encoded("JPG"), "jpeg"},
        {"bmp", encoded("BMP"), "bmp"},
        {"webp", encoded("WEBP"), "webp"},
        {"gif", gif, "gif"},
        {"svg", svg, ""},
        {"svg behind a byte-order mark", "\xef\xbb\xbf" + svg, ""},
        {"tiff", encoded("TIFF"), ""},
        {"ppm", encoded("PPM"), ""},
        {"xpm", encoded("XPM"), ""},
        {"ico", encoded("ICO"), ""},
        {"text", "not a picture", ""},
        {"nothing", QByteArray(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spotlight_raster_format(c.bytes), QByteArray(c.format));
        const QImage image = spotlight_decode_image(c.bytes);
        EXPECT_EQ(image.isNull(), !*c.format);
        EXPECT_EQ(spotlight_decode_image(c.bytes, {4, 4}).isNull(), !*c.format);
    }
}

// A feed SVG that names local pictures, by path and by file URL: it is
// refused, and neither file is ever opened.
TEST_F(ImagesTest, AFeedSvgNeverOpensTheFilesItNames) {
    home.write(QStringLiteral("private/by-path.png"), png);
    home.write(QStringLiteral("private/by-url.png"), png);
    const QString by_path = home.file(QStringLiteral("private/by-path.png"));
    const QString by_url = QUrl::fromLocalFile(home.file(QStringLiteral("private/by-url.png"))).toString();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const QString& file :
         {home.file(QStringLiteral("private/by-path.png")), home.file(QStringLiteral("private/by-url.png"))})
        ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(file).constData(), IN_OPEN | IN_ACCESS), 0);
    const QByteArray svg = QStringLiteral(
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                               "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"6\">"
                               "<image x=\"0\" y=\"0\" width=\"8\" height=\"6\" xlink:href=\"%1\"/>"
                               "<image x=\"0\" y=\"0\" width=\"8\" height=\"6\" href=\"%2\"/></svg>")
                               .arg(by_path, by_url)
                               .toUtf8();
    FakeImageServer& s = server();
    s.add_image("feed.svg", svg, "image/svg+xml");
    s.add_image("feed.png", svg);  // named and typed as a PNG
    for (const char* name : {"/img/feed.svg", "/img/feed.png"}) {
        SCOPED_TRACE(name);
        QObject receiver;
        bool answered = false;
        QPixmap got(1, 1);
        spotlight_load_pixmap(s.url() + QString::fromLatin1(name), 5.0, &receiver, [&](const QPixmap& p) {
            answered = true;
            got = p;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
        EXPECT_EQ(s.count(name), 1);
        EXPECT_TRUE(got.isNull());
    }
    EXPECT_TRUE(spotlight_decode_image(svg).isNull());
    char events[4096];
    EXPECT_LE(read(watch, events, sizeof events), 0) << "a named file was opened";
    close(watch);
}

// The header is read first: a picture that declares more pixels than the
// budget is refused before it is decoded, however small its bytes.
TEST_F(ImagesTest, APictureOverThePixelBudgetIsRefusedFromItsHeader) {
    const QByteArray small = encoded("PNG", {100, 50});
    EXPECT_EQ(spotlight_decode_image(small, {}, nullptr, 5000).size(), QSize(100, 50));
    EXPECT_TRUE(spotlight_decode_image(small, {}, nullptr, 4999).isNull());
    EXPECT_TRUE(spotlight_decode_image(small, {10, 10}, nullptr, 4999).isNull());

    // A JPEG whose frame header says 30,000 x 30,000: decoded scaled, the
    // whole frame's rows would be worked through all the same.
    QByteArray huge = encoded("JPG", {16, 16});
    const qsizetype frame = huge.indexOf(QByteArrayView("\xff\xc0"));
    ASSERT_GT(frame, 0);
    for (const qsizetype at : {frame + 5, frame + 7}) {  // height, then width, big-endian
        huge[at] = char(30000 >> 8);
        huge[at + 1] = char(30000 & 0xff);
    }
    {
        QBuffer buffer(&huge);
        buffer.open(QIODevice::ReadOnly);
        ASSERT_EQ(QImageReader(&buffer, "jpeg").size(), QSize(30000, 30000));
    }
    EXPECT_GE(SpotlightImageLimits{}.max_image_pixels, 4096LL * 4096LL);
    EXPECT_TRUE(spotlight_decode_image(huge).isNull());
    EXPECT_TRUE(spotlight_decode_image(huge, {298, 404}).isNull());
}

// A decode costs at most twice what the largest picture the feed shows
// (4096 x 4096) needs: a picture that may animate counts twice, for the
// canvas its frames are drawn on, and Qt's own bound on a decode is set to
// the same.
TEST_F(ImagesTest, APictureBombCostsNoMoreThanTheLargestPictureShown) {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool decoded;
    };
    const Case cases[] = {
        {"an animated GIF at the largest size shown", test::gif_claiming(4096, 4096), true},
        {"an animated GIF a little larger", test::gif_claiming(4200, 4200), false},
        {"an animated GIF claiming 8000 x 8000", test::gif_claiming(8000, 8000), false},
        {"a still picture of as many pixels as two of the largest", encoded("PNG", {8192, 4096}), true},
        {"a still picture a little larger", encoded("PNG", {8192, 4100}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(!spotlight_decode_image(c.bytes).isNull(), c.decoded);
    }
    EXPECT_GT(QImageReader::allocationLimit(), 0);
    EXPECT_LE(qint64(QImageReader::allocationLimit()) * 1024 * 1024, 2LL * 4096 * 4096 * 4);
}

// Pictures are decoded just large enough to cover the bound asked for, as
// a cover-scaled widget of that size shows them; never enlarged.
TEST_F(ImagesTest, DecodesScaledDownToCoverItsBound) {
    struct Case {
        const char* format;
        QSize picture;
        QSize bound;
        QSize decoded;
        bool reduced;
    };
    const Case cases[] = {
        {"PNG", {745, 1010}, {298, 404}, {298, 404}, true},   // the card's aspect: exactly the bound
        {"JPG", {745, 1010}, {298, 404}, {298, 404}, true},   // a format that decodes scaled
        {"PNG", {1500, 500}, {298, 404}, {1212, 404}, true},  // wide: the height limits, the sides are cut
        {"PNG", {350, 1500}, {298, 404}, {298, 1278}, true},  // tall: the width limits (rounded up)
        {"PNG", {200, 150}, {298, 404}, {200, 150}, false},   // smaller than the bound: as it is
        {"PNG", {298, 450}, {298, 404}, {298, 450}, false},   // covers it at its own size: as it is
        {"PNG", {745, 1010}, {}, {745, 1010}, false},         // no bound: whole
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.format << " " << k.picture.width() << "x" << k.picture.height());
        bool reduced = !k.reduced;
        const QImage image = spotlight_decode_image(encoded(k.format, k.picture), k.bound, &reduced);
        EXPECT_EQ(image.size(), k.decoded);
        EXPECT_EQ(reduced, k.reduced);
        EXPECT_EQ(spotlight_cover_size(k.picture, k.bound), k.decoded);
    }
    EXPECT_TRUE(spotlight_decode_image(QByteArray("not a picture"), {10, 10}).isNull());
}

TEST_F(ImagesTest, APictureStoredTurnedIsBoundUpright) {
    // Stored 2020 x 1490 with an orientation that turns it upright to 1490 x 2020.
    QImage stored(2020, 1490, QImage::Format_RGB32);
    stored.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(stored));
    ASSERT_EQ(spotlight_decode_image(bytes).size(), QSize(1490, 2020));
    EXPECT_EQ(spotlight_decode_image(bytes, {596, 808}).size(), QSize(596, 808));
}

TEST_F(ImagesTest, ScaledPicturesServeOnlyWhoTheyCover) {
    SpotlightPixmapCache& cache = SpotlightPixmapCache::instance();
    QPixmap small(300, 400), large(600, 800), whole(1000, 1000);
    cache.store(QStringLiteral("a"), small, true);
    EXPECT_EQ(cache.find(QStringLiteral("a"), {300, 400}).cacheKey(), small.cacheKey());
    EXPECT_TRUE(cache.find(QStringLiteral("a"), {301, 400}).isNull());
    EXPECT_TRUE(cache.find(QStringLiteral("a"), QSize()).isNull());  // the whole picture is asked
    // The larger scaled picture replaces the smaller, never the reverse.
    cache.store(QStringLiteral("a"), large, true);
    cache.store(QStringLiteral("a"), small, true);
    EXPECT_EQ(cache.find(QStringLiteral("a"), {300, 400}).cacheKey(), large.cacheKey());
    // The whole picture serves every need and stays.
    cache.store(QStringLiteral("a"), whole);
    cache.store(QStringLiteral("a"), large, true);
    EXPECT_EQ(cache.find(QStringLiteral("a"), {4000, 4000}).cacheKey(), whole.cacheKey());
    EXPECT_EQ(cache.find(QStringLiteral("a"), QSize()).cacheKey(), whole.cacheKey());
}

// Overlapping asks of one source with different bounds: one fetch, decoded
// for the largest; a later, larger ask decodes again from the cached bytes.
TEST_F(ImagesTest, OneReadPerSourceDecodedForTheLargestBound) {
    FakeImageServer& s = server();
    s.add_image("big.png", encoded("PNG", {1490, 2020}));
    const QString source = s.url() + QStringLiteral("/slow/big.png");
    QObject receiver;
    QPixmap got_small, got_large;
    EXPECT_TRUE(spotlight_load_pixmap(source, 10.0, QSize(200, 270), &receiver, [&](const QPixmap& p) {
                    got_small = p;
                }).isNull());
    EXPECT_TRUE(spotlight_load_pixmap(source, 10.0, QSize(596, 808), &receiver, [&](const QPixmap& p) {
                    got_large = p;
                }).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.count("/slow/big.png") == 1; }, 10000));
    s.release_slow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got_small.isNull() && !got_large.isNull(); }, 10000));
    EXPECT_EQ(got_large.size(), QSize(596, 808));
    EXPECT_EQ(got_small.cacheKey(), got_large.cacheKey());

    QPixmap got_larger;
    EXPECT_TRUE(spotlight_load_pixmap(source, 10.0, QSize(745, 1010), &receiver, [&](const QPixmap& p) {
                    got_larger = p;
                }).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got_larger.isNull(); }, 10000));
    EXPECT_EQ(got_larger.size(), QSize(745, 1010));
    EXPECT_EQ(s.count("/slow/big.png"), 1);
    // The smaller asks now get the larger picture at once.
    EXPECT_EQ(spotlight_load_pixmap(source, 10.0, QSize(596, 808), &receiver, nullptr).cacheKey(),
              got_larger.cacheKey());
}

TEST_F(ImagesTest, PixmapCacheIsBoundedByCostLeastRecentlyUsedFirst) {
    SpotlightPixmapCache& cache = SpotlightPixmapCache::instance();
    QPixmap pix(100, 100);
    pix.fill(Qt::blue);
    const qint64 each = SpotlightPixmapCache::cost(pix);
    EXPECT_EQ(each, 100 * 100 * pix.depth() / 8);
    cache.set_capacity(each * 2);
    cache.store(QStringLiteral("a"), pix);
    cache.store(QStringLiteral("b"), pix);
    EXPECT_FALSE(cache.find(QStringLiteral("a")).isNull());
    cache.store(QStringLiteral("c"), pix);
    EXPECT_TRUE(cache.find(QStringLiteral("b")).isNull());
    EXPECT_FALSE(cache.find(QStringLiteral("a")).isNull());
    EXPECT_FALSE(cache.find(QStringLiteral(" c ")).isNull());
    cache.store(QStringLiteral("null"), QPixmap());
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(SpotlightPixmapLimits{}.cache_bytes, 256LL * 1024 * 1024);
    EXPECT_EQ(SpotlightImageLimits{}.byte_cache_bytes, 64LL * 1024 * 1024);
    EXPECT_EQ(SpotlightImageLimits{}.max_image_bytes, 16LL * 1024 * 1024);
}

TEST_F(ImagesTest, PicturesAreReadOffTheGuiThreadAndAnsweredOnIt) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    const QString source = s.url() + QStringLiteral("/slow/a.png");
    QObject receiver;
    int calls = 0;
    QPixmap got;
    QThread* answered_on = nullptr;
    const auto done = [&](const QPixmap& p) {
        ++calls;
        got = p;
        answered_on = QThread::currentThread();
    };
    // The server holds the answer: the call returns at once all the same.
    EXPECT_TRUE(spotlight_load_pixmap(source, 10.0, &receiver, done).isNull());
    EXPECT_TRUE(spotlight_load_pixmap(source, 10.0, &receiver, done).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.count("/slow/a.png") == 1; }, 10000));
    EXPECT_EQ(calls, 0);
    s.release_slow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 10000));
    EXPECT_EQ(got.size(), QSize(8, 6));
    EXPECT_EQ(answered_on, qApp->thread());
    EXPECT_EQ(s.count("/slow/a.png"), 1);  // the overlapping reads shared one fetch

    // Decoded once: the next call answers at once from the pixmap cache.
    const QPixmap cached = spotlight_load_pixmap(source, 10.0, &receiver, done);
    EXPECT_EQ(cached.cacheKey(), got.cacheKey());
    EXPECT_EQ(calls, 2);
}

TEST_F(ImagesTest, AnswersForAReceiverThatIsGoneAreDropped) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    int calls = 0;
    auto receiver = std::make_unique<QObject>();
    spotlight_load_pixmap(s.url() + QStringLiteral("/slow/a.png"), 10.0, receiver.get(),
                          [&](const QPixmap&) { ++calls; });
    receiver.reset();
    s.release_slow();
    ASSERT_TRUE(QTest::qWaitFor([] { return SpotlightImageLoader::instance()->pending() == 0; }, 10000));
    EXPECT_EQ(calls, 0);
}

TEST_F(ImagesTest, AnUnreadableSourceAnswersANullPixmap) {
    QObject receiver;
    bool answered = false;
    QPixmap got(1, 1);
    spotlight_load_pixmap(QStringLiteral("mock-news-1-0"), 6.0, &receiver, [&](const QPixmap& p) {
        answered = true;
        got = p;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
    EXPECT_TRUE(got.isNull());
}

TEST_F(ImagesTest, DestroyingALoaderCancelsItsDownloads) {
    FakeImageServer& s = server();
    s.add_image("a.png", png);
    const QString source = s.url() + QStringLiteral("/slow/a.png");
    {
        SpotlightImageLoader loader(1);
        QObject receiver;
        loader.load(source, 30.0, &receiver,
                    [](const QImage&) { ADD_FAILURE() << "answered after destruction"; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.count("/slow/a.png") == 1; }, 10000));
    }  // the server still holds the answer: only the cancel ends the read
    EXPECT_FALSE(spotlight_cached_image_bytes(source).has_value());
    QCoreApplication::processEvents();
}

struct FakePictureWidget {
    int shown = 0;
    QPixmap last;
    void set_source_pixmap(const QPixmap& p) {
        ++shown;
        last = p;
    }
};

TEST(SpotlightPixmapsTest, ApplyShowsNonNullPixmapsOnly) {
    FakePictureWidget widget;
    _spotlight_apply_pixmap(&widget, QPixmap());
    EXPECT_EQ(widget.shown, 0);
    QPixmap pix(3, 3);
    pix.fill(Qt::green);
    _spotlight_apply_pixmap(&widget, pix);
    EXPECT_EQ(widget.shown, 1);
    EXPECT_EQ(widget.last.cacheKey(), pix.cacheKey());
    _spotlight_apply_pixmap(static_cast<FakePictureWidget*>(nullptr), pix);
}

TEST(SpotlightPixmapsTest, TriangleIconPointsLeft) {
    const QImage image = _spotlight_make_triangle_icon().pixmap(12, 12).toImage();
    ASSERT_EQ(image.size(), QSize(12, 12));
    EXPECT_EQ(image.pixelColor(6, 6).rgb(), QColor(0x9a, 0x9a, 0xa2).rgb());
    EXPECT_EQ(image.pixelColor(6, 6).alpha(), 255);
    for (const QPoint corner : {QPoint(0, 0), QPoint(11, 11), QPoint(10, 6), QPoint(3, 2), QPoint(3, 10)}) {
        EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    }
    EXPECT_EQ(_spotlight_make_triangle_icon(4, Qt::red).availableSizes().value(0), QSize(10, 10));
    const QImage red = _spotlight_make_triangle_icon(20, Qt::red).pixmap(20, 20).toImage();
    EXPECT_EQ(red.pixelColor(10, 10).rgb(), QColor(Qt::red).rgb());
}

// ---- the tolerant integer ----

TEST(SpotlightSafeIntTest, RoundsHalfToEvenAndFallsBack) {
    struct Case {
        const char* value;  // null: no value
        qint64 expected;
    };
    const Case cases[] = {{R"("7.5")", 8},  {"2.5", 2},  {"3.5", 4},        {"true", 1},     {"false", 0},
                          {nullptr, 5},     {"null", 5}, {R"("seven")", 5}, {"Infinity", 5}, {"NaN", 5},
                          {R"("-inf")", 5}, {"[1]", 5},  {R"(" 12 ")", 12}, {"-0.5", 0}};
    for (const Case& c : cases) {
        std::optional<Json> value;
        if (c.value) {
            value = parse_json(c.value);
            ASSERT_TRUE(value.has_value()) << c.value;
        }
        EXPECT_EQ(_spotlight_safe_int(value ? &*value : nullptr, 5), c.expected)
            << (c.value ? c.value : "none");
    }
}

// ---- the placeholder pool ----

TEST(SpotlightPoolTest, CandidateFoldersSplitAtSemicolonsCommasAndColons) {
    const QString home = app_context().home;
    struct Case {
        const char* text;
        bool windows;
        QStringList folders;
    };
    const Case cases[] = {
        {"/a;/b,/c:/d",
         false,
         {QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c"), QStringLiteral("/d")}},
        {R"(C:\pics;D:\more)", true, {QStringLiteral(R"(C:\pics)"), QStringLiteral(R"(D:\more)")}},
        {R"(C:\pics;D:\more)",
         false,
         {QStringLiteral("C"), QStringLiteral(R"(\pics)"), QStringLiteral("D"), QStringLiteral(R"(\more)")}},
        {" ~/p ;; , ~ ", false, {home + QStringLiteral("/p"), home}},
        {"", false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spotlight_placeholder_candidates(QString::fromLatin1(c.text), c.windows), c.folders)
            << c.text;
}

class PoolTest : public HomeTest {
protected:
    void TearDown() override { qunsetenv("OV_SPOTLIGHT_PLACEHOLDER_DIR"); }
    QString put(const QString& relative) {
        home.write(relative, "img");
        return QFileInfo(home.file(relative)).canonicalFilePath();
    }
    void use(const QStringList& candidates) {
        qputenv("OV_SPOTLIGHT_PLACEHOLDER_DIR", candidates.join(QLatin1Char(';')).toUtf8());
    }
};

TEST_F(PoolTest, ManifestEntriesInterleaveTheirCategoriesThenTheWalkAddsTheRest) {
    const QString x1 = put(QStringLiteral("p/x1.png"));
    const QString x2 = put(QStringLiteral("p/x2.jpg"));
    const QString y1 = put(QStringLiteral("p/y1.webp"));
    const QString z1 = put(QStringLiteral("p/z/z1.png"));
    const QString plain = put(QStringLiteral("p/plain.bmp"));
    const QString extra = put(QStringLiteral("p/sub/extra.JPEG"));
    put(QStringLiteral("p/notes.txt"));
    home.write(QStringLiteral("p/_manifest.json"), R"([
        {"file": "x1.png", "category": " X "}, {"file": "x2.jpg", "category": "x"}, {"file": "y1.webp", "category": "y"},
        {"file": "z/z1.png"}, {"file": "plain.bmp"}, {"file": "missing.png", "category": "x"}, {"file": "notes.txt"},
        {"file": ""}, 7])");
    use({home.file(QStringLiteral("p"))});
    const QStringList pool = _spotlight_placeholder_image_paths();
    ASSERT_EQ(pool.size(), 6);
    EXPECT_EQ(pool.mid(0, 5), (QStringList{x1, y1, z1, x2, plain}));
    EXPECT_EQ(pool.at(5), extra);
}

TEST_F(PoolTest, WalkSkipsHiddenNamesAndGoesFiveFoldersDeep) {
    const QString five = put(QStringLiteral("p/1/2/3/4/5/five.png"));
    put(QStringLiteral("p/1/2/3/4/5/6/six.png"));
    put(QStringLiteral("p/.hidden.png"));
    put(QStringLiteral("p/.secret/in.png"));
    const QString top = put(QStringLiteral("p/top.png"));
    home.write(QStringLiteral("p/_manifest.json"), "{not json");
    use({home.file(QStringLiteral("p")), home.file(QStringLiteral("p/top.png")),
         home.file(QStringLiteral("nowhere"))});
    const QStringList pool = _spotlight_placeholder_image_paths();
    EXPECT_EQ(pool, (QStringList{top, five}));
}

TEST_F(PoolTest, PoolStopsAtTwoHundredAndFortyPaths) {
    for (int i = 0; i < 150; ++i) put(QStringLiteral("a/%1.png").arg(i));
    for (int i = 0; i < 150; ++i) put(QStringLiteral("b/%1.png").arg(i));
    const QString single = put(QStringLiteral("single.png"));
    use({home.file(QStringLiteral("single.png")), home.file(QStringLiteral("a")),
         home.file(QStringLiteral("b"))});
    const QStringList pool = _spotlight_placeholder_image_paths();
    EXPECT_EQ(pool.size(), 240);
    EXPECT_EQ(pool.first(), single);
    EXPECT_EQ(QSet<QString>(pool.begin(), pool.end()).size(), 240);
}

TEST_F(PoolTest, WithoutTheVariableTheUsualFoldersAreSearchedInOrder) {
    const QString downloads = put(QStringLiteral("Downloads/ostrevan_placeholders/d.png"));
    const QString documents = put(QStringLiteral("Documents/Ostrevan/Spotlight/images/i.png"));
    const QString parent = put(QStringLiteral("Documents/Ostrevan/Spotlight/s.png"));
    qunsetenv("OV_SPOTLIGHT_PLACEHOLDER_DIR");
    EXPECT_EQ(_spotlight_placeholder_image_paths(), (QStringList{documents, parent, downloads}));
}

}  // namespace
}  // namespace ostrevan
