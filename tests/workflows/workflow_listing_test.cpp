#include "manager/workflows/workflow_listing.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/service/service_state.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <vector>

namespace ostrevan {
namespace {

class WorkflowListingTest : public test::HomeTest {
protected:
    void SetUp() override {
        Json settings = Json::object();
        settings["port"] = test::closed_port();
        settings["local_comfyui_port"] = test::closed_port();
        settings["local_workflows_dir"] = u8(home.file(QStringLiteral("linked")));
        settings["comfyui_path"] = u8(home.file(QStringLiteral("Comfy")));
        ASSERT_TRUE(save_config(settings));
    }

    static QByteArray prompt_named(const QString& name) {
        return QStringLiteral(R"({"name": "%1", "1": {"class_type": "SaveImage", "inputs": {"images": ["2", 0]}}})")
            .arg(name)
            .toUtf8();
    }
};

// The user folders are read side by side, but the list keeps their order:
// the linked folder first, each folder's files by name, an id listed once,
// from its first file that can be read.
TEST_F(WorkflowListingTest, FoldersKeepTheirOrderAndEachIdComesFromItsFirstReadableFile) {
    std::vector<std::string> want;
    home.write(QStringLiteral("linked/a.json"), prompt_named(QStringLiteral("linked a")));
    want.push_back("a Local linked a");
    home.write(QStringLiteral("linked/b.json"), "{ not json");
    home.write(QStringLiteral("linked/c.json"), "[1, 2]");
    // Enough files that several threads share the reading.
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        home.write(QStringLiteral("linked/%1.json").arg(id), prompt_named(QStringLiteral("linked ") + id));
        want.push_back(id.toStdString() + " Local linked " + id.toStdString());
    }
    const QString comfy = QStringLiteral("Comfy/user/default/workflows/");
    home.write(comfy + QStringLiteral("a.json"), prompt_named(QStringLiteral("comfy a")));
    home.write(comfy + QStringLiteral("b.json"), prompt_named(QStringLiteral("comfy b")));
    want.push_back("b AutoLocal comfy b");
    home.write(comfy + QStringLiteral("c.json"), "");
    home.write(comfy + QStringLiteral("e.json"), prompt_named(QStringLiteral("comfy e")));
    want.push_back("e AutoLocal comfy e");

    const WorkflowListing listing = collect_workflow_listing(load_config(), home.file(QStringLiteral("none")));
    std::vector<std::string> got;
    for (const Json& entry : listing.user) {
        got.push_back(entry.value("id", "") + " " + entry.value("source", "") + " " + entry.value("name", ""));
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(listing.user_reports.size(), listing.user.size());
    for (const auto& report : listing.user_reports) EXPECT_TRUE(report);
    // The cache holds the file that was listed.
    const std::optional<QString> cached = get_cached_workflow_path(QStringLiteral("b"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(read_json_file(*cached).value_or(Json()).value("name", ""), "comfy b");
    const std::optional<QString> unread = get_cached_workflow_path(QStringLiteral("c"));
    ASSERT_TRUE(unread);
    EXPECT_FALSE(QFileInfo::exists(*unread));
}

}  // namespace
}  // namespace ostrevan
