#include "tests/support/test_home.h"

#include "manager/account/credential_store.h"
#include "tests/support/managed_fake_comfyui.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace ostrevan::test {

int closed_port() {
    // A port below the ephemeral range that nothing listens on, so a
    // connection is refused at once instead of waiting for a time-out, and
    // no client connection of this or another test takes it as its own.
    static const int port = free_tcp_port();
    return port;
}

QString closed_url() {
    return QStringLiteral("http://127.0.0.1:%1").arg(closed_port());
}

void point_services_at_closed_port(QProcessEnvironment& env) {
    const QString closed = closed_url();
    env.insert(QStringLiteral("OSTREVAN_UPDATE_BASE_URL"), closed + QStringLiteral("/api/updates"));
    env.insert(QStringLiteral("OV_SUPABASE_URL"), QStringLiteral("https://127.0.0.1:%1").arg(closed_port()));
    env.insert(QStringLiteral("OV_SPOTLIGHT_API_BASE_URL"), closed);
    env.insert(QStringLiteral("OV_ACCOUNT_PORTAL_URL"), closed + QStringLiteral("/account"));
    env.insert(QStringLiteral("OSTREVAN_WEBSITE_URL"), closed);
    env.insert(QStringLiteral("OSTREVAN_FFMPEG_BASE_URL"), closed + QStringLiteral("/ffmpeg"));
    env.insert(QStringLiteral("OSTREVAN_MODEL_CATALOG_URL"), closed + QStringLiteral("/model-list.json"));
    env.insert(QStringLiteral("OSTREVAN_COMFYUI_REPO_URL"), closed + QStringLiteral("/ComfyUI.git"));
    env.insert(QStringLiteral("OSTREVAN_PYTORCH_INDEX_URL"), closed + QStringLiteral("/whl/cu124"));
}

TestHome::TestHome() {
    EXPECT_TRUE(dir_.isValid());
    path_ = QDir(dir_.path()).canonicalPath();
    had_home_ = qEnvironmentVariableIsSet("HOME");
    old_home_ = qgetenv("HOME");
    qputenv("HOME", path_.toUtf8());
    AppContext context = AppContext::for_home(path_);
    // Managed ComfyUI install sources: nothing reaches the network.
    context.env.comfyui_repo_url = closed_url() + QStringLiteral("/ComfyUI.git");
    context.env.pytorch_index_url = closed_url() + QStringLiteral("/whl/cu124");
    context.env.git_windows_installer_url = closed_url() + QStringLiteral("/Git-installer.exe");
    context.env.model_catalog_url = closed_url() + QStringLiteral("/model-list.json");
    // The hosted account backend (https only): nothing listens there.
    context.env.supabase_url = QStringLiteral("https://127.0.0.1:%1").arg(closed_port());
    // The Spotlight service: a page reload reaches nothing.
    context.env.spotlight_api_base_url = closed_url();
    // The update server.
    context.env.update_base_url = closed_url() + QStringLiteral("/api/updates");
    // The ffmpeg builds.
    context.env.ffmpeg_base_url = closed_url() + QStringLiteral("/ffmpeg");
    // A main window starts on the Spotlight page, whose lanes move and
    // repaint every 16 ms; a window test that is not about it builds the
    // window without it (tests of the page turn it on in the settings).
    context.env.enable_spotlight = false;
    context.env.website_url = closed_url();
    AppContext::install(std::move(context));
    // Secrets stay in memory, one store per test; only the store's own
    // integration test reaches the platform's.
    install_credential_store(make_memory_credential_store(true));
}

TestHome::~TestHome() {
    install_credential_store(make_memory_credential_store(true));
    if (had_home_) {
        qputenv("HOME", old_home_);
    } else {
        qunsetenv("HOME");
    }
}

void TestHome::write(const QString& relative, const QByteArray& bytes) const {
    const QString p = file(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << p.toStdString();
    f.write(bytes);
}

QByteArray TestHome::read(const QString& relative) const {
    QFile f(file(relative));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void BridgeHomeTest::SetUp() {
    home.write(QStringLiteral(".ostrevan/.keep"), "");
    AppContext context = app_context();
    context.own_files_dir =
        home.file(QStringLiteral("bridge/app/manager"));  // its grandparent holds workflows
    AppContext::install(context);
}

int file_mode(const QString& path) {
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

bool process_gone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype paren = text.lastIndexOf(')');
    return paren < 0 || text.mid(paren + 2, 1) == "Z";
}

QString fixture_path(const QString& name) {
    return QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui/") + name;
}

QByteArray fixture_bytes(const QString& name) {
    QFile f(fixture_path(name));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name.toStdString();
        return {};
    }
    return f.readAll();
}

QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace ostrevan::test
