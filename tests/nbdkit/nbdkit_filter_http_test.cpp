// The nbdkit filter over nbdkit's curl plugin, reading VHDX files that a real
// web server (nginx, on a free 127.0.0.1 port, started and stopped by the
// test, its files and logs in the test's folder) serves: a dynamic disk, a
// fixed disk and one with 4 KiB sectors read through qemu-img as the library
// reads the local files, and a child there through its local parent; a chain
// on the server read through its parents' URLs (the child's relative locator
// beside the plugin's URL, or parent=URL), with credentials in the URL that
// reach the parents' requests and never a message; and opening a 64 TiB
// dynamic disk and reading its first and last MiB costs at most 16 requests
// in the server's access log.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/chain_fixture.h"
#include "support/peers.h"

namespace {

using qvtest::kMiB;
using qvtest::ShellQuote;
using qvtest::io::ChainTest;
using qvtest::io::ClosingDisk;
using qvtest::io::FirstDifference;

// A port on 127.0.0.1 that nothing listens on now.
int FreePort() {
#ifndef _WIN32
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
#else
    return 0;
#endif
}

class NbdkitFilterHttpTest : public ChainTest {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "the nbdkit filter is built for Linux only";
#elif !defined(QV_NBDKIT_FILTER_PATH) && defined(QV_NBDKIT_NOT_BUILT)
        GTEST_SKIP() << QV_NBDKIT_NOT_BUILT << " (nor the filter)";
#elif !defined(QV_NBDKIT_FILTER_PATH)
        GTEST_SKIP() << "the nbdkit filter is not built: nbdkit-filter.h was not found (Debian: nbdkit-plugin-dev)";
#endif
        QV_REQUIRE_PEER("nbdkit");
        QV_REQUIRE_PEER("nginx");
        QV_REQUIRE_PEER("qemu-img");
        QV_REQUIRE_PEER("qemu-io");
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        const std::string root = dir().string();
        std::ofstream conf(File("nginx.conf"));
        // The workers run as the test's own user: the default one may not
        // enter the test's folder (the test command's folder is 0700).
#ifndef _WIN32
        const passwd* me = getpwuid(geteuid());
        if (me) conf << "user " << me->pw_name << ";\n";
#endif
        conf << "daemon off;\nworker_processes 1;\npid " << root << "/nginx.pid;\n"
             << "error_log " << root << "/error.log;\nevents {}\nhttp {\n"
             << "  access_log " << root << "/access.log;\n"
             << "  client_body_temp_path " << root << "/body;\n  proxy_temp_path " << root << "/proxy;\n"
             << "  fastcgi_temp_path " << root << "/fastcgi;\n  uwsgi_temp_path " << root << "/uwsgi;\n"
             << "  scgi_temp_path " << root << "/scgi;\n"
             << "  server { listen 127.0.0.1:" << port_ << "; root " << root << ";\n"
             // A file that moved (and is found by a redirect), and a
             // server's mistake that sends a name to itself.
             << "    location = /redirected.vhdx { return 302 /parent.vhdx; }\n"
             << "    location = /loop.vhdx { return 302 /loop.vhdx; }\n"
             // The same files from a server that ignores ranges (HTTP 200
             // and the whole file).
             << "    location /whole/ { max_ranges 0; alias " << root << "/; }\n  }\n}\n";
    }

    // Runs `run` ($uri names the export) while nginx serves the test's
    // folder and nbdkit serves the disk at `name` through the filter over
    // curl. nginx is stopped by its pid when the command ends, on every path.
    qvtest::CommandResult Serve(const std::string& name, const std::string& run,
                                const std::string& options = "") {
#ifdef QV_NBDKIT_FILTER_PATH
        const std::string filter = QV_NBDKIT_FILTER_PATH;
#else
        const std::string filter;
#endif
        const std::string root = ShellQuote(dir().string());
        const std::string url = Url(name);
        return qvtest::RunCommand(
            "cd " + root + " && { timeout 300 nginx -p " + root + " -c " + ShellQuote(File("nginx.conf")) +
            " & server=$!; trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT; i=0; "
            "while [ ! -s nginx.pid ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
            ": > access.log; timeout 120 nbdkit -r -U - --filter=" + ShellQuote(filter) + " curl url=" +
            ShellQuote(url) + " " + options + " --run " + ShellQuote(run) + "; }");
    }

