/*
 * Recognises foreign disk images by comparing fixed byte strings at fixed offsets, first in a
 * file's leading 1024 bytes, then at the start of its last 512. The head checks work on bytes
 * already in memory; the path version opens the file and adds the tail check. An empty result
 * means either no match or a file that could not be examined, and the refusal lets both pass.
 */
#include "image_kind.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "file_io.h"
#include "options.h"

namespace qvtool {
namespace {

// A signature running past the bytes at hand does not match: "cxsparse" at 512 needs 520 of them.
bool At(const unsigned char* bytes, size_t have, size_t offset, const char* signature, size_t length) {
    return offset + length <= have && std::memcmp(bytes + offset, signature, length) == 0;
}

}  // namespace

bool HasVhdxIdentifier(const void* head, size_t have) {
    const auto* bytes = static_cast<const unsigned char*>(head);
    return At(bytes, have, 0, "vhdxfile", 8) || At(bytes, have, 0, "vhdx.kel", 8);
}

std::string OtherImageFormatOfHead(const unsigned char* head, size_t have) {
    if (At(head, have, 0, "QFI\xfb", 4)) return "a qcow2 image";
    if (At(head, have, 0, "KDMV", 4)) return "a VMDK sparse extent";
    if (At(head, have, 0, "COWD", 4)) return "a VMDK sparse extent";
    if (At(head, have, 0, "# Disk DescriptorFile", 21)) return "a VMDK descriptor";
    if (At(head, have, 64, "\x7f\x10\xda\xbe", 4)) return "a VDI image";
    // A dynamic or differencing VHD starts with a copy of its footer and has
    // its dynamic header behind it.
    if (At(head, have, 0, "conectix", 8) || At(head, have, 512, "cxsparse", 8)) return "a VHD image";
    return "";
}

std::string OtherImageFormat(const std::string& path) {
    // With the error code, a missing path gives false instead of an exception; devices and pipes
    // are passed over too.
    std::error_code error;
    if (!std::filesystem::is_regular_file(FsPath(path), error)) return "";
    try {
        File file = File::Open(path, File::Mode::kRead);
        unsigned char head[1024] = {};
        const size_t have = file.ReadAt(head, sizeof head, 0);
        // Settled before the tail is read, so a VHDX file whose last 512 bytes happen to start
        // with "conectix" is not called a VHD.
        if (HasVhdxIdentifier(head, have)) return "";
        const std::string other = OtherImageFormatOfHead(head, have);
        if (!other.empty()) return other;
        // A fixed VHD ends in its footer.
        const uint64_t size = file.Size();
        // Keeps the unsigned size - 512 from wrapping; a file of 1049088 bytes is read at 1048576.
        if (size >= 512) {
            unsigned char tail[8] = {};
            if (file.ReadAt(tail, sizeof tail, size - 512) == sizeof tail &&
                std::memcmp(tail, "conectix", 8) == 0)
                return "a VHD image";
        }
    } catch (const Failure&) {
        return "";  // the command's own open reports what is wrong
    }
    return "";
}

std::string RawConversionHint(const std::string& path) {
    return "make a raw image of it first (for example: qemu-img convert -O raw '" + path +
           "' disk.img) and convert that";
}

void RefuseOtherImageFormat(const std::string& path) {
    const std::string what = OtherImageFormat(path);
    if (!what.empty()) throw Failure("'" + path + "' is not a VHDX file: it is " + what);
}

}  // namespace qvtool
