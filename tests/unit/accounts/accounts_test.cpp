// The accounts file and its checker: hashes made by mkpasswd while the test runs, the load's
// errors naming file and line (never a hash) as a table, the verdicts of the check, a reload
// that keeps the accounts in use when the new file fails, and the checker thread's asks,
// answers, cancels and stop
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "access/accounts.h"

namespace {

constexpr auto WAIT = std::chrono::seconds(60);   // any single answer, under the sanitizers

// A folder of the test's own for its files
struct folder {
    std::string path;
    folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tonewire-acct-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~folder()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string write(const char *name, const std::string &text) const
    {
        std::string file = path + "/" + name;
        FILE *f = fopen(file.c_str(), "w");
        if (f != nullptr) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        chmod(file.c_str(), 0600);      // whatever the umask: the owner's alone
        return file;
    }
};

// MKPASSWD - the hash of password by the standard tool (Debian's whois package), method as
// its -m names it, options added; "" when it did not run
std::string MKPASSWD(const folder &dir, const char *method, const std::string &password, const char *options = "")
{
    std::string input = dir.write("password", password);
    std::string command = std::string("mkpasswd -s -m ") + method + " " + options + " < '" + input + "'";
    FILE *p = popen(command.c_str(), "r");
    char out[512] = "";
    if (p == nullptr || fgets(out, sizeof out, p) == nullptr)
        out[0] = '\0';
    if (p != nullptr)
        pclose(p);
    unlink(input.c_str());
    out[strcspn(out, "\n")] = '\0';
    return out;
}

// Hashes shared by the tests: each costs a run of mkpasswd
class Accounts : public ::testing::Test {
protected:
    static inline folder *dir;
    static inline std::string yes, sha, fast, longest, md5;
    static inline const std::string LONGEST = std::string(ACCT_PASSMAX, 'p');

    static void SetUpTestSuite()
    {
        dir = new folder;
        yes = MKPASSWD(*dir, "yescrypt", "correct horse");
        sha = MKPASSWD(*dir, "sha-512", "battery staple");
        fast = MKPASSWD(*dir, "sha-512", "quick", "-R 1000");
        longest = MKPASSWD(*dir, "sha-512", LONGEST, "-R 1000");
        md5 = MKPASSWD(*dir, "md5crypt", "old");
    }
    static void TearDownTestSuite()
    {
        delete dir;
    }

    void SetUp() override
    {
        ASSERT_EQ(yes.rfind("$y$", 0), 0u) << "mkpasswd (package whois) is needed";
        ASSERT_EQ(sha.rfind("$6$", 0), 0u);
        ASSERT_EQ(md5.rfind("$1$", 0), 0u);
    }

    void TearDown() override
    {
        ACCT_STOP();
        ACCT_FORGET();
    }

    std::string file(const std::string &text) const
    {
        return dir->write("accounts", text);
    }

    // verify - ACCT_VERIFY with scratch of the test's own
    static bool verify(const acct_table &t, const char *user, const std::string &password)
    {
        static crypt_data scratch;
        return ACCT_VERIFY(t, user, password.c_str(), &scratch, sizeof scratch);
    }
};

TEST_F(Accounts, FileReadsAsAccounts)
{
    std::string path = file("# pagers of the night shift\n"
                            "\n"
                            "alertmanager:" + yes + "\n"
                            "   # indented comment\n"
                            "nurse.call@ward7:" + sha + "\r\n"
                            "zabbix:" + fast);          // no line end at the end
    acct_table t{};
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_LOAD(path.c_str(), t, why), 0) << why;
    ASSERT_EQ(t.count, 3);
    EXPECT_STREQ(t.entries[0].user, "alertmanager");
    EXPECT_EQ(t.entries[0].line, 3);
    EXPECT_STREQ(t.entries[1].user, "nurse.call@ward7");
    EXPECT_EQ(std::string(t.entries[1].hash), sha);
    EXPECT_EQ(t.entries[2].line, 6);

