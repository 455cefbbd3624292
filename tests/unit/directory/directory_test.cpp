// The directory: a file read whole and checked whole (each fault names the file, its line
// and the key), and the names, groups and ids a client gives resolved to pagers
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "directory/directory.h"

namespace {

const char *EXAMPLE = R"([profile.wide]
length = 120
kind = "alpha"
long = "split"
parts = 3

[profile.numeric]
length = 20
kind = "numeric"

[profile.default]
length = 80

[pager."dr.smith"]
id = "1234567"
profile = "wide"

[pager.nurse-desk]
id = "2345678"
profile = "numeric"

[pager.Porter]
id = "3456789"

[group."icu-oncall"]
members = ["dr.smith", "7654321", "nurse-desk"]

[group.everyone]
members = ["icu-oncall", "porter", "1234567", "0000001"]
)";

class Directory : public ::testing::Test {
protected:
    char path[64] = "/tmp/tw-directory-XXXXXX";
    char why[DIRWHYLEN];
    std::vector<directory *> loaded;

    void TearDown() override
    {
        for (directory *d : loaded)
            DIRFREE(d);
        unlink(path);
    }
    // LOAD - text as the directory file, loaded
    directory *LOAD(const std::string &text)
    {
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        directory *d = DIRLOAD(path, why);
        if (d != nullptr)
            loaded.push_back(d);
        return d;
    }
    std::vector<std::string> RESOLVE(const directory *d, const char *who, dirverdict expect = DIR_FOUND)
    {
        dirpick picks[DIRGROUPPAGERS];
        int n = 0;
        EXPECT_EQ(DIRRESOLVE(d, who, picks, DIRGROUPPAGERS, &n), expect) << who;
        std::vector<std::string> out;
        for (int i = 0; i < n; i++)
            out.push_back(std::string(picks[i].name) + "=" + picks[i].id + "@" +
                          std::to_string(picks[i].profile.length));
        return out;
    }
};

TEST_F(Directory, NamesGroupsAndIdsReachTheirPagers)
{
    directory *d = LOAD(EXAMPLE);
    ASSERT_NE(d, nullptr) << why;
    EXPECT_EQ(d->npagers, 3);
    EXPECT_EQ(d->ngroups, 2);
    EXPECT_EQ(d->nprofiles, 3);
    using v = std::vector<std::string>;
    EXPECT_EQ(RESOLVE(d, "dr.smith"), v{"dr.smith=1234567@120"});
    EXPECT_EQ(RESOLVE(d, "DR.Smith"), v{"dr.smith=1234567@120"}) << "names match in any case";
    EXPECT_EQ(RESOLVE(d, "porter"), v{"Porter=3456789@80"}) << "no profile: the default one";
    EXPECT_EQ(RESOLVE(d, "1234567"), v{"=1234567@120"}) << "an id keeps its pager's profile";
    EXPECT_EQ(RESOLVE(d, "7777777"), v{"=7777777@80"}) << "an id without an entry: the default profile";
    EXPECT_EQ(RESOLVE(d, "icu-oncall"), (v{"dr.smith=1234567@120", "=7654321@80", "nurse-desk=2345678@20"}));
    EXPECT_EQ(RESOLVE(d, "everyone"),
              (v{"dr.smith=1234567@120", "=7654321@80", "nurse-desk=2345678@20", "Porter=3456789@80", "=0000001@80"}))
        << "a group within a group, each pager once";
    EXPECT_EQ(RESOLVE(d, "dr.jones", DIR_UNKNOWN), v{});
    EXPECT_EQ(RESOLVE(d, "12345678", DIR_INVALID), v{}) << "eight digits are no id and no name";
    EXPECT_EQ(RESOLVE(d, "dr smith", DIR_INVALID), v{});
    EXPECT_EQ(RESOLVE(d, std::string(33, 'a').c_str(), DIR_INVALID), v{});
}

TEST_F(Directory, WithoutADirectoryOnlyIdsArePagers)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(RESOLVE(nullptr, "1234567"), v{"=1234567@0"});
    EXPECT_EQ(RESOLVE(nullptr, "dr.smith", DIR_INVALID), v{});
}

TEST_F(Directory, AGroupPastTheRoomIsCutThere)
{
    directory *d = LOAD(EXAMPLE);
    ASSERT_NE(d, nullptr) << why;
    dirpick picks[2];
    int n = 0;
    EXPECT_EQ(DIRRESOLVE(d, "icu-oncall", picks, 2, &n), DIR_FOUND);
    EXPECT_EQ(n, 2);
}

struct faultrow {
    const char *what;
    const char *text;
    const char *fault;              // what the reason says after the file's name
};