    // The server's URL of `name` (which may carry a query), with userinfo_.
    std::string Url(const std::string& name) const {
        return "http://" + userinfo_ + "127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

    // Reads the export of `name` through the filter into export.raw and
    // expects the library's read of the local file `local`.
    void ExpectServedAsLocal(const std::string& name, const std::string& local_path,
                             const std::string& options = "") {
        qvtest::CommandResult served =
            Serve(name, "qemu-img convert -f raw -O raw \"$uri\" export.raw", options);
        ASSERT_EQ(served.exit_code, 0) << served.output;
        std::vector<uint8_t> local;
        {
            ClosingDisk open = Open(local_path, true);
            ASSERT_TRUE(open);
            local = qvtest::io::ReadVirtualDisk(open.get());
        }
        const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
        ASSERT_EQ(exported.size(), local.size());
        EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), local.data(), local.size()),
                  -1);
    }

    // A grandparent, a parent and a child beside each other, each with
    // writes of its own.
    std::string MakeChain() {
        const std::string grand = Create("grand.vhdx", QVVHDX_DISK_DYNAMIC, 24 * kMiB,
                                         static_cast<uint32_t>(2 * kMiB), 512);
        WritePattern(grand, 0, 20 * kMiB, 1);
        const std::string parent = CreateChild("parent.vhdx", grand);
        WritePattern(parent, 4 * kMiB + 512, 6 * kMiB, 2);
        const std::string child = CreateChild("child.vhdx", parent);
        WritePattern(child, 9 * kMiB, 3 * kMiB + 4096, 3);
        return child;
    }

    // Requests in the access log of the last run.
    size_t Requests() {
        std::ifstream log(File("access.log"));
        size_t lines = 0;
        for (std::string line; std::getline(log, line);) ++lines;
        return lines;
    }

    int port_ = 0;
    std::string userinfo_;  // "user:password@" in the URLs, or none
};

TEST_F(NbdkitFilterHttpTest, DisksThatAWebServerServesReadAsTheLocalFiles) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t sector;
    };
    const Case cases[] = {{"dynamic.vhdx", QVVHDX_DISK_DYNAMIC, 512},
                          {"fixed.vhdx", QVVHDX_DISK_FIXED, 512},
                          {"sectors4k.vhdx", QVVHDX_DISK_DYNAMIC, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = Create(c.name, c.type, 40 * kMiB, static_cast<uint32_t>(2 * kMiB), c.sector);
        WritePattern(disk, 3 * kMiB, 5 * kMiB, 1);
        WritePattern(disk, 39 * kMiB, 4096, 2);
        ExpectServedAsLocal(c.name, disk);
    }
}

TEST_F(NbdkitFilterHttpTest, AChildOnTheServerReadsThroughItsLocalParent) {
    const std::string base = Create("base.vhdx", QVVHDX_DISK_DYNAMIC, 24 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(base, 0, 20 * kMiB, 1);
    const std::string child = CreateChild("child.vhdx", base);
    WritePattern(child, 5 * kMiB + 512, 3 * kMiB, 2);
    ExpectServedAsLocal("child.vhdx", child, "parent=" + ShellQuote(base));
}

// nbdcopy over four connections (multi-conn is offered) with requests in
// flight on each: the curl plugin serializes the requests of each of its
// handles, and the export's one shared context must see them one at a time.
TEST_F(NbdkitFilterHttpTest, ManyConnectionsAtOnceReadTheDiskAsTheLocalFile) {
    QV_REQUIRE_PEER("nbdcopy");
    const std::string disk =
        Create("dynamic.vhdx", QVVHDX_DISK_DYNAMIC, 160 * kMiB, static_cast<uint32_t>(kMiB), 512);
    WritePattern(disk, 0, 150 * kMiB, 1);
    qvtest::CommandResult served =
        Serve("dynamic.vhdx", "nbdcopy --connections=4 --requests=16 \"$uri\" export.raw && nbdinfo \"$uri\"");
    ASSERT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("can_multi_conn: true"), std::string::npos) << served.output;
    std::vector<uint8_t> local;
    {
        ClosingDisk open = Open(disk, true);
        ASSERT_TRUE(open);
        local = qvtest::io::ReadVirtualDisk(open.get());
    }
    const std::string exported = qvtest::ReadWholeFile(File("export.raw"));
    ASSERT_EQ(exported.size(), local.size());
    EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(exported.data()), local.data(), local.size()), -1);
}

