// The names of the files that `zorvcat listen --output-dir` writes: made
// from the listener's own counter and the peer's address, inside the
// directory, never over a file that is there, and final only when whole.
#include "peer_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(PeerFilesTest, AddressesKeepOnlyTheCharactersOfNumericAddresses) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"127.0.0.1:40000", "127.0.0.1:40000"},
        {"[fd77::10]:9000", "_fd77::10_:9000"},
        {"FD77::A", "fd77::a"},
        {"../../etc/passwd", ".._.._e_c__a___d"},
        {"a/b\\c\n", "a_b_c_"},
        {"", "unknown"},
    };
    for (const auto &c : cases) EXPECT_EQ(SanitisePeerAddress(c.in), c.out) << c.in;
    EXPECT_EQ(SanitisePeerAddress(std::string(500, '1')).size(), 64u);
}

class PeerFileDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/peer_files_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    static std::string Read(const fs::path &p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root_;
};

TEST_F(PeerFileDirectoryTest, AStreamIsPartialUntilCompleteThenTakesItsName) {
    PeerFileDirectory dir(root_.string());
    ASSERT_TRUE(dir.ok());
    std::string name;
    const int fd = dir.CreatePartial(7, "10.0.0.1:5000", &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(name, "0007-10.0.0.1:5000");
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    EXPECT_TRUE(fs::exists(root_ / "0007-10.0.0.1:5000.partial"));
    EXPECT_FALSE(fs::exists(root_ / name));
    struct stat st {};
    ASSERT_EQ(stat((root_ / PartialName(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "no one else may write it";
    ASSERT_TRUE(dir.Complete(name));
    EXPECT_FALSE(fs::exists(root_ / PartialName(name)));
    EXPECT_EQ(Read(root_ / name), "data");
}

TEST_F(PeerFileDirectoryTest, NamesThatExistAreSkippedAndNeverWrittenOver) {
    // An earlier run's whole file, another's partial one, and a symbolic
    // link that points out of the directory.
    std::ofstream(root_ / "0001-10.0.0.1:5000") << "earlier";
    std::ofstream(root_ / "0002-10.0.0.1:5000.partial") << "earlier partial";
    fs::create_symlink("/tmp/peer_files_test_outside", root_ / "0003-10.0.0.1:5000.partial");
    PeerFileDirectory dir(root_.string());
    std::string name;
    const int fd = dir.CreatePartial(1, "10.0.0.1:5000", &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(name, "0004-10.0.0.1:5000");
    EXPECT_EQ(Read(root_ / "0001-10.0.0.1:5000"), "earlier");
    EXPECT_EQ(Read(root_ / "0002-10.0.0.1:5000.partial"), "earlier partial");
    EXPECT_FALSE(fs::exists("/tmp/peer_files_test_outside"));
    // A file that appears under the final name meanwhile is not replaced.
    std::ofstream(root_ / name) << "someone else's";
    EXPECT_FALSE(dir.Complete(name));
    EXPECT_EQ(Read(root_ / name), "someone else's");
    EXPECT_TRUE(fs::exists(root_ / PartialName(name)));
}

TEST_F(PeerFileDirectoryTest, AMissingDirectoryIsReported) {
    PeerFileDirectory dir((root_ / "missing").string());
    EXPECT_FALSE(dir.ok());
}

}  // namespace