TEST_F(Directory, EachFaultNamesTheLineAndTheKey)
{
    const std::string LONGNAME = "[pager." + std::string(33, 'n') + "]\nid = \"1\"\n";
    const faultrow rows[] = {
        {"not TOML", "[pager.a\nid = 1", ", line 1: "},
        {"a table the directory does not know", "[pagers.a]\nid = \"1\"\n", ", line 1: pagers: not a profile, pager or group table"},
        {"an unknown profile", "[pager.a]\nid = \"1\"\nprofile = \"wide\"\n", ", line 3: pager.a.profile: no profile of this name (wide)"},
        {"a length out of range", "[profile.p]\nlength = 251\n", ", line 2: profile.p.length: not a whole number from 10 to 250"},
        {"a profile without a length", "[profile.p]\nkind = \"alpha\"\n", ", line 1: profile.p: no length"},
        {"a kind it does not know", "[profile.p]\nlength = 20\nkind = \"beeper\"\n",
         ", line 3: profile.p.kind: not one of \"alpha\", \"numeric\" or \"tone\""},
        {"parts out of range", "[profile.p]\nlength = 20\nparts = 10\n", ", line 3: profile.p.parts: not a whole number from 1 to 9"},
        {"an unknown key", "[profile.p]\nlength = 20\nlenght = 30\n", ", line 3: profile.p.lenght: not a key of a profile"},
        {"an id of letters", "[pager.a]\nid = \"12a\"\n", ", line 2: pager.a.id: not a pager id in quotes"},
        {"an id as a number", "[pager.a]\nid = 1234567\n", ", line 2: pager.a.id: not a pager id in quotes"},
        {"an id too long", "[pager.a]\nid = \"12345678\"\n", ", line 2: pager.a.id: not a pager id in quotes"},
        {"a pager without an id", "[pager.a]\nprofile = \"x\"\n", ", line 2: pager.a.profile: no profile of this name"},
        {"a name too long", LONGNAME.c_str(), ", line 1: pager.nnnn"},
        {"a name of digits", "[pager.\"123\"]\nid = \"1\"\n", "a name of digits alone would be read as a pager id"},
        {"a dotted name without quotes", "[pager.dr.smith]\nid = \"1\"\n", "a name with a dot is written in quotes"},
        {"two pagers of one id", "[pager.a]\nid = \"1\"\n[pager.b]\nid = \"1\"\n", ", line 3: pager.b.id: id 1 is pager a's too"},
        {"a name both pager and group", "[pager.a]\nid = \"1\"\n[group.A]\nmembers = [\"a\"]\n",
         ", line 3: group.A: a pager of this name too"},
        {"an unknown member", "[group.g]\nmembers = [\"nobody\"]\n", ", line 2: group.g.members: \"nobody\" is no pager or group"},
        {"an empty group", "[group.g]\nmembers = []\n", ", line 2: group.g.members: not a list of names and ids"},
        {"a circle of groups", "[group.a]\nmembers = [\"b\"]\n[group.b]\nmembers = [\"a\"]\n", "a circle"},
    };
    for (const faultrow &r : rows) {
        EXPECT_EQ(LOAD(r.text), nullptr) << r.what;
        std::string said = why;
        EXPECT_EQ(said.rfind(path, 0), 0u) << r.what << ": " << said;
        EXPECT_NE(said.find(r.fault), std::string::npos) << r.what << ": " << said;
        unlink(path);
        snprintf(path, sizeof path, "/tmp/tw-directory-XXXXXX");
    }
}

TEST_F(Directory, AGroupPast64PagersIsRefused)
{
    std::string text = "[group.big]\nmembers = [";
    for (int i = 0; i < 65; i++)
        text.append(i > 0 ? ", \"" : "\"").append(std::to_string(1000000 + i)).append("\"");
    text += "]\n";
    EXPECT_EQ(LOAD(text), nullptr);
    EXPECT_NE(std::string(why).find("group.big.members: more than 64 pagers"), std::string::npos) << why;
    // the same id named twice counts once
    unlink(path);
    snprintf(path, sizeof path, "/tmp/tw-directory-XXXXXX");
    std::string twice = "[group.g]\nmembers = [";
    for (int i = 0; i < 64; i++) {
        const std::string id = std::to_string(1000000 + i);
        twice.append("\"").append(id).append("\", \"").append(id).append("\", ");
    }
    twice += "]\n";
    EXPECT_NE(LOAD(twice), nullptr) << why;
}

TEST_F(Directory, AFileThatCannotBeReadIsNamed)
{
    EXPECT_EQ(DIRLOAD("/nonexistent/directory.toml", why), nullptr);
    EXPECT_STREQ(why, "/nonexistent/directory.toml: No such file or directory");
    EXPECT_EQ(DIRLOAD("/tmp", why), nullptr);
    EXPECT_STREQ(why, "/tmp: not a regular file");
}

} // namespace
