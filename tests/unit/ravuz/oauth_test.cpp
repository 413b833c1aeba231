/*
 * Checks which names check_oauth lets in against a password file. The path is a setting of the
 * whole process, not of a client object, so the fixture points it into a fresh temporary directory
 * before a test and clears it afterwards. A test builds lines with line_for, stores them with
 * write_file and then asks check_oauth, which must see the new content and file mode on the next
 * call.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ravuz/client.h"

namespace {

class Oauth : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ravuz_oauth_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/passwd";
        ASSERT_EQ(ravuz_client_set_passwd_file(path_.c_str()), 0);
    }
    void TearDown() override
    {
        ravuz_client_set_passwd_file(NULL);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string line_for(const char* name)
    {
        char line[256];
        EXPECT_GT(ravuz_client_passwd_line(name, line, sizeof(line)), 16);
        return line;
    }
    void write_file(const std::string& text, mode_t mode = 0600)
    {
        FILE* fp = fopen(path_.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
        // chmod sets the mode outright, because the umask trims what fopen creates and an existing
        // file keeps its old mode: under umask 022 a wanted 0666 would end up as 0644.
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }

    std::string dir_, path_;
};

TEST_F(Oauth, WithoutFileEveryoneIsAccepted)
{
    // The path is set but nothing was written there, so a missing file admits these names, while
    // the empty file tested below turns bob away.
    EXPECT_TRUE(check_oauth("bob", 1));
    EXPECT_TRUE(check_oauth("", 0));
}

TEST_F(Oauth, LinesAdmitTheirNames)
{
    std::string bob = line_for("bob");
    /* the first 16 digits (session prefix) are never compared */
    std::string bob_other_prefix = "ffffffffffffffff" + bob.substr(16);
    struct {
        const char* what;
        std::string file;
        const char* name;
        bool accepted;
    } cases[] = {
        {"empty file", "", "bob", false},
        {"own line", bob + "\n", "bob", true},
        {"any session", bob + "\n", "bob", true},
        {"other prefix", bob_other_prefix + "\r\n", "bob", true},
        {"other name", bob + "\n", "carol", false},
        {"longer name", bob + "\n", "bobby", false},
        {"at sign ends the name", bob + "\n", "bob@home", true},
        {"extra tokens ignored", "# comment line\n   \n" + bob + " trailing words\n", "bob", true},
        {"short first token skipped", bob.substr(20) + "\n", "bob", false},
        {"second line", line_for("carol") + "\n" + bob + "\n", "bob", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.file);
        EXPECT_EQ(check_oauth(c.name, 12345), c.accepted);
    }
}

TEST_F(Oauth, LongNamesAreCutAtFiftyFiveBytes)
{
    // The 58-byte name is cut to the same 55 bytes and matches; the 54-byte one differs.
    std::string name(55, 'n');
    write_file(line_for(name.c_str()) + "\n");
    EXPECT_TRUE(check_oauth((name + "xyz").c_str(), 1));
    EXPECT_FALSE(check_oauth(name.substr(1).c_str(), 1));
}

TEST_F(Oauth, FileOthersCanWriteRejectsEveryone)
{
    // 0620 lets the group write, 0602 everyone else and 0666 both; 0644 below only lets them read
    // and is accepted.
    for (mode_t mode : {0620, 0602, 0666}) {
        SCOPED_TRACE(mode);
        write_file(line_for("bob") + "\n", mode);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(check_oauth("bob", 1));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[warning]"), std::string::npos);
    }
    write_file(line_for("bob") + "\n", 0644);
    EXPECT_TRUE(check_oauth("bob", 1));
}

TEST_F(Oauth, LineBufferTooSmallIsRefused)
{
    // Ten bytes cannot hold even the 16-digit prefix.
    char small[10];
    EXPECT_EQ(ravuz_client_passwd_line("bob", small, sizeof(small)), -1);
}

}  // namespace
