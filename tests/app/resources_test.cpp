/*
 * Builds real folders under the fixture's home and checks which paths the lookup functions pick
 * from them: the bridge folder, the program's resource and own files folders, icons, images and
 * workflow names. The helpers create folders and return their paths, which then go into a
 * BridgeSearch or ProgramPlaces value, so nearly all checks are independent of where the test
 * program itself lies. Several tests add files or change modes between calls and rely on what
 * earlier steps left behind, so their statements can't be reordered freely.
 */
#include "manager/app/resources.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrevan {
namespace {

// Paths are compared as std::string so that a failed check prints them as readable text.
std::string s(const QString& q) {
    return q.toStdString();
}

class ResourcesTest : public test::HomeTest {
protected:
    // mkpath also succeeds for a folder that already exists, so tests can call this for
    // overlapping paths. A failure is reported but doesn't stop the test.
    QString dir(const QString& rel) {
        const QString p = home.file(rel);
        EXPECT_TRUE(QDir().mkpath(p)) << s(p);
        return p;
    }
    // The workflows subfolder is what makes a folder qualify; one made with dir() alone is passed
    // over by the search. Called on an existing folder, this only adds the subfolder.
    QString bridge(const QString& rel) {
        const QString p = dir(rel);
        dir(rel + QStringLiteral("/workflows"));
        return p;
    }
    void touch(const QString& rel) { home.write(rel, "x"); }

