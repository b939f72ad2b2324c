// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A UTF-8 path of a file in the directory.
    std::string File(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Test fixture that owns a TempDir.
class TempDirTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) const { return dir_.File(name); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// UTF-8 text and paths.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// Whole-file helpers for fixtures.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace qvtest
