// The tool's NBD inputs: a qcow2 image that qemu-nbd exports converts to the
// VHDX disk that qemu-img's own conversion makes, and a VHDX file that
// nbdkit's file plugin exports is described, mapped, read and converted as
// the local file is. Every server is the test's own child on a Unix socket
// in the test's folder, bounded in time and stopped by its pid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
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

    // A chain of three in the folder `folder` of the test's folder:
    // grandparent gp.vhdx, parent p.vhdx and child c.vhdx, each with data
    // of its own, some over its parents'. Returns what the child reads.
    std::string MakeChain(const std::string& folder) {
        std::filesystem::create_directories(File(folder));
        const std::string gp = File(folder + "/gp.vhdx"), p = File(folder + "/p.vhdx"),
                          c = File(folder + "/c.vhdx");
        Ok({"create", "-s", "40M", "-b", "1M", gp});
        WriteAt(gp, 1 * kMiB, qvtest::Pattern(3 * kMiB, 1));
        WriteAt(gp, 30 * kMiB + 512, qvtest::Pattern(8192, 2));
        Ok({"create", "--parent", gp, p});
        WriteAt(p, 2 * kMiB + 4096, qvtest::Pattern(kMiB, 3));
        WriteAt(p, 20 * kMiB, qvtest::Pattern(512, 4));
        Ok({"create", "--parent", p, c});
        WriteAt(c, 3 * kMiB - 512, qvtest::Pattern(4096, 5));
        WriteAt(c, 39 * kMiB, qvtest::Pattern(kMiB, 6));
        return ReadAll(c);
    }

    // nbdkit serving every file of the test's folder `folder` as an export
    // of its name, on the socket `socket`.
    Server NbdkitFolder(const std::string& folder, const std::string& socket = "nbd.sock") const {
        return {"nbdkit -f -U " + ShellQuote(File(socket)) + " file dir=" + ShellQuote(File(folder)), socket};
    }

    // qemu-nbd serving the file's bytes as the one export `name` on `socket`
    // to `clients` clients at once (its default: one).
    Server QemuNbdExport(const std::string& file, const std::string& name, const std::string& socket,
                         int clients = 4) const {
        return {"qemu-nbd -r -t -e " + std::to_string(clients) + " -f raw -x " + ShellQuote(name) + " -k " +
                    ShellQuote(File(socket)) + " " + ShellQuote(File(file)),
                socket};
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

// A child that nbdkit serves from a folder finds its parent and grandparent
// as exports of the same server, beside its own export's name: info names
// them by their URIs, map, read and convert read what the local chain
// reads. Without the grandparent the failure names each place tried, and
// --parent names a parent that the locator does not find.
TEST_F(ToolNbdTest, AChainThatNbdkitServesFromAFolderReadsAsTheLocalChain) {
    QV_REQUIRE_PEER("nbdkit");
    const std::string local = MakeChain("d");
    const std::string local_map = Ok({"map", File("d/c.vhdx")}).out;
    const std::string child = Uri("nbd.sock", "c.vhdx");
    const std::string remote = File("remote.bin"), converted = File("converted.vhdx");
    qvtest::CommandResult served = WithServers(
        {NbdkitFolder("d")}, Tool("info " + ShellQuote(child)) + " && " + Tool("map " + ShellQuote(child)) +
                                 " && " + Tool("read " + ShellQuote(child) + " -o " + ShellQuote(remote)) + " && " +
                                 Tool("convert " + ShellQuote(child) + " " + ShellQuote(converted)));
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("  1: " + Uri("nbd.sock", "p.vhdx") + "\n"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("  2: " + Uri("nbd.sock", "gp.vhdx") + "\n"), std::string::npos) << served.output;
    std::string expected_map = local_map;
    for (const char* name : {"c.vhdx", "p.vhdx", "gp.vhdx"}) {
        const std::string path = File(std::string("d/") + name);
        for (size_t at; (at = expected_map.find(path)) != std::string::npos;)
            expected_map.replace(at, path.size(), Uri("nbd.sock", name));
    }
    EXPECT_NE(served.output.find(expected_map), std::string::npos) << served.output << "\n---\n" << expected_map;
    EXPECT_TRUE(qvtest::ReadWholeFile(remote) == local);
    qvtest::WriteWholeFile(File("local.bin"), local);
    qvtest::CommandResult compared = qvtest::RunCommand(
        "qemu-img compare -f raw -F vhdx " + ShellQuote(File("local.bin")) + " " + ShellQuote(converted));
    EXPECT_EQ(compared.exit_code, 0) << compared.output;

    // The grandparent gone: each place tried, and why it failed.
    std::filesystem::create_directories(File("elsewhere"));
    std::filesystem::rename(File("d/gp.vhdx"), File("elsewhere/gp.vhdx"));
    qvtest::CommandResult missing = WithServers({NbdkitFolder("d")}, Tool("read " + ShellQuote(child) + " -o " +
                                                                          ShellQuote(remote)));
    EXPECT_EQ(missing.exit_code, 1) << missing.output;
    for (const std::string& tried :
         {"tried '" + Uri("nbd.sock", "gp.vhdx") + "': ", "tried '" + File("d/gp.vhdx") + "': ",
          std::string("give --parent PATH|URI")})
        EXPECT_NE(missing.output.find(tried), std::string::npos) << tried << "\n" << missing.output;

    // --parent names the parent (an export of another server) whose own
    // parent its locator does not find on that server, and is found at
    // the locator's absolute path as a local file.
    std::filesystem::rename(File("elsewhere/gp.vhdx"), File("d/gp.vhdx"));
    std::filesystem::create_directories(File("p_only"));
    std::filesystem::rename(File("d/p.vhdx"), File("p_only/moved.vhdx"));
    qvtest::CommandResult named = WithServers(
        {NbdkitFolder("d"), NbdkitFolder("p_only", "p.sock")},
        Tool("info --parent " + ShellQuote(Uri("p.sock", "moved.vhdx")) + " " + ShellQuote(child)) + " && " +
            Tool("read --parent " + ShellQuote(Uri("p.sock", "moved.vhdx")) + " " + ShellQuote(child) + " -o " +
                 ShellQuote(remote)));
    ASSERT_EQ(named.exit_code, 0) << named.output;
    EXPECT_NE(named.output.find("  1: " + Uri("p.sock", "moved.vhdx") + "\n"), std::string::npos) << named.output;
    EXPECT_NE(named.output.find("  2: " + File("d/gp.vhdx") + "\n"), std::string::npos) << named.output;
    EXPECT_TRUE(qvtest::ReadWholeFile(remote) == local);
}

// A chain that a server serves only over TLS with a pre-shared key: the
// URI's tls-psk-file names the user's key file, and the parent is reached
// with the same settings. A wrong key fails with a clear message that shows
// nothing of the key.
TEST_F(ToolNbdTest, AChainServedOverTlsWithAPreSharedKeyReadsAsTheLocalChain) {
    QV_REQUIRE_PEER("nbdkit");
    const std::string local = MakeChain("d");
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    qvtest::WriteWholeFile(File("keys.psk"), "alice:" + key + "\n");
    qvtest::WriteWholeFile(File("wrong.psk"), "alice:" + std::string(key.rbegin(), key.rend()) + "\n");
    const auto uri = [&](const std::string& name, const std::string& keys) {
        return "nbds+unix://alice@/" + name + "?socket=" + File("nbd.sock") + "&tls-psk-file=" + File(keys);
    };
    const std::string remote = File("remote.bin");
    Server server = NbdkitFolder("d");
    server.command.insert(std::string("nbdkit").size(),
                          " --tls=require --tls-psk=" + ShellQuote(File("keys.psk")));
    qvtest::CommandResult served = WithServers(
        {server}, Tool("info " + ShellQuote(uri("c.vhdx", "keys.psk"))) + " && " +
                      Tool("read " + ShellQuote(uri("c.vhdx", "keys.psk")) + " -o " + ShellQuote(remote)) +
                      "; echo wrong key; " + Tool("info " + ShellQuote(uri("c.vhdx", "wrong.psk"))));
    EXPECT_EQ(served.exit_code, 1) << served.output;
    const size_t wrong = served.output.find("wrong key\n");
    ASSERT_NE(wrong, std::string::npos) << served.output;
    EXPECT_NE(served.output.find("  1: " + uri("p.vhdx", "keys.psk") + "\n"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("  2: " + uri("gp.vhdx", "keys.psk") + "\n"), std::string::npos) << served.output;
    EXPECT_TRUE(qvtest::ReadWholeFile(remote) == local);
    EXPECT_NE(served.output.find("qvvhdx: '" + uri("c.vhdx", "wrong.psk") + "': cannot connect", wrong),
              std::string::npos)
        << served.output;
    EXPECT_EQ(served.output.find(key.substr(0, 16)), std::string::npos) << served.output;
    EXPECT_EQ(served.output.find(std::string(key.rbegin(), key.rend()).substr(0, 16)), std::string::npos)
        << served.output;
}

// qemu-nbd serves one export: the child's parent comes from --parent, a
// local file or an export of a second qemu-nbd, and the grandparent from
// the parent's locator. The export names hold a folder ("d/c.vhdx").
TEST_F(ToolNbdTest, AChildThatQemuNbdServesReadsThroughTheParentThatParentNames) {
    QV_REQUIRE_PEER("qemu-nbd");
    const std::string local = MakeChain("d");
    const std::string child = Uri("c.sock", "d/c.vhdx");
    const struct {
        const char* name;
        std::string parent;
    } kCases[] = {{"a local parent", File("d/p.vhdx")},
                  {"a relative local parent", "d/p.vhdx"},
                  {"an exported parent", Uri("p.sock", "d/p.vhdx")}};
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        const std::string remote = File("remote.bin"), converted = File("converted.vhdx");
        std::remove(converted.c_str());
        qvtest::CommandResult served = WithServers(
            {QemuNbdExport("d/c.vhdx", "d/c.vhdx", "c.sock"), QemuNbdExport("d/p.vhdx", "d/p.vhdx", "p.sock")},
            Tool("read --parent " + ShellQuote(test.parent) + " " + ShellQuote(child) + " -o " + ShellQuote(remote)) +
                " && " +
                Tool("convert --parent " + ShellQuote(test.parent) + " " + ShellQuote(child) + " " +
                     ShellQuote(converted)));
        ASSERT_EQ(served.exit_code, 0) << served.output;
        EXPECT_TRUE(qvtest::ReadWholeFile(remote) == local);
        qvtest::WriteWholeFile(File("local.bin"), local);
        qvtest::CommandResult compared = qvtest::RunCommand(
            "qemu-img compare -f raw -F vhdx " + ShellQuote(File("local.bin")) + " " + ShellQuote(converted));
        EXPECT_EQ(compared.exit_code, 0) << compared.output;
    }
    // Without --parent the locator's relative path leads to an export
    // ("d/p.vhdx" beside "d/c.vhdx") of a server that serves one client at
    // a time, given up after a while, and its absolute path to the local
    // file.
    const std::string remote = File("remote.bin");
    qvtest::CommandResult found = WithServers({QemuNbdExport("d/c.vhdx", "d/c.vhdx", "c.sock", 1)},
                                              Tool("read " + ShellQuote(child) + " -o " + ShellQuote(remote)));
    ASSERT_EQ(found.exit_code, 0) << found.output;
    EXPECT_TRUE(qvtest::ReadWholeFile(remote) == local);

    // The grandparent gone: it was looked for beside the exported parent's
    // name, in its folder on its server, and at its local path.
    std::filesystem::rename(File("d/gp.vhdx"), File("gp.vhdx"));
    qvtest::CommandResult missing = WithServers(
        {QemuNbdExport("d/c.vhdx", "d/c.vhdx", "c.sock"), QemuNbdExport("d/p.vhdx", "d/p.vhdx", "p.sock")},
        Tool("read --parent " + ShellQuote(Uri("p.sock", "d/p.vhdx")) + " " + ShellQuote(child) + " -o " +
             ShellQuote(remote)));
    EXPECT_EQ(missing.exit_code, 1) << missing.output;
    for (const std::string& tried : {"tried '" + Uri("p.sock", "d/gp.vhdx") + "': ", "tried '" + File("d/gp.vhdx") + "': "})
        EXPECT_NE(missing.output.find(tried), std::string::npos) << tried << "\n" << missing.output;
    EXPECT_EQ(missing.output.find("give --parent"), std::string::npos) << missing.output;
}

// A local child whose parent --parent names as an export of a server that
// serves one client at a time converts: the readers of the chain share its
// one connection rather than each asking for another. (The grandparent is
// first looked for beside the parent on that server, which cannot answer
// while the parent's connection stands: a wait of 10 seconds.)
TEST_F(ToolNbdTest, ALocalChildConvertsThroughAParentThatAOneClientServerExports) {
    QV_REQUIRE_PEER("qemu-nbd");
    const std::string local = MakeChain("d");
    qvtest::WriteWholeFile(File("local.bin"), local);
    std::filesystem::create_directories(File("m"));
    std::filesystem::rename(File("d/p.vhdx"), File("m/p.vhdx"));
    const std::string parent = Uri("p.sock", "p.vhdx"), converted = File("c.vhdx");
    qvtest::CommandResult served =
        WithServers({QemuNbdExport("m/p.vhdx", "p.vhdx", "p.sock", 1)},
                    Tool("convert --parent " + ShellQuote(parent) + " " + ShellQuote(File("d/c.vhdx")) + " " +
                         ShellQuote(converted)));
    ASSERT_EQ(served.exit_code, 0) << served.output;
    qvtest::CommandResult compared = qvtest::RunCommand("qemu-img compare -f raw -F vhdx " +
                                                        ShellQuote(File("local.bin")) + " " + ShellQuote(converted));
    EXPECT_EQ(compared.exit_code, 0) << compared.output;
}

// --parent naming an export that is not the child's parent is refused as
// such, also when the server served that one connection only (qemu-nbd
// without -t), so that the export cannot be looked at again.
TEST_F(ToolNbdTest, AnExportedParentThatIsNotTheChildsOwnIsRefusedAsSuch) {
    QV_REQUIRE_PEER("qemu-nbd");
    MakeChain("d");
    const std::string parent = Uri("gp.sock", "gp.vhdx");
    qvtest::CommandResult served = WithServers(
        {{"qemu-nbd -r -f raw -x gp.vhdx -k " + ShellQuote(File("gp.sock")) + " " + ShellQuote(File("d/gp.vhdx")),
          "gp.sock"}},
        Tool("info --parent " + ShellQuote(parent) + " " + ShellQuote(File("d/c.vhdx"))));
    EXPECT_EQ(served.exit_code, 1) << served.output;
    EXPECT_NE(served.output.find("'" + parent + "' (--parent) is not the parent of '" + File("d/c.vhdx") + "'"),
              std::string::npos)
        << served.output;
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

// A server whose block status is odd: extents that end off any sector or
// page boundary, a range that is a hole but not zeros (it holds data, and is
// read), answers of one extent at a time (each next request starts where the
// answer stopped), and a server whose block status fails (everything is
// read). The export's size is no multiple of a sector. Each conversion
// equals the export's bytes.
TEST_F(ToolNbdTest, ARawExportWithOddBlockStatusConvertsToItsBytes) {
    QV_REQUIRE_PEER("nbdkit");
    constexpr uint64_t kSize = 8 * kMiB + 100;
    std::string bytes = qvtest::Pattern(kSize, 9);
    std::fill_n(bytes.begin() + 1000, 70000 - 1000, '\0');
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(kMiB + 3), 5 * kMiB - (kMiB + 3), '\0');
    qvtest::WriteWholeFile(File("export.bin"), bytes);
    // nbdkit's sh plugin: the layout's extents that reach into the range
    // asked about, all of them or (MODE=one) the first only; MODE=fail
    // fails every block status request.
    qvtest::WriteWholeFile(
        File("export.sh"),
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "get_size) echo " + std::to_string(kSize) + " ;;\n"
        "pread) dd if=" + ShellQuote(File("export.bin")) +
            " skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none ;;\n"
        "can_extents) exit 0 ;;\n"
        "extents)\n"
        "  [ \"$MODE\" = fail ] && { echo 'EIO no block status here' >&2; exit 1; }\n"
        "  end=$(($4 + $3))\n"
        "  printf '%s\\n' '0 1000 0' '1000 70000 hole,zero' '70000 1048579 hole' '1048579 5242880 zero' "
        "'5242880 " + std::to_string(kSize) + " 0' |\n"
        "  while read a e t; do\n"
        "    if [ $e -gt $4 ] && [ $a -lt $end ]; then\n"
        "      [ $a -lt $4 ] && a=$4\n"
        "      echo \"$a $((e - a)) $t\"\n"
        "      [ \"$MODE\" = one ] && break\n"
        "    fi\n"
        "  done\n"
        "  exit 0 ;;\n"
        "*) exit 2 ;;\n"
        "esac\n");
    std::filesystem::permissions(File("export.sh"), std::filesystem::perms::owner_all);
    const struct {
        const char* mode;
        bool whole;  // every byte is read
    } kCases[] = {{"all", false}, {"one", false}, {"fail", true}};
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.mode);
        const std::string log = File("reads.log"), out = File("out.img");
        std::remove(log.c_str());
        std::remove(out.c_str());
        qvtest::CommandResult served = WithServers(
            {{std::string("env MODE=") + test.mode + " nbdkit -f -U " + ShellQuote(File("nbd.sock")) +
                  " --filter=log sh " + ShellQuote(File("export.sh")) + " logfile=" + ShellQuote(log),
              "nbd.sock"}},
            Tool("convert -f raw -O raw " + ShellQuote(Uri()) + " " + ShellQuote(out)));
        ASSERT_EQ(served.exit_code, 0) << served.output;
        const std::string converted = qvtest::ReadWholeFile(out);
        ASSERT_EQ(converted.size(), (kSize + 511) / 512 * 512);
        EXPECT_TRUE(converted.substr(0, kSize) == bytes);
        EXPECT_EQ(converted.find_first_not_of('\0', kSize), std::string::npos);
        const uint64_t read = BytesRead(log);
        if (test.whole)
            EXPECT_GE(read, kSize);
        else
            EXPECT_LT(read, 5 * kMiB) << "bytes read of an export holding about 4 MiB";
    }
}

}  // namespace
