/*
 * Drives the file wrapper through its open modes, renaming and removal, using real files in a
 * temporary directory. One object is reused across open and close cycles, and the results are
 * checked both through the wrapper and by reading the file independently.
 */
#include "util/QOXFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using testsupport::TempDir;

TEST(QOXFileTest, ModesWriteAppendAndReadBack)
{
    TempDir dir;
    const std::string path = dir.file("data");
    QOXFile file(path.c_str());
    ASSERT_TRUE(file.open(QOXFile::WRITE));
    EXPECT_EQ(file.write("abc", 3), 3);
    EXPECT_TRUE(file.close());
    // Closing a file that is no longer open reports false.
    EXPECT_FALSE(file.close());

    ASSERT_TRUE(file.open(QOXFile::APPEND));
    EXPECT_EQ(file.write("def", 3), 3);
    EXPECT_TRUE(file.close());

    // Zero-filled, so the six bytes read are followed by a terminator and can be compared as a
    // string.
    char buf[16] = {};
    ASSERT_TRUE(file.open(QOXFile::READ));
    EXPECT_EQ(file.read(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_TRUE(file.close());
}

TEST(QOXFileTest, ReadWriteModeKeepsContentAndCreatesMissingFiles)
{
    TempDir dir;
    dir.write("existing", "12345");
    QOXFile existing(dir.file("existing").c_str());
    ASSERT_TRUE(existing.open(QOXFile::READ_WRITE));
    // Writing starts at offset 0 without truncation, so "ab" replaces only the first two of
    // "12345".
    EXPECT_EQ(existing.write("ab", 2), 2);
    existing.close();
    EXPECT_EQ(dir.read("existing"), "ab345");

    QOXFile created(nullptr);
    ASSERT_TRUE(created.open(QOXFile::READ_WRITE, dir.file("new").c_str()));
    EXPECT_EQ(created.write("x", 1), 1);
    created.close();
    EXPECT_EQ(dir.read("new"), "x");
}

TEST(QOXFileTest, RemoveAndRenameReportMissingFilesWithOne)
{
    TempDir dir;
    QOXFile missing(dir.file("missing").c_str());
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.remove(), 1);
    EXPECT_EQ(missing.rename(dir.file("other").c_str()), 1);

    dir.write("log0", "x");
    QOXFile file(dir.file("log0").c_str());
    EXPECT_EQ(file.rename(dir.file("log1").c_str()), 0);
    // The object takes over the new name, and the later remove therefore deletes log1.
    EXPECT_STREQ(file.get_name(), dir.file("log1").c_str());
    EXPECT_EQ(dir.read("log1"), "x");
    EXPECT_EQ(file.remove(), 0);
    EXPECT_FALSE(file.exists());
}

TEST(QOXFileTest, NoNameOpensNothing)
{
    QOXFile file(nullptr);
    EXPECT_FALSE(file.open(QOXFile::READ));
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(file.read(nullptr, 4), 0);
}

} // namespace
