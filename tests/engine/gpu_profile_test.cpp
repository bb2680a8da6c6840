/*
 * Checks how the GPU's name and memory are found, first in the parsers and then in the probes that
 * run a tool. The parser tests pass text straight in and check the conversion to GiB with one
 * decimal. The probe tests put shell scripts called nvidia-smi or sysctl into the home's bin
 * folder, the sole entry on PATH, so a script that is absent, fails or hangs decides the result.
 * The system profile is cached beyond a single test, so the cache is reset after each probe test.
 */
#include "manager/engine/gpu_profile.h"

#include "tests/engine/fake_tools.h"

#include <QDir>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::ScopedPath;
using test::write_script;

TEST(GpuProfileParse, NvidiaSmiOutputTable) {
    struct Case {
        const char* name;
        const char* output;
        std::optional<std::pair<QString, double>> expected;
    };
    // Memory is given in MiB and divided by 1024: 24564 gives 23.99 and so 24.0, 11019 gives 10.76
    // and so 10.8. 256 and 768 give exactly 0.25 and 0.75, real halfway cases, which go to the
    // even digit: 0.2 and 0.8. A bad line is skipped without spoiling the others, and a later GPU
    // needs strictly more memory to replace an earlier one.
    const std::vector<Case> cases = {
        {"one gpu", "NVIDIA GeForce RTX 4090, 24564\n",
         std::make_pair(QStringLiteral("NVIDIA GeForce RTX 4090"), 24.0)},
        {"largest of several", "Tesla T4, 8192\nNVIDIA A10, 24576\nTesla T4, 16384\n",
         std::make_pair(QStringLiteral("NVIDIA A10"), 24.0)},
        {"first wins a tie", "First, 8192\nSecond, 8192\n", std::make_pair(QStringLiteral("First"), 8.0)},
        {"blank lines and blanks around parts", "\n  \n   Quadro P1000 ,  4096.0  \n\n",
         std::make_pair(QStringLiteral("Quadro P1000"), 4.0)},
        {"memory not a number is skipped", "Broken, [N/A]\nGood, 12288\n",
         std::make_pair(QStringLiteral("Good"), 12.0)},
        {"halfway rounds to even", "Small, 256\n", std::make_pair(QStringLiteral("Small"), 0.2)},
        {"halfway rounds to even upwards", "Small, 768\n", std::make_pair(QStringLiteral("Small"), 0.8)},
        {"one decimal", "Mid, 11019\n", std::make_pair(QStringLiteral("Mid"), 10.8)},
        {"only garbage", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n",
         std::nullopt},
        {"only a line with text memory", "GPU, N/A\n", std::nullopt},
        {"zero memory", "GPU, 0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_nvidia_smi_output(QString::fromUtf8(c.output)), c.expected);
    }
}

// The memory size is in bytes: 17179869184 / 2^30 = 16. Blanks around the number are accepted, but
// zero, a negative number or a trailing unit gives no value. The last rounding input is 8191 /
// 1024, just under 8.
TEST(GpuProfileParse, MemsizeAndRounding) {
    EXPECT_EQ(parse_memsize_output(QStringLiteral("17179869184\n")), 16.0);
    EXPECT_EQ(parse_memsize_output(QStringLiteral("  25769803776 ")), 24.0);
    EXPECT_EQ(parse_memsize_output(QStringLiteral("0")), std::nullopt);
    EXPECT_EQ(parse_memsize_output(QStringLiteral("-5")), std::nullopt);
    EXPECT_EQ(parse_memsize_output(QStringLiteral("16 GB")), std::nullopt);
    EXPECT_EQ(round_one_decimal(0.25), 0.2);
    EXPECT_EQ(round_one_decimal(0.75), 0.8);
    EXPECT_EQ(round_one_decimal(1.25), 1.2);
    EXPECT_EQ(round_one_decimal(7.9990234375), 8.0);
}

class GpuProbeTest : public test::HomeTest {
protected:
    void SetUp() override {
        QDir().mkpath(bin());
        path = std::make_unique<ScopedPath>(bin());  // only the fakes: no real tool can answer
    }
    // The cache outlives the fixture, so a fake GPU found here would otherwise answer in a later
    // test.
    void TearDown() override { reset_gpu_profile_cache(); }
    QString bin() const { return home.file(QStringLiteral("bin")); }
    // The script runs with the same narrow PATH, so its body must keep to shell builtins such as
    // echo and exit, or name programs in full, as /bin/sleep below.
    void fake(const char* name, const QByteArray& body) {
        write_script(home, QStringLiteral("bin/") + QLatin1String(name), body);
    }

    // Held by pointer because it can be neither copied nor assigned and is made in SetUp, once the
    // folder exists. Its destructor puts the old PATH back.
    std::unique_ptr<ScopedPath> path;
};

TEST_F(GpuProbeTest, NvidiaProbeTable) {
    struct Case {
        const char* name;
        QByteArray script;  // empty: no nvidia-smi at all
        QString gpu_name;
        std::optional<double> vram;
    };
    // The failing row prints a valid line, so the exit code alone must discard it. In the hanging
    // row exec turns the shell itself into sleep, so ending the process the probe started ends the
    // sleep too and leaves no child holding the output open.
    const std::vector<Case> cases = {
        {"no nvidia-smi", {}, {}, std::nullopt},
        {"one gpu", "echo 'NVIDIA GeForce RTX 3060, 12288'\n", QStringLiteral("NVIDIA GeForce RTX 3060"),
         12.0},
        {"two gpus", "echo 'NVIDIA RTX A4000, 8192'\necho 'NVIDIA RTX 4090, 24576'\n",
         QStringLiteral("NVIDIA RTX 4090"), 24.0},
        {"garbage", "echo 'No devices were found'\n", {}, std::nullopt},
        {"failing exit with output", "echo 'GPU, 8192'\nexit 9\n", {}, std::nullopt},
        {"hangs past its time-out", "echo 'GPU, 8192'\nexec /bin/sleep 30\n", {}, std::nullopt},
        {"stderr noise is ignored", "echo 'warning: x' >&2\necho 'GPU, 8192'\n", QStringLiteral("GPU"), 8.0},
    };
    GpuProbeTimings timings;
    // Short so that the hanging row costs little, but it holds for all rows: the other scripts
    // must start and finish within it.
    timings.nvidia_smi_timeout = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the script of the row before would answer for a row that has none.
        QFile::remove(bin() + QStringLiteral("/nvidia-smi"));
        if (!c.script.isEmpty()) fake("nvidia-smi", c.script);
        const GpuProfile p = probe_gpu_profile(GpuHost::Other, timings);
        EXPECT_EQ(p.platform, QStringLiteral("nvidia"));
        EXPECT_EQ(p.memory_label, QStringLiteral("VRAM"));
        EXPECT_EQ(p.gpu_name, c.gpu_name);
        EXPECT_EQ(p.vram_gb, c.vram);
        // Off Apple hosts, unknown memory is what forces the CPU. The same profile on an Apple
        // host does not.
        EXPECT_EQ(should_force_cpu(p, GpuHost::Other), !c.vram.has_value());
        EXPECT_FALSE(should_force_cpu(p, GpuHost::Apple));
    }
}

