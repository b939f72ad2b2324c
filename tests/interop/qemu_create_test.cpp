// Disks the library creates, read by programs that did not make them:
// qemu-img (info, check, convert, compare) and vhdiinfo, and vhdimount for
// 4096-byte sectors, which qemu-img does not open. Data is written through
// the library and compared with what the other program reads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "create/create_fixture.h"
#include "qvvhdx.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/vhdi_mount.h"

namespace {

using qvtest::kCreateGiB;
using qvtest::kCreateMiB;
using qvtest::ShellQuote;

constexpr uint32_t kFixed = QVVHDX_DISK_FIXED;
constexpr uint32_t kDynamic = QVVHDX_DISK_DYNAMIC;

// Disks up to this size are compared whole after qemu-img convert; larger
// ones with qemu-img compare against a sparse raw file of what was written.
constexpr uint64_t kWholeCompareLimit = 512 * kCreateMiB;

struct Extent {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Bytes that tell their own place, so data written to the wrong place shows.
std::vector<uint8_t> Pattern(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t at = offset + i;
        bytes[i] = static_cast<uint8_t>((at >> 12) * 29 + (at & 0xFFF) * 7 + 1);
    }
    return bytes;
}

struct DiskCase {
    uint32_t disk_type;
    uint32_t block_size;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
};

class QemuCreateTest : public qvtest::CreateTest {
protected:
    qvtest::CommandResult Run(const std::string& command) {
        qvtest::CommandResult result = qvtest::RunCommand(command);
        EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.output;
        return result;
    }

    // Writes the extents through the library and closes the disk.
    void WriteThroughLibrary(QvVhdxDisk* disk, std::vector<Extent>& extents) {
        for (Extent& extent : extents)
            ASSERT_EQ(QvVhdxWrite(disk, extent.bytes.data(), extent.offset, extent.bytes.size()).code,
                      0)
                << LastError();
        QvVhdxClose(disk);
    }

    std::vector<Extent> Extents(const DiskCase& c) {
        const uint64_t sector = c.logical_sector_size;
        return {
            {0, Pattern(0, 16 * sector)},
            {c.block_size - sector, Pattern(c.block_size - sector, 2 * sector)},
            {c.virtual_disk_size / 2, Pattern(c.virtual_disk_size / 2, 8 * sector)},
            {c.virtual_disk_size - sector, Pattern(c.virtual_disk_size - sector, sector)},
        };
    }

