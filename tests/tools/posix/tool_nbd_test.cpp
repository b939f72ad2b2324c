// The tool's NBD inputs: a qcow2 image that qemu-nbd exports converts to the
// VHDX disk that qemu-img's own conversion makes, and a VHDX file that
// nbdkit's file plugin exports is described, mapped, read and converted as
// the local file is. Every server is the test's own child on a Unix socket
// in the test's folder, bounded in time and stopped by its pid.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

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

    // The URI of a socket in the test's folder, and of an export on it.
    std::string Uri(const std::string& socket = "nbd.sock", const std::string& name = "") const {
        return "nbd+unix:///" + name + "?socket=" + File(socket);
    }

    // A server the test starts: the command (its output to the socket
    // `socket` of the test's folder), which stays in the foreground.
    struct Server {
        std::string command;
        std::string socket;
    };

    // Runs the shell command `run` while the servers serve, each started in
    // turn once the one before has made its socket, bounded in time and
    // stopped by its pid afterwards.
    qvtest::CommandResult WithServers(const std::vector<Server>& servers, const std::string& run) {
        std::string script = "cd " + ShellQuote(dir().string()) + " && { servers=''; ";
        for (const Server& server : servers) {
            const std::string socket = ShellQuote(File(server.socket));
            script += "rm -f " + socket + "; timeout 120 " + server.command + " & servers=\"$servers $!\"; " +
                      "i=0; while [ ! -S " + socket + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; ";
        }
        script += run + "; status=$?; kill $servers; wait $servers 2>/dev/null; exit $status; }";
        return qvtest::RunCommand(script);
    }

    // Runs the shell command `run` while qemu-nbd serves `image` read-only
    // in `format` on the test's socket, to one client at a time (its
    // default), so that a command that needs a second connection hangs.
    qvtest::CommandResult WithQemuNbd(const std::string& image, const std::string& format,
                                      const std::string& run) {
        return WithServers({{"qemu-nbd -r -t -f " + format + " -k " + ShellQuote(File("nbd.sock")) + " " +
                                 ShellQuote(image),
                             "nbd.sock"}},
                           run);
    }

    // The bytes that nbdkit's log filter saw read, from its log.
    uint64_t BytesRead(const std::string& log) const {
        const std::string text = qvtest::ReadWholeFile(log);
        const std::regex read(R"( Read id=\d+ offset=0x[0-9a-f]+ count=0x([0-9a-f]+))");
        uint64_t total = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), read); it != std::sregex_iterator(); ++it)
            total += std::stoull((*it)[1].str(), nullptr, 16);
        return total;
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

// A raw export's holes and zero ranges, as the server's block status tells
// them, are not read; a server without block status has every byte read.
// Both conversions equal qemu-img's own. nbdkit's log filter, in front of
// qemu-nbd, counts the bytes that the tool asks for.
TEST_F(ToolNbdTest, ARawExportIsReadWhereItsBlockStatusShowsDataOnly) {
    QV_REQUIRE_PEER("qemu-nbd");
    QV_REQUIRE_PEER("nbdkit");
    constexpr uint64_t kSize = 256 * kMiB;
    const std::string qcow2 = File("sparse.qcow2");
    qvtest::CommandResult made = qvtest::RunCommand(
        "qemu-img create -q -f qcow2 " + ShellQuote(qcow2) + " 256M && qemu-io -f qcow2 " +
        "-c 'write -P 0x5a 1M 2M' -c 'write -P 0x11 100M 64k' -c 'write -P 0x77 255M 4k' " +
        "-c 'write -z 1536k 64k' -c 'write -P 0 200M 1M' " + ShellQuote(qcow2));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string theirs = File("theirs.vhdx");
    qvtest::CommandResult converted = qvtest::RunCommand(
        "qemu-img convert -f qcow2 -O vhdx " + ShellQuote(qcow2) + " " + ShellQuote(theirs));
    ASSERT_EQ(converted.exit_code, 0) << converted.output;

    const struct {
        const char* name;
        const char* filters;
        bool whole;  // every byte is read
    } kCases[] = {{"with block status", "--filter=log", false},
                  {"without block status", "--filter=log --filter=noextents", true}};
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        const std::string log = File("reads.log"), ours = File("ours.vhdx");
        std::remove(log.c_str());
        std::remove(ours.c_str());
        qvtest::CommandResult served = WithServers(
            {{"qemu-nbd -r -t -f qcow2 -k " + ShellQuote(File("qemu.sock")) + " " + ShellQuote(qcow2),
              "qemu.sock"},
             {std::string("nbdkit -f -U ") + ShellQuote(File("nbd.sock")) + " " + test.filters + " nbd socket=" +
                  ShellQuote(File("qemu.sock")) + " logfile=" + ShellQuote(log),
              "nbd.sock"}},
            Tool("convert " + ShellQuote(Uri()) + " " + ShellQuote(ours)));
        ASSERT_EQ(served.exit_code, 0) << served.output;
        const uint64_t read = BytesRead(log);
        if (test.whole)
            EXPECT_GE(read, kSize);
        else
            EXPECT_LT(read, 8 * kMiB) << "bytes read of a disk holding about 3 MiB";
        qvtest::CommandResult compared = qvtest::RunCommand(
            "qemu-img compare -f vhdx -F vhdx " + ShellQuote(theirs) + " " + ShellQuote(ours) +
            " && qemu-img compare -f qcow2 -F vhdx " + ShellQuote(qcow2) + " " + ShellQuote(ours) +
            " && qemu-img check -f vhdx " + ShellQuote(ours));
        EXPECT_EQ(compared.exit_code, 0) << compared.output;
    }
}

}  // namespace
