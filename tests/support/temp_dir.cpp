/*
 * Creates a uniquely named directory under the system's temporary path and deletes it with its
 * contents on destruction. Paths cross the interface as UTF-8 strings and become filesystem paths
 * only here, so non-ASCII names do not depend on the system's narrow encoding.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace qvtest {

TempDir::TempDir() {
    // Shared by the whole process, so two directories differ in name even if the random numbers
    // repeat.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::ostringstream name;
    name << "qvvhdx-test-" << random() << "-" << counter++;
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path PathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string TempDir::File(const std::string& name) const {
    return PathToUtf8(path_ / PathFromUtf8(name));
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qvtest