    // A raw image of the extents, sparse: what the virtual disk must read as.
    void WriteExpectedRaw(const std::string& path, uint64_t size, const std::vector<Extent>& extents) {
        {
            std::ofstream out(qvtest::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
        }
        std::filesystem::resize_file(qvtest::PathFromUtf8(path), size);
        std::fstream out(qvtest::PathFromUtf8(path), std::ios::binary | std::ios::in | std::ios::out);
        for (const Extent& extent : extents) {
            out.seekp(static_cast<std::streamoff>(extent.offset));
            out.write(reinterpret_cast<const char*>(extent.bytes.data()),
                      static_cast<std::streamsize>(extent.bytes.size()));
        }
    }

    // qemu-img's view of a disk with 512-byte sectors.
    void CheckWithQemu(const std::string& path, uint64_t size, const std::vector<Extent>& extents) {
        qvtest::CommandResult info = Run("qemu-img info --output=json " + ShellQuote(path));
        EXPECT_NE(info.output.find("\"format\": \"vhdx\""), std::string::npos) << info.output;
        EXPECT_NE(info.output.find(std::string("\"virtual-size\": ") + std::to_string(size) + ","),
                  std::string::npos)
            << info.output;
        Run("qemu-img check -f vhdx " + ShellQuote(path));

        if (size <= kWholeCompareLimit) {
            const std::string raw = File("converted.raw");
            Run("qemu-img convert -f vhdx -O raw " + ShellQuote(path) + " " + ShellQuote(raw));
            std::string model(size, '\0');
            for (const Extent& extent : extents)
                std::memcpy(model.data() + extent.offset, extent.bytes.data(), extent.bytes.size());
            EXPECT_TRUE(qvtest::ReadWholeFile(raw) == model) << "converted image differs";
            std::filesystem::remove(qvtest::PathFromUtf8(raw));
        } else {
            const std::string expected = File("expected.raw");
            WriteExpectedRaw(expected, size, extents);
            Run("qemu-img compare -f raw -F vhdx " + ShellQuote(expected) + " " + ShellQuote(path));
            std::filesystem::remove(qvtest::PathFromUtf8(expected));
        }
    }

    // vhdiinfo's view: the type, the size and the sector size.
    void CheckWithVhdiinfo(const std::string& path, const char* type, uint64_t size,
                           uint32_t sector) {
        qvtest::CommandResult info = Run("vhdiinfo " + ShellQuote(path));
        EXPECT_NE(info.output.find(std::string("Disk type\t\t: ") + type), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find(std::string("(") + std::to_string(size) + " bytes)"), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find(std::string("Bytes per sector\t: ") + std::to_string(sector) + " bytes"),
                  std::string::npos)
            << info.output;
    }

    // vhdimount's view of the written extents: the size of the image it
    // shows, the bytes of each extent and a sector no write touched.
    void CheckWithVhdimount(const std::string& path, uint64_t size, const std::vector<Extent>& extents) {
        qvtest::VhdiMount mount(path, File("mnt"));
        if (!mount.ready()) {
            // vhdimount opened disks of this machine before (FuseMountWorks):
            // one it gives up on is a finding, one that is only slow is not.
            if (mount.refused()) ADD_FAILURE() << mount.why_not();
            else GTEST_SKIP() << mount.why_not();
            return;
        }
        const std::string image = mount.Level(1);
        EXPECT_EQ(qvtest::FileSizeOf(image), size);
        for (const Extent& extent : extents) {
            std::string seen = qvtest::ReadRange(image, extent.offset, extent.bytes.size());
            EXPECT_TRUE(seen == std::string(extent.bytes.begin(), extent.bytes.end()))
                << "extent at " << extent.offset;
        }
        EXPECT_TRUE(qvtest::AllZero(qvtest::ReadRange(image, extents[0].offset + 64 * 4096, 4096)));
    }

    // Whether this machine lets vhdimount mount anything at all: a small disk
    // that qemu-img made is mounted once per run. Containers without
    // /dev/fuse or without the right to mount say no, and the checks through
    // vhdimount are skipped with the reason, whatever QV_REQUIRE_PEERS says:
    // the tool is there, the machine is not fit for it.
    bool FuseMountWorks(std::string* why) {
        static int works = -1;
        static std::string reason;
        if (works < 0) {
            const std::string disk = File("fuse_probe.vhdx");
            qvtest::CommandResult made =
                qvtest::RunCommand("qemu-img create -q -f vhdx " + ShellQuote(disk) + " 8M");
            qvtest::VhdiMount mount(disk, File("fuse_probe"));
            works = made.exit_code == 0 && mount.ready() &&
                    qvtest::FileSizeOf(mount.Level(1)) == 8 * kCreateMiB;
            if (!works)
                reason = "no FUSE mount on this machine (vhdimount of a disk qemu-img made: " +
                         (mount.ready() ? "its vhdi1 is not 8 MiB" : mount.why_not()) + made.output +
                         ")";
        }
        *why = reason;
        return works == 1;
    }

    // Creates the disk through the library, checks what vhdiinfo (and, for
    // 512-byte sectors, qemu-img) says of the empty disk, then writes the
    // extents through the library and closes it.
    std::vector<Extent> CreateAndFill(const std::string& path, const DiskCase& c) {
        const bool fixed = c.disk_type == kFixed;
        QvVhdxCreateParams params = Params(c.disk_type, c.block_size, c.virtual_disk_size,
                                           c.logical_sector_size, 4096);
        EXPECT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0) << LastError();
        CheckWithVhdiinfo(path, fixed ? "Fixed" : "Dynamic", c.virtual_disk_size,
                          c.logical_sector_size);
        if (c.logical_sector_size == 512) CheckWithQemu(path, c.virtual_disk_size, {});

        std::vector<Extent> extents = Extents(c);
        qvtest::DiskPtr disk;
        EXPECT_EQ(Open(path, false, &disk).code, 0) << LastError();
        if (disk) WriteThroughLibrary(disk.release(), extents);
        return extents;
    }