    acct_table empty{};
    ASSERT_EQ(ACCT_LOAD(file("# nobody yet\n").c_str(), empty, why), 0);
    EXPECT_EQ(empty.count, 0);
}

TEST_F(Accounts, RolesOfTheLinesAndOfTheAccountsInUse)
{
    // a line without a role is a sender's; "operator" may act on the web page
    acct_table t{};
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_LOAD(file("am:" + yes + "\nops:" + sha + ":operator\nzb:" + fast + ":sender\n").c_str(), t, why), 0)
        << why;
    ASSERT_EQ(t.count, 3);
    EXPECT_EQ(t.entries[0].role, ACCT_SENDER);
    EXPECT_EQ(t.entries[1].role, ACCT_OPERATOR);
    EXPECT_EQ(std::string(t.entries[1].hash), sha);
    EXPECT_EQ(t.entries[2].role, ACCT_SENDER);
    EXPECT_TRUE(verify(t, "ops", "battery staple"));

    struct row {
        const char *label;
        std::string text;
    } bad[] = {
        {"unknown role", "ops:" + sha + ":admin\n"},
        {"role in capitals", "ops:" + sha + ":OPERATOR\n"},
        {"empty role", "ops:" + sha + ":\n"},
        {"a colon more", "ops:" + sha + ":operator:x\n"},
    };
    for (const row &r : bad) {
        SCOPED_TRACE(r.label);
        std::string path = file(r.text);
        EXPECT_EQ(ACCT_LOAD(path.c_str(), t, why), -1);
        EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + path +
                                        ", line 1: the role after the hash is neither \"operator\" nor \"sender\"");
    }

    // the roles of the accounts in use, and a generation that tells a reload
    uint64_t before = ACCT_GENERATION();
    ASSERT_EQ(ACCT_RELOAD(file("am:" + yes + "\nops:" + sha + ":operator\n").c_str(), why), 0) << why;
    EXPECT_NE(ACCT_GENERATION(), before);
    EXPECT_EQ(ACCT_ROLE("ops"), ACCT_OPERATOR);
    EXPECT_EQ(ACCT_ROLE("am"), ACCT_SENDER);
    EXPECT_EQ(ACCT_ROLE("nobody"), -1);
    uint64_t loaded = ACCT_GENERATION();
    ASSERT_EQ(ACCT_RELOAD(file("ops:" + sha + "\n").c_str(), why), 0) << why;
    EXPECT_NE(ACCT_GENERATION(), loaded);
    EXPECT_EQ(ACCT_ROLE("ops"), ACCT_SENDER);
    EXPECT_EQ(ACCT_ROLE("am"), -1);
    ACCT_FORGET();
    EXPECT_EQ(ACCT_ROLE("ops"), -1);
}

