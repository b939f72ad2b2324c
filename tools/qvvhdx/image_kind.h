// Disk images of other formats, told by their signatures, so that a command
// neither copies one as raw bytes nor hands it to the library to be refused
// with a message about VHDX structures.
#pragma once

#include <cstddef>
#include <string>

namespace qvtool {

// Whether the first `have` bytes start with a VHDX file identifier ("vhdxfile",
// or "vhdx.kel" for the library's disks with their own item).
bool HasVhdxIdentifier(const void* head, size_t have);

// What the file is when its signatures name another image format: "a qcow2
// image", "a VMDK sparse extent", "a VMDK descriptor", "a VDI image", "a VHD
// image" (its footer or dynamic header); empty for anything else, a VHDX
// file among them, and for a file that cannot be read.
std::string OtherImageFormat(const std::string& path);
// The same told from the first `have` bytes of an image alone (a fixed VHD,
// whose footer is at the end, is not told), for an input read as a stream.
std::string OtherImageFormatOfHead(const unsigned char* head, size_t have);

// Throws Failure "'PATH' is not a VHDX file: it is WHAT" when the file is
// one of those formats.
void RefuseOtherImageFormat(const std::string& path);

// How to make a raw image of such a file, for convert's message.
std::string RawConversionHint(const std::string& path);

}  // namespace qvtool