TEST_F(NbdkitFilterHttpTest, AChainOnTheServerReadsThroughItsParentsURLs) {
    const std::string child = MakeChain();
    {
        SCOPED_TRACE("the child's relative locator beside the plugin's URL");
        ExpectServedAsLocal("child.vhdx", child);
    }
    {
        SCOPED_TRACE("parent=URL, and the grandparent beside it");
        ASSERT_EQ(std::rename(File("child.vhdx").c_str(), File("moved.vhdx").c_str()), 0);
        ExpectServedAsLocal("moved.vhdx", File("moved.vhdx"), "parent=" + ShellQuote(Url("parent.vhdx")));
        EXPECT_NE(qvtest::ReadWholeFile(File("access.log")).find("GET /grand.vhdx"), std::string::npos)
            << qvtest::ReadWholeFile(File("access.log"));
    }
}

// Parents whose file names, as the locators hold them, have spaces, '#',
// '?', '%', brackets or letters beyond ASCII are found on the server: their
// URLs are percent-encoded (libcurl refused the space, and '#' or '?' would
// have cut the name).
TEST_F(NbdkitFilterHttpTest, AParentWhoseNameIsNoURLAsItStandsIsFoundBesideTheChild) {
    const std::string base = Create("Base disk #1 100% \xC3\xA9t\xC3\xA9.vhdx", QVVHDX_DISK_DYNAMIC, 8 * kMiB,
                                    static_cast<uint32_t>(2 * kMiB), 512);
    WritePattern(base, 0, 6 * kMiB, 1);
    const std::string middle = CreateChild("Middle [2] ?.vhdx", base);
    WritePattern(middle, kMiB, kMiB, 2);
    const std::string child = CreateChild("child.vhdx", middle);
    WritePattern(child, 3 * kMiB + 512, 2 * kMiB, 3);
    ExpectServedAsLocal("child.vhdx", child);
    EXPECT_NE(qvtest::ReadWholeFile(File("access.log")).find("GET /Middle%20%5B2%5D%20%3F.vhdx"), std::string::npos)
        << qvtest::ReadWholeFile(File("access.log"));
    EXPECT_NE(qvtest::ReadWholeFile(File("access.log")).find("GET /Base%20disk%20%231%20100%25%20%C3%A9t%C3%A9.vhdx"),
              std::string::npos)
        << qvtest::ReadWholeFile(File("access.log"));
}

// parent=URL follows a server's redirects, up to a limit: a redirect that
// leads back to itself ends in an error that says so after a few requests
// (libcurl's default has no limit: thousands of them, then "Failure when
// receiving data from the peer").
TEST_F(NbdkitFilterHttpTest, AParentURLFollowsRedirectsAndEndsALoopOfThem) {
    const std::string child = MakeChain();
    ASSERT_EQ(std::rename(File("child.vhdx").c_str(), File("served.vhdx").c_str()), 0);
    ExpectServedAsLocal("served.vhdx", File("served.vhdx"), "parent=" + ShellQuote(Url("redirected.vhdx")));

    qvtest::CommandResult served =
        Serve("served.vhdx", "timeout 30 qemu-img info \"$uri\"", "parent=" + ShellQuote(Url("loop.vhdx")));
    EXPECT_NE(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("redirect"), std::string::npos) << served.output;
    EXPECT_LT(Requests(), 100u);
}

// A server that answers range requests with the whole file: the parent's
// first bytes are its first bytes, and every other read fails with the
// reason, never bytes of the wrong place.
TEST_F(NbdkitFilterHttpTest, AParentURLWhoseServerIgnoresRangesFailsWithTheReason) {
    const std::string child = MakeChain();
    ASSERT_EQ(std::rename(File("child.vhdx").c_str(), File("served.vhdx").c_str()), 0);
    qvtest::CommandResult served = Serve("served.vhdx", "qemu-img convert -f raw -O raw \"$uri\" export.raw",
                                         "parent=" + ShellQuote(Url("whole/parent.vhdx")));
    EXPECT_NE(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("answered a range request with HTTP 200"), std::string::npos) << served.output;
    EXPECT_EQ(served.output.find("killed by signal"), std::string::npos) << served.output;
}