TEST_F(Accounts, LoadErrorsNameFileAndLineNeverTheHash)
{
    std::string tooLongHash = sha + std::string(ACCT_HASHMAX + 1 - sha.size(), 'x');
    struct row {
        const char *label;
        std::string text;
        std::string why;              // after "ACCOUNTS_FILE <path>, line "
    } rows[] = {
        {"no colon", "a:" + yes + "\nbob " + sha + "\n", "2: no ':' between the user and the hash"},
        {"no user", ":" + yes + "\n", "1: no user name before the ':'"},
        {"blank in the user", "the boss:" + yes + "\n",
         "1: the user name holds a blank or a character that is not printable"},
        {"control in the user", "bo\tb:" + yes + "\n",
         "1: the user name holds a blank or a character that is not printable"},
        {"long user", std::string(ACCT_USERMAX + 1, 'u') + ":" + yes + "\n",
         "1: the user name is longer than 64 characters"},
        {"no hash", "bob:\n", "1: user bob: not a crypt(3) hash (make it with mkpasswd -m yescrypt)"},
        {"DES", "bob:abJnggxhB/yWI\n", "1: user bob: not a crypt(3) hash (make it with mkpasswd -m yescrypt)"},
        {"plain password", "bob:hunter2\n", "1: user bob: not a crypt(3) hash (make it with mkpasswd -m yescrypt)"},
        {"legacy method", "bob:" + md5 + "\n",
         "1: user bob: the hash is of a legacy method (make it with mkpasswd -m yescrypt)"},
        {"long hash", "bob:" + tooLongHash + "\n", "1: user bob: the hash is longer than 160 characters"},
        {"long line", "bob:" + std::string(ACCT_LINEMAX, 'x') + "\n", "1: longer than 225 characters"},
        {"NUL byte", "bob:" + yes + "\nal" + std::string(1, '\0') + "ice:" + sha + "\n", "2: a NUL byte"},
        {"user twice", "bob:" + yes + "\n#\nbob:" + sha + "\n", "3: user bob again (first on line 1)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        std::string path = file(r.text);
        acct_table t{};
        char why[ACCT_ERRTEXT];
        EXPECT_EQ(ACCT_LOAD(path.c_str(), t, why), -1);
        EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + path + ", line " + r.why);
        EXPECT_EQ(t.count, 0);
        for (const std::string &h : {yes, sha, md5, tooLongHash})
            EXPECT_EQ(std::string(why).find(h.substr(3, 12)), std::string::npos) << "a hash shown";
    }

    std::string many;
    for (int i = 0; i <= ACCT_MAX; i++)
        many += "user" + std::to_string(i) + ":" + fast + "\n";
    acct_table t{};
    char why[ACCT_ERRTEXT];
    std::string path = file(many);
    EXPECT_EQ(ACCT_LOAD(path.c_str(), t, why), -1);
    EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + path + ", line 257: more than 256 accounts");

    std::string missing = dir->path + "/missing";
    EXPECT_EQ(ACCT_LOAD(missing.c_str(), t, why), -1);
    EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + missing + ": No such file or directory");

    // a file that others than its owner may write is refused whole, whatever it holds
    const struct {
        mode_t mode;
        std::string why;
    } modes[] = {
        {0620, "its group (mode 0620)"},
        {0602, "everyone (mode 0602)"},
        {0666, "everyone (mode 0666)"},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.why);
        path = file("bob:" + yes + "\n");
        ASSERT_EQ(chmod(path.c_str(), m.mode), 0);
        EXPECT_EQ(ACCT_LOAD(path.c_str(), t, why), -1);
        EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + path + ": writable by " + m.why +
                                        ", so anyone who may write it may give themselves an account: make it "
                                        "writable by its owner alone (chmod go-w)");
        EXPECT_EQ(t.count, 0);
    }
    path = file("bob:" + yes + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);          // read by the gateway's group: taken
    EXPECT_EQ(ACCT_LOAD(path.c_str(), t, why), 0) << why;
    EXPECT_EQ(ACCT_LOAD(dir->path.c_str(), t, why), -1);
    EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + dir->path + ": not a regular file");
}

TEST_F(Accounts, VerifyGrantsOnlyTheRightPassword)
{
    acct_table t{};
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_LOAD(file("am:" + yes + "\ngf:" + sha + "\nlong:" + longest + "\n").c_str(), t, why), 0);
    struct row {
        const char *user;
        std::string password;
        bool granted;
    } rows[] = {
        {"am", "correct horse", true},
        {"gf", "battery staple", true},
        {"am", "battery staple", false},       // another account's password
        {"am", "correct hors", false},
        {"am", "correct horse ", false},
        {"am", "Correct horse", false},
        {"am", "", false},
        {"AM", "correct horse", false},        // user names are exact
        {"nobody", "correct horse", false},
        {"", "correct horse", false},
        {"long", LONGEST, true},               // ACCT_PASSMAX characters still match ...
        {"long", LONGEST + "p", false},        // ... one more is refused, not cut to match
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.user) + " / " + r.password.substr(0, 20));
        EXPECT_EQ(verify(t, r.user, r.password), r.granted);
    }
    acct_table none{};
    EXPECT_FALSE(verify(none, "am", "correct horse"));
}