    // A plugin disk of `sector`-byte sectors, written from the end backwards
    // (so its blocks lie in the file in the opposite order of the disk), and
    // a copy of it whose identifier signature is put back to "vhdxfile".
    std::vector<Extent> PluginDiskAsStandard(uint32_t sector, const std::string& copy) {
        const DiskCase c{kFixed, 0x200000, 64 * kCreateMiB, sector};
        const std::string path = File("plugin.vhdx");
        std::vector<uint8_t> item(248, 0x42);
        const uint32_t length = 248;
        std::memcpy(item.data() + 172, &length, 4);
        QvVhdxCreateParams params = Params(kFixed, c.block_size, c.virtual_disk_size, sector, sector);
        QvVhdxDisk* raw = nullptr;
        EXPECT_EQ(QvVhdxCreateEx(path.c_str(), &params, item.data(), &raw).code, 0) << LastError();
        std::vector<Extent> extents = Extents(c);
        std::vector<Extent> reversed(extents.rbegin(), extents.rend());
        if (raw) WriteThroughLibrary(raw, reversed);

        std::filesystem::copy_file(qvtest::PathFromUtf8(path), qvtest::PathFromUtf8(copy),
                                   std::filesystem::copy_options::overwrite_existing);
        {
            std::fstream out(qvtest::PathFromUtf8(copy), std::ios::binary | std::ios::in | std::ios::out);
            out.write("vhdxfile", 8);
        }
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        CheckWithVhdiinfo(copy, "Fixed", c.virtual_disk_size, sector);
        return extents;
    }
};

// Fixed and dynamic, 512 and 4096-byte logical sectors, each block size the
// format allows at its ends and two between.
const DiskCase kDiskCases[] = {
    {kFixed, 0x100000, 40 * kCreateMiB, 512},
    {kFixed, 0x200000, 40 * kCreateMiB, 512},
    {kFixed, 0x2000000, 72 * kCreateMiB, 512},  // a partial last block
    {kFixed, 0x10000000, 257 * kCreateMiB, 512},
    {kFixed, 0x100000, 40 * kCreateMiB, 4096},
    {kFixed, 0x200000, 8 * kCreateMiB, 4096},
    {kFixed, 0x2000000, 72 * kCreateMiB, 4096},
    {kFixed, 0x10000000, 257 * kCreateMiB, 4096},
    // The smallest disks: a size that is no whole number of MiB, whose last
    // block is partial, and the minimum with 4096-byte sectors.
    {kFixed, 0x200000, 3 * kCreateMiB + 1024, 512},
    {kFixed, 0x200000, 3 * kCreateMiB, 4096},
    {kDynamic, 0x100000, 3 * kCreateMiB, 512},
    {kDynamic, 0x200000, 64 * kCreateMiB, 512},
    {kDynamic, 0x2000000, 3 * kCreateGiB, 512},
    {kDynamic, 0x10000000, 5 * kCreateGiB + kCreateMiB, 512},
    {kDynamic, 0x100000, 3 * kCreateMiB, 4096},
    {kDynamic, 0x200000, 64 * kCreateMiB, 4096},
    {kDynamic, 0x2000000, 3 * kCreateGiB, 4096},
    {kDynamic, 0x10000000, 5 * kCreateGiB + kCreateMiB, 4096},
};

std::string CaseName(const DiskCase& c) {
    return std::string(c.disk_type == kFixed ? "fixed" : "dynamic") + " block " +
           std::to_string(c.block_size) + " size " + std::to_string(c.virtual_disk_size) +
           " sector " + std::to_string(c.logical_sector_size);
}

// vhdiinfo for every disk; qemu-img info, check and convert for those with
// 512-byte sectors, which are the only ones qemu-img opens.
TEST_F(QemuCreateTest, FixedAndDynamicDisksReadTheSameElsewhere) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("vhdiinfo");
    for (const DiskCase& c : kDiskCases) {
        SCOPED_TRACE(CaseName(c));
        const std::string path = File("ours.vhdx");
        std::vector<Extent> extents = CreateAndFill(path, c);
        if (c.logical_sector_size == 512) CheckWithQemu(path, c.virtual_disk_size, extents);
        std::filesystem::remove(qvtest::PathFromUtf8(path));
    }
}

// The disks with 4096-byte sectors, whose data only vhdimount shows.
TEST_F(QemuCreateTest, FourKiBSectorDisksShowTheirDataThroughVhdimount) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("vhdiinfo");
    QV_REQUIRE_PEER("vhdimount");
    std::string why;
    if (!FuseMountWorks(&why)) GTEST_SKIP() << why;
    for (const DiskCase& c : kDiskCases) {
        if (c.logical_sector_size != 4096) continue;
        SCOPED_TRACE(CaseName(c));
        const std::string path = File("ours.vhdx");
        std::vector<Extent> extents = CreateAndFill(path, c);
        CheckWithVhdimount(path, c.virtual_disk_size, extents);
        std::filesystem::remove(qvtest::PathFromUtf8(path));
    }
}

// The plugin disk's signature, "vhdx.kel", is the library's own, and the
// other readers refuse it by that alone. With the identifier's signature
// put back to "vhdxfile", everything behind it (the 2 MiB metadata region
// with the plugin item, the table at 4 MiB, blocks in the order written)
// must read as a standard disk.
TEST_F(QemuCreateTest, PluginDiskReadsAsAStandardDiskBehindItsSignature) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("vhdiinfo");
    const std::string copy = File("standard.vhdx");
    std::vector<Extent> extents = PluginDiskAsStandard(512, copy);
    CheckWithQemu(copy, 64 * kCreateMiB, extents);
}

TEST_F(QemuCreateTest, FourKiBSectorPluginDiskShowsItsDataThroughVhdimount) {
    QV_REQUIRE_PEER("qemu-img");
    QV_REQUIRE_PEER("vhdiinfo");
    QV_REQUIRE_PEER("vhdimount");
    std::string why;
    if (!FuseMountWorks(&why)) GTEST_SKIP() << why;
    const std::string copy = File("standard.vhdx");
    std::vector<Extent> extents = PluginDiskAsStandard(4096, copy);
    CheckWithVhdimount(copy, 64 * kCreateMiB, extents);
}

}  // namespace
