// Plain files for the tool: the raw images that convert reads and writes,
// the outputs of read, the inputs of write, standard input and output, over
// the platform's descriptors (platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvtool {

// A filesystem path from UTF-8 text.
std::filesystem::path FsPath(const std::string& utf8);

class File {
public:
    enum class Mode {
        kRead,       // an existing file, for reading
        kCreate,     // created or emptied, for reading and writing
        kCreateNew,  // created, failing when the name exists
        kReadWrite,  // an existing file, for reading and writing
    };
    // Unit and alignment of the writes of OpenDirect's files.
    static constexpr uint64_t kDirectUnit = 4096;

    // Throws Failure naming the path and the system's reason.
    static File Open(const std::string& path, Mode mode);
    // An existing file for writes that pass the system's cache: whole
    // kDirectUnit pieces at multiples of it, from memory aligned to it. No
    // file (is_open() false) where the system or the file system cannot.
    static File OpenDirect(const std::string& path);
    static File StandardInput();
    static File StandardOutput();

    File() = default;  // no file
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Reads up to length bytes at the offset; fewer only at the end of the
    // file.
    size_t ReadAt(void* buffer, size_t length, uint64_t offset);
    void WriteAt(const void* buffer, size_t length, uint64_t offset);
    // At the current position, for pipes: reads until length or the end.
    size_t Read(void* buffer, size_t length);
    void Write(const void* buffer, size_t length);

    uint64_t Size();
    // Growing leaves a hole where the system supports sparse files.
    void SetSize(uint64_t size);
    bool IsRegular();
    // A block device's size (platform::BlockDeviceSize); false for others.
    bool BlockDeviceSize(uint64_t* size);
    // A larger buffer for a pipe (platform::EnlargePipe); nothing for others.
    void EnlargePipe();
    // Makes the data written so far durable.
    void Sync();
    // The current position (where Read continues), 0 when it has none.
    uint64_t Position();
    int descriptor() const { return descriptor_; }
    bool is_open() const { return descriptor_ >= 0; }

    // Where the next data at or after `offset` starts, `end` when only a hole
    // follows up to `end`, and `offset` itself when the system cannot tell.
    uint64_t NextData(uint64_t offset, uint64_t end);
    // Where the hole after the data at `offset` starts (at most `end`); `end`
    // when the system cannot tell.
    uint64_t NextHole(uint64_t offset, uint64_t end);

    const std::string& path() const { return path_; }

private:
    File(int descriptor, std::string path, bool owned)
        : descriptor_(descriptor), path_(std::move(path)), owned_(owned) {}
    [[noreturn]] void Fail(const std::string& what) const;

    int descriptor_ = -1;
    std::string path_;
    bool owned_ = false;
};

// A writable mapping of a file's first `size` bytes for the length of a copy
// (platform::MapForWriting); writes go through it where the system offers
// one and its pages can be had, else to the file as File::WriteAt. The file
// must outlive the mapping.
class FileMapping {
public:
    FileMapping(File& file, uint64_t size);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    void WriteAt(const void* buffer, size_t length, uint64_t offset);

private:
    File& file_;
    uint64_t size_;
    void* map_;
};

// Whether standard error is a terminal (progress is drawn only there).
bool StandardErrorIsTerminal();

// Whether anything (a file, a directory, a dangling link) has the name.
bool NameExists(const std::string& path);
// Removes the file; false when it could not.
bool RemoveFile(const std::string& path);
// Gives the file `from` the name `to`, replacing what had it; throws Failure.
void RenameFile(const std::string& from, const std::string& to);

// Whether the path has no write permission for anyone.
bool WithoutWritePermission(const std::string& path);

}  // namespace qvtool