// Answers of the checker, told by its call-back
std::mutex LOCK;
std::condition_variable CV;
int ANSWERS = 0;
void ANSWERED()
{
    std::lock_guard<std::mutex> hold(LOCK);
    ANSWERS++;
    CV.notify_all();
}

// TAKE - wait for ticket's answer (each answer wakes the wait) and take it
int TAKE(int ticket)
{
    std::unique_lock<std::mutex> hold(LOCK);
    int verdict = ACCT_PENDING;
    CV.wait_for(hold, WAIT, [&] { return (verdict = ACCT_ANSWER(ticket)) != ACCT_PENDING; });
    return verdict;
}

TEST_F(Accounts, CheckerAnswersOffTheAskersThread)
{
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_RELOAD(file("am:" + yes + "\ngf:" + sha + "\nlong:" + longest + "\n").c_str(), why), 0) << why;
    EXPECT_EQ(ACCT_COUNT(), 3);
    EXPECT_EQ(ACCT_ASK("am", "correct horse"), -1);   // no checker yet
    ASSERT_EQ(ACCT_START(ANSWERED), 0);

    int right = ACCT_ASK("am", "correct horse");
    int wrong = ACCT_ASK("gf", "correct horse");
    int stranger = ACCT_ASK("mallory", "correct horse");
    int toolong = ACCT_ASK("am", std::string(ACCT_PASSMAX + 1, 'x').c_str());
    // one character past the longest: refused, though its first ACCT_PASSMAX are the password
    int longright = ACCT_ASK("long", LONGEST.c_str());
    int cuttomatch = ACCT_ASK("long", (LONGEST + "p").c_str());
    for (int t : {right, wrong, stranger, toolong, longright, cuttomatch})
        ASSERT_GE(t, 0);
    EXPECT_EQ(TAKE(right), ACCT_GRANTED);
    EXPECT_EQ(TAKE(wrong), ACCT_REFUSED);
    EXPECT_EQ(TAKE(stranger), ACCT_REFUSED);
    EXPECT_EQ(TAKE(toolong), ACCT_REFUSED);
    EXPECT_EQ(TAKE(longright), ACCT_GRANTED);
    EXPECT_EQ(TAKE(cuttomatch), ACCT_REFUSED);
    // a ticket taken is free again: the next ask may get it
    int again = ACCT_ASK("gf", "battery staple");
    EXPECT_EQ(TAKE(again), ACCT_GRANTED);
}

TEST_F(Accounts, ReloadKeepsTheAccountsInUseWhenTheFileFails)
{
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_RELOAD(file("am:" + yes + "\n").c_str(), why), 0) << why;
    ASSERT_EQ(ACCT_START(ANSWERED), 0);

    std::string bad = file("am:" + yes + "\ngf:" + md5 + "\n");
    EXPECT_EQ(ACCT_RELOAD(bad.c_str(), why), -1);
    EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + bad +
                                    ", line 2: user gf: the hash is of a legacy method (make it with mkpasswd -m yescrypt)");
    EXPECT_EQ(ACCT_COUNT(), 1);
    EXPECT_EQ(TAKE(ACCT_ASK("am", "correct horse")), ACCT_GRANTED);

    ASSERT_EQ(ACCT_RELOAD(file("gf:" + sha + "\n").c_str(), why), 0);
    EXPECT_EQ(TAKE(ACCT_ASK("am", "correct horse")), ACCT_REFUSED);
    EXPECT_EQ(TAKE(ACCT_ASK("gf", "battery staple")), ACCT_GRANTED);

    // a file emptied, or holding comments alone, does not replace the accounts in use
    for (const char *text : {"", "# nobody\n\n"}) {
        std::string empty = file(text);
        EXPECT_EQ(ACCT_RELOAD(empty.c_str(), why), -1);
        EXPECT_EQ(std::string(why), "ACCOUNTS_FILE " + empty + ": no accounts in it (1 in use)");
        EXPECT_EQ(TAKE(ACCT_ASK("gf", "battery staple")), ACCT_GRANTED);
    }
    std::string open = file("gf:" + sha + "\n");
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
    EXPECT_EQ(ACCT_RELOAD(open.c_str(), why), -1);
    EXPECT_EQ(ACCT_COUNT(), 1);

    ACCT_FORGET();
    EXPECT_EQ(ACCT_COUNT(), 0);
    EXPECT_EQ(TAKE(ACCT_ASK("gf", "battery staple")), ACCT_REFUSED);
    // with none in use, an empty file is taken (an operator about to fill it)
    EXPECT_EQ(ACCT_RELOAD(file("").c_str(), why), 0) << why;
}

