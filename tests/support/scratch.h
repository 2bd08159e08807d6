// A scratch folder per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "port/gport.h"

// Gives each test a fresh folder below the system's temporary folder, named from the process id
// and a counter shared by every fixture in the program, so two running test programs or two tests
// in one program get different folders. SetUp must run before Path is used. TearDown first makes
// every entry writable by its owner and then deletes the whole tree, ignoring every error, so a
// folder that cannot be removed does not fail the test.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> s_counter{0};
        char temp[MAX_PATH + 1];
        ASSERT_GT(PortGetTempPath(temp, sizeof temp), 0u);
        m_root = std::filesystem::path(temp) /
                 ("arcexe-test-" + std::to_string(PortGetCurrentProcessId()) + "-" + std::to_string(s_counter++));
        // A folder left with the same name, from an earlier run whose process id came round again,
        // is removed first; create_directories returns true only for a folder it newly made.
        std::filesystem::remove_all(m_root);
        ASSERT_TRUE(std::filesystem::create_directories(m_root));
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Read-only files must become writable before they can go.
        for (auto& entry : std::filesystem::recursive_directory_iterator(m_root, ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_root, ignored);
    }

    // A path inside the scratch folder in the library's form.
    std::string Path(const std::string& name) const { return (m_root / name).string(); }

    static void WriteBytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    static std::string ReadBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Returns the whole file as bytes; a missing file gives an empty string, because a stream
        // that failed to open yields no characters.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

    std::filesystem::path m_root;
};