TEST_F(GpuProbeTest, NvidiaSmiGetsTheQueryArguments) {
    const QString args = home.file(QStringLiteral("args.txt"));
    // Each argument goes on a line of its own, so a wrong split would show. The log is appended
    // to, so a second run of the tool would fail the comparison as well.
    fake("nvidia-smi",
         "for a in \"$@\"; do echo \"$a\" >> '" + args.toUtf8() + "'; done\necho 'GPU, 4096'\n");
    EXPECT_EQ(probe_gpu_profile(GpuHost::Other).vram_gb, 4.0);
    EXPECT_EQ(home.read(QStringLiteral("args.txt")),
              "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n");
}

TEST_F(GpuProbeTest, AppleProbeReadsTheMemorySize) {
    struct Case {
        QByteArray script;
        std::optional<double> vram;
    };
    // The first script prints the size only when asked with exactly "-n hw.memsize". The second
    // succeeds with text that is no number, and the last row has no sysctl; both leave the memory
    // unknown and still do not force the CPU.
    for (const Case& c : {Case{"[ \"$1 $2\" = '-n hw.memsize' ] && echo 17179869184\n", 16.0},
                          Case{"echo 'unknown oid'\n", std::nullopt}, Case{{}, std::nullopt}}) {
        SCOPED_TRACE(c.script.toStdString());
        QFile::remove(bin() + QStringLiteral("/sysctl"));
        if (!c.script.isEmpty()) fake("sysctl", c.script);
        const GpuProfile p = probe_gpu_profile(GpuHost::Apple);
        EXPECT_EQ(p.platform, QStringLiteral("apple"));
        EXPECT_EQ(p.gpu_name, QStringLiteral("Apple GPU"));
        EXPECT_EQ(p.memory_label, QStringLiteral("unified memory"));
        EXPECT_EQ(p.vram_gb, c.vram);
        EXPECT_FALSE(should_force_cpu(p, GpuHost::Apple));
    }
}

TEST_F(GpuProbeTest, TheSystemProfileIsProbedOnceAndHandedOutAsCopies) {
    const QString runs = home.file(QStringLiteral("runs.txt"));
    // Each run of the tool adds one line to the file, which makes probes countable. 23034 / 1024 =
    // 22.49, rounded to 22.5.
    fake("nvidia-smi", "echo run >> '" + runs.toUtf8() + "'\necho 'NVIDIA L4, 23034'\n");
    reset_gpu_profile_cache();

    GpuProfile first = _detect_system_gpu_profile();
    EXPECT_EQ(first.gpu_name, QStringLiteral("NVIDIA L4"));
    EXPECT_EQ(first.vram_gb, 22.5);
    // If the cache handed out a reference to its own profile, these changes would show in the
    // second result.
    first.gpu_name = QStringLiteral("changed");
    first.vram_gb.reset();

    const GpuProfile second = _detect_system_gpu_profile();
    EXPECT_EQ(second.gpu_name, QStringLiteral("NVIDIA L4"));
    EXPECT_EQ(second.vram_gb, 22.5);
    EXPECT_EQ(_detect_gpu_platform(), QStringLiteral("nvidia"));
    EXPECT_FALSE(_should_force_comfyui_cpu());
    // The four calls above, the platform and CPU questions included, have run the tool once
    // between them.
    EXPECT_EQ(home.read(QStringLiteral("runs.txt")), "run\n");

    QFile::remove(bin() + QStringLiteral("/nvidia-smi"));
    // Removing the tool is not enough: until the reset, the cached profile would keep answering.
    reset_gpu_profile_cache();
    EXPECT_TRUE(_should_force_comfyui_cpu());
}

}  // namespace
}  // namespace ostrevan