TEST_F(Accounts, BoundedAsksCancelAndStop)
{
    char why[ACCT_ERRTEXT];
    ASSERT_EQ(ACCT_RELOAD(file("z:" + fast + "\n").c_str(), why), 0);
    ASSERT_EQ(ACCT_START(ANSWERED), 0);
    // every ask holds its place until its answer is taken, so the table fills
    int tickets[ACCT_ASKS];
    for (int &t : tickets) {
        t = ACCT_ASK("z", "quick");
        ASSERT_GE(t, 0);
    }
    EXPECT_EQ(ACCT_ASK("z", "quick"), -1);
    // a session that goes away gives its ticket back, answered or not
    ACCT_CANCEL(tickets[0]);
    ACCT_CANCEL(tickets[ACCT_ASKS - 1]);
    for (int k = 1; k < ACCT_ASKS - 1; k++)
        EXPECT_EQ(TAKE(tickets[k]), ACCT_GRANTED) << k;
    int next = ACCT_ASK("z", "quick");
    ASSERT_GE(next, 0);
    EXPECT_EQ(TAKE(next), ACCT_GRANTED);

    // a check cancelled while the checker works on it gives its ticket back when it ends:
    // more of them than there are tickets, each cancelled once the checker has begun it
    ASSERT_EQ(ACCT_RELOAD(file("y:" + yes + "\n").c_str(), why), 0);
    for (int i = 0; i <= ACCT_ASKS; i++) {
        int t = ACCT_ASK("y", "correct horse");
        ASSERT_GE(t, 0) << "a ticket leaked, round " << i;
        std::unique_lock<std::mutex> hold(LOCK);
        ASSERT_TRUE(CV.wait_for(hold, WAIT, [&] { return ACCT_CHECKING() == t; }));
        ACCT_CANCEL(t);
    }
    EXPECT_EQ(TAKE(ACCT_ASK("y", "correct horse")), ACCT_GRANTED);   // after the last cancelled one
    EXPECT_EQ(ACCT_TAKEN(), 0);

    // the stop answers what it did not check (a slow hash, so most wait)
    ASSERT_EQ(ACCT_RELOAD(file("z:" + fast + "\ny:" + yes + "\n").c_str(), why), 0);
    for (int &t : tickets)
        t = ACCT_ASK("y", "correct horse");
    ACCT_STOP();
    int unavailable = 0;
    for (int t : tickets) {
        ASSERT_GE(t, 0);
        int v = ACCT_ANSWER(t);
        EXPECT_NE(v, ACCT_PENDING);
        unavailable += v == ACCT_UNAVAILABLE;
    }
    EXPECT_GT(unavailable, 0);
    EXPECT_EQ(ACCT_ASK("z", "quick"), -1);
    // and it starts again
    ASSERT_EQ(ACCT_START(ANSWERED), 0);
    EXPECT_EQ(TAKE(ACCT_ASK("z", "quick")), ACCT_GRANTED);
}

} // namespace