    // A program twelve folders deep, its own files elsewhere.
    BridgeSearch deep_search() {
        // The chain is t/x1/x2/.../x12, with x12 as the program's folder. Going up from there, x11
        // is the first ancestor, x3 the ninth and x2 the tenth, which are the numbers the walk
        // tests depend on.
        QString chain = QStringLiteral("t");
        for (int i = 1; i <= 12; ++i) chain += QStringLiteral("/x%1").arg(i);
        dir(chain);
        // Both environment values and the resource folder stay unset here, so those steps offer
        // nothing until a test fills them in.
        BridgeSearch search;
        search.home = home.path();
        // No file is created at this path; the search only needs to know which folder to start
        // from.
        search.places.program_file = home.file(chain + QStringLiteral("/prog"));
        // The own files share nothing with the program's chain below t, so a folder found at t/own
        // can only come from the walk that starts here.
        search.places.own_files_dir = dir(QStringLiteral("t/own/manager"));
        return search;
    }
};

TEST_F(ResourcesTest, EnvironmentChoosesTheBridgeFolderWhenItQualifies) {
    BridgeSearch search = deep_search();
    // This is x12 itself, which deep_search() already made. Being the nearest candidate of the
    // walk, it is the answer whenever the environment yields nothing.
    const QString beside_program = bridge(QStringLiteral("t/x1/x2/x3/x4/x5/x6/x7/x8/x9/x10/x11/x12"));
    const QString env_bridge = bridge(QStringLiteral("env_bridge"));
    const QString other = bridge(QStringLiteral("kelvarro_bridge"));
    const QString not_bridge = dir(QStringLiteral("plain"));

    struct Case {
        const char* name;
        QString ostrevan;
        QString kelvarro;
        QString expected;
    };
    // The second and third rows differ in one point: a first variable that is set but doesn't
    // qualify ends the environment step, while an empty one hands over to the second variable.
    const Case cases[] = {
        {"ostrevan wins over the program's folder", env_bridge, other, env_bridge},
        {"non-qualifying ostrevan: kelvarro not tried", not_bridge, other, beside_program},
        {"empty ostrevan: kelvarro", QString(), other, other},
        {"missing folder", home.file(QStringLiteral("nope")), QString(), beside_program},
        {"tilde expanded", QStringLiteral("~/env_bridge"), QString(), env_bridge},
        {"neither set", QString(), QString(), beside_program},
    };
    for (const Case& c : cases) {
        search.ostrevan_env = c.ostrevan;
        search.kelvarro_env = c.kelvarro;
        EXPECT_EQ(s(_find_bridge_dir(search)), s(c.expected)) << c.name;
    }
}

TEST_F(ResourcesTest, WalkUpwardsReachesTheNinthAncestorOnly) {
    BridgeSearch search = deep_search();
    // Nine steps up from x12 is x3, since 12 - 9 = 3. This is the last folder the walk still looks
    // at.
    const QString ninth = bridge(QStringLiteral("t/x1/x2/x3"));  // x12 is the program's folder
    EXPECT_EQ(s(_find_bridge_dir(search)), s(ninth));
}

// One step further than the test above: 12 - 10 = 2, so x2 qualifies but is out of reach. The own
// files lie in t/own/manager, whose grandparent is t. That fallback is returned although t has no
// workflows folder, so a result of the search isn't proof that the folder qualifies.
TEST_F(ResourcesTest, TenthAncestorIsNotFoundAndTheFallbackIsTheGrandparent) {
    BridgeSearch search = deep_search();
    bridge(QStringLiteral("t/x1/x2"));  // the tenth folder above x12
    // Steps 3 and 4 find nothing; step 5: the own files' grandparent.
    EXPECT_EQ(s(_find_bridge_dir(search)), s(home.file(QStringLiteral("t"))));
}

TEST_F(ResourcesTest, ResourceFolderThenOwnFilesWalk) {
    BridgeSearch search = deep_search();
    search.places.resource_dir = bridge(QStringLiteral("res"));
    EXPECT_EQ(s(_find_bridge_dir(search)), s(search.places.resource_dir));

    // res2 has no workflows folder, so the resource step is skipped and the walk from
    // t/own/manager finds its parent.
    search.places.resource_dir = dir(QStringLiteral("res2"));
    const QString above_own = bridge(QStringLiteral("t/own"));
    EXPECT_EQ(s(_find_bridge_dir(search)), s(above_own));
}

TEST_F(ResourcesTest, UntrustedFoldersArePassedOverInTheWalk) {
    BridgeSearch search = deep_search();
    // The nearer folder is one step above the program, the farther one three. Both have a
    // workflows folder, so only ownership and mode can make the walk prefer the farther one.
    const QString near = bridge(QStringLiteral("t/x1/x2/x3/x4/x5/x6/x7/x8/x9/x10/x11"));
    const QString far = bridge(QStringLiteral("t/x1/x2/x3/x4/x5/x6/x7/x8/x9"));
    // chmod sets exactly these bits whatever the umask is, which creating the folder with a mode
    // wouldn't guarantee.
    ASSERT_EQ(::chmod(QFile::encodeName(near).constData(), 0775), 0);  // group-writable
    EXPECT_FALSE(folder_is_trusted(near));
    EXPECT_EQ(s(_find_bridge_dir(search)), s(far));

    // Giving a folder to another user normally needs root; without that right the test ends at
    // this assertion. With both candidates now refused, the search drops to the fallback t.
    ASSERT_EQ(::chown(QFile::encodeName(far).constData(), 12345, 12345), 0);  // another user's
    EXPECT_FALSE(folder_is_trusted(far));
    EXPECT_EQ(s(_find_bridge_dir(search)), s(home.file(QStringLiteral("t"))));

    // A folder the user names explicitly is taken as it is.
    search.ostrevan_env = near;
    // The folder is still group-writable at this point, which is what shows that the environment
    // step doesn't apply the mode check. The chmod below must therefore stay after this line.
    EXPECT_EQ(s(_find_bridge_dir(search)), s(near));

    ASSERT_EQ(::chmod(QFile::encodeName(near).constData(), 0755), 0);
    EXPECT_TRUE(folder_is_trusted(near));
}

// Going from the program's path, the resource folder is looked for at ../Resources,
// ../share/ostrevan-manager and beside the program in resources. If one is found, the own files
// are its manager subfolder, otherwise the manager folder beside the program.
TEST_F(ResourcesTest, PackagedLayouts) {
    struct Case {
        const char* name;
        QString program;
        QString resource;
        QString own;
    };
    // Only the folders are created, neither the programs nor the manager subfolders. The expected
    // own files path is thus worked out without being checked on disk.
    dir(QStringLiteral("mac/Ostrevan.app/Contents/MacOS"));
    const QString mac_res = dir(QStringLiteral("mac/Ostrevan.app/Contents/Resources"));
    dir(QStringLiteral("unix/bin"));
    const QString unix_res = dir(QStringLiteral("unix/share/ostrevan-manager"));
    const QString win_res = dir(QStringLiteral("win/resources"));
    dir(QStringLiteral("build"));
    dir(QStringLiteral("nores/Ostrevan.app/Contents/MacOS"));
    const Case cases[] = {
        {"macOS bundle", home.file(QStringLiteral("mac/Ostrevan.app/Contents/MacOS/Ostrevan")), mac_res,
         mac_res + QStringLiteral("/manager")},
        {"install prefix", home.file(QStringLiteral("unix/bin/ostrevan-manager")), unix_res,
         unix_res + QStringLiteral("/manager")},
        {"folder beside the program", home.file(QStringLiteral("win/ostrevan-manager.exe")), win_res,
         win_res + QStringLiteral("/manager")},
        {"build tree", home.file(QStringLiteral("build/ostrevan-manager")), QString(),
         home.file(QStringLiteral("build/manager"))},
        {"bundle without resources", home.file(QStringLiteral("nores/Ostrevan.app/Contents/MacOS/Ostrevan")),
         QString(), home.file(QStringLiteral("nores/Ostrevan.app/Contents/MacOS/manager"))},
    };
    for (const Case& c : cases) {
        // The program's path is an argument, so all platforms' layouts can be checked on one
        // system.
        const ProgramPlaces p = places_for_program(c.program);
        EXPECT_EQ(s(p.program_file), s(c.program)) << c.name;
        EXPECT_EQ(s(p.resource_dir), s(c.resource)) << c.name;
        EXPECT_EQ(s(p.own_files_dir), s(c.own)) << c.name;
    }
    // This one asks about the running test program, so its file name has to end in test_app;
    // renaming the test target breaks the check below.
    const ProgramPlaces real = program_places();
    EXPECT_TRUE(QFileInfo(real.program_file).isFile());
    EXPECT_TRUE(real.program_file.endsWith(QLatin1String("test_app")));
}

TEST_F(ResourcesTest, ApplicationIconSplashAndHostIconsFolder) {
    ProgramPlaces places;
    places.own_files_dir = dir(QStringLiteral("own/manager"));
    const QString b = bridge(QStringLiteral("bridge"));

    // From here the candidates are added from the weakest to the strongest and none is removed, so
    // each new file has to win over all those before it. Adding them in another order would leave
    // some of the precedence unchecked.
    EXPECT_EQ(_find_app_icon_path(places, b), QString());
    touch(QStringLiteral("bridge/Readme_assets/vavorov_idazez.png"));
    EXPECT_EQ(s(_find_app_icon_path(places, b)), s(b + QStringLiteral("/Readme_assets/vavorov_idazez.png")));
    touch(QStringLiteral("bridge/icon.png"));
    EXPECT_EQ(s(_find_app_icon_path(places, b)), s(b + QStringLiteral("/icon.png")));
    touch(QStringLiteral("bridge/icon.svg"));
    EXPECT_EQ(s(_find_app_icon_path(places, b)), s(b + QStringLiteral("/icon.svg")));
    // Set only now, so that the checks above see the bridge folder's icons without a resource
    // folder in play.
    places.resource_dir = dir(QStringLiteral("res"));
    touch(QStringLiteral("res/manager/icon_rounded.png"));
    EXPECT_EQ(s(_find_app_icon_path(places, b)),
              s(home.file(QStringLiteral("res/manager/icon_rounded.png"))));
    touch(QStringLiteral("own/manager/icon_rounded.png"));
    EXPECT_EQ(s(_find_app_icon_path(places, b)),
              s(home.file(QStringLiteral("own/manager/icon_rounded.png"))));

    const QString app_icon = home.file(QStringLiteral("own/manager/icon_rounded.png"));
    // Without a splash file in the bridge folder the given icon path comes back as it is, even
    // when it is empty.
    EXPECT_EQ(splash_icon_path_for(b, app_icon), app_icon);
    EXPECT_EQ(splash_icon_path_for(b, QString()), QString());
    touch(QStringLiteral("bridge/icon-splash.svg"));
    EXPECT_EQ(s(splash_icon_path_for(b, app_icon)), s(b + QStringLiteral("/icon-splash.svg")));

    // Host icons: beside the own files when a folder, else under the resource folder.
    EXPECT_EQ(s(host_icons_dir_for(places)), s(home.file(QStringLiteral("res/manager/icons"))));
    const QString icons = dir(QStringLiteral("own/manager/icons"));
    EXPECT_EQ(s(host_icons_dir_for(places)), s(icons));
    places.resource_dir.clear();
    // This folder is never created, and with the resource folder cleared as well there is no place
    // left to name.
    places.own_files_dir = home.file(QStringLiteral("elsewhere"));
    EXPECT_EQ(host_icons_dir_for(places), QString());
}

TEST_F(ResourcesTest, ContextValuesAndAppImages) {
    AppContext ctx = home.context();
    ProgramPlaces places;
    places.own_files_dir = dir(QStringLiteral("own/manager"));
    places.resource_dir = dir(QStringLiteral("res"));
    BridgeSearch search;
    search.home = home.path();
    search.ostrevan_env = bridge(QStringLiteral("bridge"));
    search.places = places;
    // The context has to be filled before it is installed, since the path functions below take no
    // context argument.
    fill_resource_places(ctx, places, search);
    AppContext::install(ctx);

    EXPECT_EQ(s(BRIDGE_DIR()), s(home.file(QStringLiteral("bridge"))));
    EXPECT_EQ(s(WORKFLOWS_DIR()), s(home.file(QStringLiteral("bridge/workflows"))));
    // No manifest exists in this test: the path is built from the bridge folder, not looked up.
    EXPECT_EQ(s(MANIFEST_PATH()), s(home.file(QStringLiteral("bridge/workflows/manifest.json"))));

    // An image found in neither place gives an empty path. The resource folder's copy is added
    // first, so the own files' copy then has to take over.
    EXPECT_EQ(find_app_image(QStringLiteral("ostrevan_logo.svg")), QString());
    touch(QStringLiteral("res/manager/ostrevan_logo.svg"));
    EXPECT_EQ(s(find_app_image(QStringLiteral("ostrevan_logo.svg"))),
              s(home.file(QStringLiteral("res/manager/ostrevan_logo.svg"))));
    touch(QStringLiteral("own/manager/ostrevan_logo.svg"));
    EXPECT_EQ(s(find_app_image(QStringLiteral("ostrevan_logo.svg"))),
              s(home.file(QStringLiteral("own/manager/ostrevan_logo.svg"))));
}

TEST_F(ResourcesTest, WorkflowNamesFromTheManifest) {
    // Three ids survive. The id " b " and its name are trimmed, the number 7 becomes the text "7",
    // and entries with an empty id, a blank name or no object form are dropped. The id "a" occurs
    // in both sections, and the local name replaces the hosted one.
    home.write(QStringLiteral("m.json"), R"({
        "workflows": [
            {"id": "a", "name": "Hosted A"},
            {"id": " b ", "name": " Hosted B "},
            {"id": "", "name": "No id"},
            {"id": "c", "name": "   "},
            "not an object",
            {"id": 7, "name": "Numbered"}
        ],
        "local_workflows": [{"id": "a", "name": "Local A"}]
    })");
    const QHash<QString, QString> names = workflow_names_from_manifest(home.file(QStringLiteral("m.json")));
    EXPECT_EQ(names.size(), 3);
    EXPECT_EQ(s(names.value(QStringLiteral("a"))), "Local A");
    EXPECT_EQ(s(names.value(QStringLiteral("b"))), "Hosted B");
    EXPECT_EQ(s(names.value(QStringLiteral("7"))), "Numbered");

    home.write(QStringLiteral("bad.json"), "{not json");
    home.write(QStringLiteral("list.json"), "[1, 2]");
    // Here workflows is an object instead of a list. That section is ignored alone, and the local
    // one still gives its single entry.
    home.write(QStringLiteral("sections.json"),
               R"({"workflows": {"id": "a"}, "local_workflows": [{"id": "z", "name": "Z"}]})");
    EXPECT_TRUE(workflow_names_from_manifest(home.file(QStringLiteral("bad.json"))).isEmpty());
    EXPECT_TRUE(workflow_names_from_manifest(home.file(QStringLiteral("list.json"))).isEmpty());
    EXPECT_TRUE(workflow_names_from_manifest(home.file(QStringLiteral("missing.json"))).isEmpty());
    EXPECT_EQ(workflow_names_from_manifest(home.file(QStringLiteral("sections.json"))).size(), 1);
}

}  // namespace
}  // namespace ostrevan
