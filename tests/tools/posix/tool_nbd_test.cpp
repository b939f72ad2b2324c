// The tool's NBD inputs: a qcow2 image that qemu-nbd exports converts to the
// VHDX disk that qemu-img's own conversion makes, and a VHDX file that
// nbdkit's file plugin exports is described, mapped, read and converted as
// the local file is. Every server is the test's own child on a Unix socket
// in the test's folder, bounded in time and stopped by its pid.
#include <gtest/gtest.h>

#include <string>

#include "support/peers.h"
#include "tools/tool_fixture.h"

namespace {

using qvtest::ShellQuote;

constexpr uint64_t kMiB = 1u << 20;

class ToolNbdTest : public qvtest::ToolTest {
protected:
    void SetUp() override {
        qvtest::ToolTest::SetUp();
        if (IsSkipped()) return;
#ifndef QV_TOOL_NBD
        if (qvtest::PeersRequired()) FAIL() << "qvvhdx was built without libnbd (libnbd-dev)";
        GTEST_SKIP() << "qvvhdx was built without libnbd (libnbd-dev)";
#endif
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("qemu-io");
    }

    // The socket's URI.
    std::string Uri() const { return "nbd+unix:///?socket=" + File("nbd.sock"); }

    // Runs the shell command `run` while qemu-nbd serves `image` read-only
    // in `format` on the test's socket, to one client at a time (its
    // default), so that a command that needs a second connection hangs.
    qvtest::CommandResult WithQemuNbd(const std::string& image, const std::string& format,
                                      const std::string& run) {
        const std::string socket = ShellQuote(File("nbd.sock"));
        return qvtest::RunCommand(
            "cd " + ShellQuote(dir().string()) + " && rm -f " + socket +
            " && { timeout 120 qemu-nbd -r -t -f " + format + " -k " + socket + " " +
            ShellQuote(image) + " & server=$!; i=0; while [ ! -S " + socket +
            " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; " + run +
            "; status=$?; kill $server; wait $server 2>/dev/null; exit $status; }");
    }

    std::string Tool(const std::string& args) const {
        return ShellQuote(QV_TOOL_PATH_OR_EMPTY) + " " + args;
    }

#ifdef QV_TOOL_PATH
    static constexpr const char* QV_TOOL_PATH_OR_EMPTY = QV_TOOL_PATH;
#else
    static constexpr const char* QV_TOOL_PATH_OR_EMPTY = "";
#endif
};

TEST_F(ToolNbdTest, AQcow2ThatQemuNbdExportsConvertsAsQemuImgConvertsIt) {
    QV_REQUIRE_PEER("qemu-nbd");
    const std::string qcow2 = File("source.qcow2");
    qvtest::CommandResult made = qvtest::RunCommand(
        "qemu-img create -q -f qcow2 " + ShellQuote(qcow2) + " 72M && qemu-io -f qcow2 " +
        "-c 'write -P 0x5a 1M 3M' -c 'write -P 0x11 40M 512k' -c 'write -P 0x77 71M 4k' " +
        "-c 'write -z 2M 64k' " + ShellQuote(qcow2));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string ours = File("ours.vhdx");
    qvtest::CommandResult served =
        WithQemuNbd(qcow2, "qcow2", Tool("convert " + ShellQuote(Uri()) + " " + ShellQuote(ours)));
    ASSERT_EQ(served.exit_code, 0) << served.output;

    const std::string theirs = File("theirs.vhdx");
    qvtest::CommandResult compared = qvtest::RunCommand(
        "qemu-img convert -f qcow2 -O vhdx " + ShellQuote(qcow2) + " " + ShellQuote(theirs) +
        " && qemu-img compare -f vhdx -F vhdx " + ShellQuote(theirs) + " " + ShellQuote(ours) +
        " && qemu-img compare -f qcow2 -F vhdx " + ShellQuote(qcow2) + " " + ShellQuote(ours) +
        " && qemu-img check -f vhdx " + ShellQuote(ours));
    EXPECT_EQ(compared.exit_code, 0) << compared.output;

    // A VHDX command on an export that is no VHDX file says so.
    qvtest::CommandResult info = WithQemuNbd(qcow2, "qcow2", Tool("info " + ShellQuote(Uri())));
    EXPECT_NE(info.exit_code, 0);
    EXPECT_NE(info.output.find("is not a VHDX file"), std::string::npos) << info.output;
}

TEST_F(ToolNbdTest, AVhdxFileThatAServerExportsReadsAsTheLocalFile) {
    QV_REQUIRE_PEER("qemu-nbd");
    const std::string disk = File("disk.vhdx");
    Ok({"create", "-s", "24M", disk});
    WriteAt(disk, 3 * kMiB + 512, qvtest::Pattern(2 * kMiB, 5));
    WriteAt(disk, 20 * kMiB, qvtest::Pattern(4096, 6));
    const std::string local_map = Ok({"map", disk}).out;
    const std::string local_bytes = ReadAll(disk);

    // qemu-nbd serves the file's own bytes with -f raw.
    const std::string remote_raw = File("remote.bin");
    const std::string remote_vhdx = File("remote.vhdx");
    qvtest::CommandResult served = WithQemuNbd(
        disk, "raw",
        Tool("info " + ShellQuote(Uri())) + " && " + Tool("map " + ShellQuote(Uri())) + " && " +
            Tool("read " + ShellQuote(Uri()) + " -o " + ShellQuote(remote_raw)) + " && " +
            Tool("convert " + ShellQuote(Uri()) + " " + ShellQuote(remote_vhdx)));
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("dynamic"), std::string::npos) << served.output;
    // The map names the URI where the local one names the file.
    std::string expected_map = local_map;
    for (size_t at; (at = expected_map.find(disk)) != std::string::npos;)
        expected_map.replace(at, disk.size(), Uri());
    EXPECT_NE(served.output.find(expected_map), std::string::npos) << served.output << "\n---\n" << expected_map;
    EXPECT_TRUE(qvtest::ReadWholeFile(remote_raw) == local_bytes);
    qvtest::CommandResult compared = qvtest::RunCommand(
        "qemu-img compare -f vhdx -F vhdx " + ShellQuote(disk) + " " + ShellQuote(remote_vhdx));
    EXPECT_EQ(compared.exit_code, 0) << compared.output;
}

}  // namespace