// A server that answers every range request with HTTP 206 and the bytes
// from the file's start (its Content-Range says so): the first request is
// right, every other one fails with the reason, where the parent's blocks
// were read from the wrong place.
TEST_F(NbdkitFilterHttpTest, AParentURLWhoseServerSendsOtherBytesFailsWithTheReason) {
    QV_REQUIRE_PEER("python3");
    const std::string child = MakeChain();
    std::ofstream(File("wrong_ranges.py")) << R"(import http.server, os, re, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(sys.argv[2], self.path.lstrip('/'))
        size = os.path.getsize(path)
        first, last = map(int, re.match(r'bytes=(\d+)-(\d+)', self.headers['Range']).groups())
        length = min(last, size - 1) - first + 1
        with open(path, 'rb') as f:
            data = f.read(length)
        self.send_response(206)
        self.send_header('Content-Range', 'bytes 0-%d/%d' % (length - 1, size))
        self.send_header('Content-Length', str(length))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)";
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const std::string parent = "http://127.0.0.1:" + std::to_string(port) + "/parent.vhdx";
    qvtest::CommandResult served = Serve(
        "child.vhdx",
        "timeout 100 python3 wrong_ranges.py " + std::to_string(port) + " . & p=$!; sleep 1; "
        "qemu-img convert -f raw -O raw \"$uri\" export.raw; r=$?; kill $p; exit $r",
        "parent=" + ShellQuote(parent));
    EXPECT_NE(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("answered a range request at"), std::string::npos) << served.output;
}

TEST_F(NbdkitFilterHttpTest, CredentialsInTheURLReachTheParentsAndNoMessage) {
    const std::string child = MakeChain();
    userinfo_ = "reader:s3cr3tword@";
    ExpectServedAsLocal("child.vhdx?token=h1ddenvalue", child);
    // The parents' requests carried the child's query (nginx logs no userinfo).
    const std::string log = qvtest::ReadWholeFile(File("access.log"));
    EXPECT_NE(log.find("GET /parent.vhdx?token=h1ddenvalue"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /grand.vhdx?token=h1ddenvalue"), std::string::npos) << log;

    // A parent that is not there: the messages name the places without the
    // credentials.
    ASSERT_EQ(std::rename(File("grand.vhdx").c_str(), File("gone.vhdx").c_str()), 0);
    qvtest::CommandResult served = Serve("child.vhdx?token=h1ddenvalue", "qemu-img info \"$uri\"");
    EXPECT_NE(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find("Cannot find the parent disk"), std::string::npos) << served.output;
    EXPECT_NE(served.output.find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos)
        << served.output;
    EXPECT_EQ(served.output.find("s3cr3tword"), std::string::npos) << served.output;
    EXPECT_EQ(served.output.find("h1ddenvalue"), std::string::npos) << served.output;
}

TEST_F(NbdkitFilterHttpTest, AHugeDiskOpensAndReadsItsEndsInAFewRequests) {
    const uint64_t size = uint64_t{64} << 40;
    const std::string disk = Create("huge.vhdx", QVVHDX_DISK_DYNAMIC, size, static_cast<uint32_t>(kMiB), 512);
    WritePattern(disk, 0, kMiB, 1);
    WritePattern(disk, size - kMiB, kMiB, 2);
    qvtest::CommandResult served =
        Serve("huge.vhdx", "qemu-io -r -f raw -c 'read 0 1M' -c 'read 70368743129088 1M' \"$uri\"");
    ASSERT_EQ(served.exit_code, 0) << served.output;
    const size_t requests = Requests();
    EXPECT_GT(requests, 0u);
    EXPECT_LE(requests, 16u) << qvtest::ReadWholeFile(File("access.log"));
    std::printf("requests to open a 64 TiB disk and read its first and last MiB: %zu\n", requests);
}

}  // namespace
