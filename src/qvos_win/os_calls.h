// The OS layer as a table of calls. Each platform file fills one table with
// its system calls (posix/ or win32/); the functions of os.h and
// NormalizePath call through the table in force, which is the platform's
// own unless a program installs another in front of it. A table put in front
// takes the one it replaces as the next layer and hands on what it does not
// serve itself, so wrappers stack (the tests put files in memory and a fault
// plan there).
//
// Every entry has the meaning, the arguments and the failure reporting (the
// thread's last error) of the os.h function of the same name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvos_win/os.h"
#include "qvvhdx.h"

namespace qv {

struct OsCalls {
    // memory
    void* (*heap_alloc)(size_t size);
    void* (*page_alloc)(size_t size);
    void (*page_free)(void* memory, size_t size);
    void* (*aligned_alloc)(size_t alignment, size_t size);
    void (*aligned_free)(void* memory);
    // files
    OsHandle (*open_file)(const OsPath& path, OsOpenMode mode);
    OsHandle (*create_file)(const OsPath& path, OsCreateAccess access);
    void (*close_file)(OsHandle file);
    bool (*read_at)(OsHandle file, void* buffer, uint32_t length, uint64_t offset, uint32_t* done);
    bool (*write_at)(OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                     uint32_t* done);
    bool (*write)(OsHandle file, const void* buffer, uint32_t length, uint32_t* done);
    bool (*set_file_size)(OsHandle file, uint64_t size);
    bool (*get_file_size)(OsHandle file, uint64_t* size);
    bool (*find_data)(OsHandle file, uint64_t offset, uint64_t* begin, uint64_t* end);
    bool (*flush_file)(OsHandle file);
    bool (*flush_file_data)(OsHandle file);
    bool (*flush_file_entry)(const OsPath& path);
    bool (*path_exists)(const OsPath& path);
    bool (*get_file_identity)(OsHandle file, OsFileIdentity* identity);
    // paths and volumes: the canonical form of a path (NormalizePath, called
    // with non-null arguments and a path already checked as UTF-8)
    QvVhdxStatus (*canonical_path)(const char* path, char** result);
    char* (*volume_mount_point)(const char* path);
    char* (*volume_name)(const char* mount_point);
    // other services
    char* (*get_environment)(const char* name);
    bool (*new_guid)(uint8_t guid[16]);
    char* (*system_error_text)(uint32_t windows_error);
};

// The platform's own table: the system calls and nothing else.
const OsCalls& OsPlatformCalls();

// The table the layer's functions call through now.
const OsCalls& OsCurrentCalls();

// Puts `calls` in force for every thread (null puts the platform's back) and
// returns the table it replaces. The table must stay alive while in force.
// A call already running finishes in the table it started in.
const OsCalls* OsInstallCalls(const OsCalls* calls);

}  // namespace qv
