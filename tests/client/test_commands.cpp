// kelvard's commands as a program against the daemon program (on the tunnel stand-in):
// argument dispatch, the installed check and the client lock, status, start and stop, the
// installer mode through a terminal with the install script run through a sudo stand-in, and
// uninstall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kvClientFixture.h"

namespace fs = std::filesystem;

namespace
{
// Counts matches that may overlap, because each search resumes one byte after the last hit:
// Count("aaa", "aa") finds positions 0 and 1 and returns 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
}  // namespace
using kvbox::ReadFile;
using kvbox::WriteFile;
using kvclient::In;

// Adds nothing to kvclient::ClientProgram, so every test below gets that fixture's setup and its
// Client, Control and InstallAndStart helpers as they stand.
class ClientCommands : public kvclient::ClientProgram
{
};

TEST_F(ClientCommands, ArgumentsAndInstalledCheck)
{
    std::string out;
    // Nothing is installed yet.
    fs::remove_all(kvbox::kInstallDir);
    // create_directories returns true only when it made the directory, so this also checks that
    // remove_all left nothing behind.
    ASSERT_TRUE(fs::create_directories(kvbox::kInstallDir));
    // Only the client is in place here, which is why status below reports that the daemon is not
    // installed and exits 0.
    ASSERT_TRUE(kvbox::CopyFile(KV_CLIENT_BIN, In("kelvard"), 0755));
    // Without a command or with --help: the usage; a mistyped command is refused with it.
    const std::string usage = "用法: kelvard <命令>\n";
    EXPECT_EQ(0, Client({}, &out));
    EXPECT_EQ(0u, out.find(usage)) << out;
    EXPECT_NE(std::string::npos, out.find("./kelvard-daemon")) << "how to start the daemon again";
    EXPECT_EQ(0, Client({"--help"}, &out));
    EXPECT_EQ(0u, out.find(usage)) << out;
    // A mistyped command exits 2, and its output starts with the unknown-command line followed by
    // the same usage text.
    EXPECT_EQ(2, Client({"stauts"}, &out));
    EXPECT_EQ(0u, out.find("未知的命令: stauts\n" + usage)) << out;
    EXPECT_EQ(0, Client({"status"}, &out));
    EXPECT_EQ("kelvard后台程序尚未安装\n", out);
    // The daemon program is now present but kelvard.lock is not, so status fails with exit 255 and
    // the lock-initialisation message.
    ASSERT_TRUE(kvbox::CopyFile(KV_DAEMON_FAKE, In("kelvard-daemon"), 0755));
    EXPECT_EQ(255, Client({"status"}, &out));
    EXPECT_EQ("初始化锁失败\n", out);

    // The empty lock file and the 0600 config must exist before the daemon starts; the comm file
    // appearing within 10000 ms is taken as the daemon being up.
    ASSERT_TRUE(WriteFile(In("kelvard.lock"), ""));
    ASSERT_TRUE(kvbox::WriteFile(In("kelvard.cfg"), kvclient::kCfg, 0600));
    ASSERT_EQ(0, box->Run({"./kelvard-daemon"}, kvbox::kInstallDir, &out));
    ASSERT_TRUE(kvlab::WaitUntil([] { return fs::exists(In("comm/kelvard-com")); }, 10000));
    // Even with a running daemon, an unknown command is still refused with 2.
    EXPECT_EQ(2, Client({"whatever"}, &out));
}

TEST_F(ClientCommands, ADeadDaemonIsToldAtOnceWithHowToStartIt)
{
    InstallAndStart();
    // LockHolder(1) gives the daemon's pid, and 0 once no process holds that lock.
    pid_t daemon = kvbox::LockHolder(1);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(0, kill(daemon, SIGKILL));
    // Waits until the killed daemon's lock is released, so the commands below meet a daemon that
    // is gone rather than one still dying.
    ASSERT_TRUE(kvlab::WaitUntil([] { return kvbox::LockHolder(1) == 0; }, 10000));
    const std::string down =
        "kelvard后台程序未运行, 请以root身份执行: cd /opt/apps/kelvard-1.0.0 && ./kelvard-daemon\n";
    // Each of the four commands, config included, must exit 1 with the same start-the-daemon line.
    for (auto& cmd : std::vector<std::vector<std::string>>{{"status"}, {"start"}, {"stop"}, {"config", "3"}})
    {
        std::string out;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(1, Client(cmd, &out)) << cmd[0];
        EXPECT_EQ(down, out) << cmd[0];
        // Told at once, not after the exchange's wait for an answer (10 s).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << cmd[0];
    }
}

TEST_F(ClientCommands, StatusStartAndStop)
{
    InstallAndStart();
    std::string out;
    const struct
    {
        const char* control;
        const char* line;
    } status[] = {
        {"", "用户ID:olduser, 状态:在线\n"},
        {"login=16\n", "用户ID:olduser, 状态:正在请求登录\n"},
        {"login=20\n", "用户ID:olduser, 状态:登录错误(密码错误)\n"},
        {"login=4\n", "用户ID:olduser, 状态:离线\n"},
        {"login=11\n", "用户ID:olduser, 状态:离线\n"},
        {"status=-6\n", "用户ID:olduser, 状态:离线\n"},
    };
    // Each control text is written before status runs, and status must print its line; login=4,
    // login=11 and status=-6 all map to the same offline line.
    for (auto& s : status)
    {
        Control(s.control);
        EXPECT_EQ(0, Client({"status"}, &out));
        EXPECT_EQ(s.line, out) << s.control;
    }
    Control("");
    EXPECT_EQ(0, Client({"stop"}, &out));
    EXPECT_EQ("停止成功\n", out);
    // A second stop still exits 0 but reports that the tunnel was already stopped.
    EXPECT_EQ(0, Client({"stop"}, &out));
    EXPECT_EQ("停止失败, 已停止\n", out);
    // The daemon runs; its tunnel is what is stopped.
    EXPECT_EQ(0, Client({"status"}, &out));
    EXPECT_EQ("kelvard后台程序正在运行, 隧道已停止, 请通过./kelvard start启动\n", out);
    // start=-7 makes the start fail; the client still exits 0 and only the message tells of the
    // failure.
    Control("start=-7\n");
    EXPECT_EQ(0, Client({"start"}, &out));
    EXPECT_EQ("启动失败, 启动P2P隧道客户端模块失败\n", out);
    Control("");
    EXPECT_EQ(0, Client({"start"}, &out));
    EXPECT_EQ("启动成功\n", out);
    // Starting an already started tunnel exits 0 with the already-started message.
    EXPECT_EQ(0, Client({"start"}, &out));
    EXPECT_EQ("启动失败, 已启动\n", out);
}

TEST_F(ClientCommands, OneClientAtATime)
{
    InstallAndStart();
    // Another client holds its byte: refused. The daemon's own byte does not block a client.
    int fd = open(In("kelvard.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl;
    // Zeroing the struct leaves l_pid and any other fields cleared before fcntl reads them.
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 2;
    fl.l_len = 1;
    // F_SETLK does not block, and a write lock on one byte at offset 2 is enough to make a client
    // refuse, while the daemon's own byte does not.
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    std::string out;
    // A client that finds that byte taken exits 255 with the check-whether-started message.
    EXPECT_EQ(255, Client({"status"}, &out));
    EXPECT_EQ("请检查程序是否已启动\n", out);
    // Closing the descriptor drops this process's record locks on the file, so the next status
    // gets through.
    close(fd);
    EXPECT_EQ(0, Client({"status"}, &out));
    EXPECT_EQ("用户ID:olduser, 状态:在线\n", out);

    // A client waiting at its menu holds the byte too.
    kvbox::Pty menu = box->Terminal({"./kelvard", "config"}, kvbox::kInstallDir);
    ASSERT_TRUE(menu.Expect("请输入对应功能序号(输入m查看主菜单): "));
    EXPECT_EQ(255, Client({"stop"}, &out));
    EXPECT_EQ("请检查程序是否已启动\n", out);
    // "7" leaves the menu; it must exit 0, which also releases the byte it held.
    menu.Line("7");
    EXPECT_EQ(0, menu.Wait());
}

// The installer: a release directory with the programs, the scripts and a sudo stand-in.
class ClientInstall : public kvclient::ClientProgram
{
protected:
    void SetUp() override
    {
        kvclient::ClientProgram::SetUp();
        // Each installer test starts with no installation at all.
        fs::remove_all(kvbox::kInstallDir);
        rel = release.Path();
        ASSERT_TRUE(kvbox::CopyFile(KV_SOURCE_DIR "/install.sh", rel + "/install.sh", 0755));
        ASSERT_TRUE(kvbox::CopyFile(KV_SOURCE_DIR "/uninstall.sh", rel + "/uninstall.sh", 0755));
        ASSERT_TRUE(kvbox::CopyFile(KV_SOURCE_DIR "/daemon/kelvard.cfg", rel + "/kelvard.cfg", 0644));
        ASSERT_TRUE(kvbox::CopyFile(KV_DAEMON_FAKE, rel + "/kelvard-daemon", 0755));
        ASSERT_TRUE(kvbox::CopyFile(KV_CLIENT_BIN, rel + "/kelvard", 0755));
        ASSERT_TRUE(fs::create_directory(rel + "/bin"));
        ASSERT_TRUE(WriteFile(rel + "/bin/sudo", "#!/bin/sh\necho \"$*\" >> \"$KV_SUDO_LOG\"\nexec \"$@\"\n", 0755));
        env = {"PATH=" + rel + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "KV_SUDO_LOG=" + rel + "/sudo.log"};
    }
    // The stand-in tunnel's control file, in place before the installed daemon starts.
    void PreControl(const std::string& text)
    {
        ASSERT_TRUE(fs::create_directories(kvbox::kInstallDir));
        // The control file must be written before the installer starts the daemon.
        ASSERT_TRUE(WriteFile(In("kv-fake-tunnel.ctl"), text));
    }
    kvbox::Pty Install() { return box->Terminal({"./kelvard", "install"}, rel, env); }
    void Account(kvbox::Pty& pty, const std::string& group, const std::string& user)
    {
        ASSERT_TRUE(pty.Expect("请输入组名: "));
        pty.Line(group);
        ASSERT_TRUE(pty.Expect("请输入客户端ID: "));
        pty.Line(user);
    }
    void Password(kvbox::Pty& pty, const std::string& pass)
    {
        ASSERT_TRUE(pty.Expect("请输入密码: "));
        pty.Line(pass);
    }

    kvlab::TempDir release;
    std::string rel;
    std::vector<std::string> env;
};

TEST_F(ClientInstall, InstallsLogsInAndKeepsThePasswordOffTheScreen)
{
    kvbox::Pty pty = Install();
    ASSERT_TRUE(pty.Expect("KELVARD client for Linux V3.1.1.295\r\n"));
    Account(pty, "team", "alice");
    Password(pty, "pw12");
    // One asterisk per typed character: four for "pw12".
    ASSERT_TRUE(pty.Expect("****\r\n"));
    ASSERT_TRUE(pty.Expect("用户ID:alice, 登录成功\r\n"));
    EXPECT_EQ(0, pty.Wait());
    // The password never appears in anything the terminal showed.
    EXPECT_EQ(std::string::npos, pty.All().find("pw12"));
    // Already root: the script runs without sudo.
    EXPECT_EQ(1u, Count(pty.All(), "kelvard installed in"));
    // An empty sudo log means the install script ran without sudo.
    EXPECT_EQ("", ReadFile(rel + "/sudo.log"));
    for (const char* f : {"kelvard-daemon", "kelvard", "kelvard.cfg", "kelvard.lock", "comm/kelvard-com"})
        EXPECT_TRUE(fs::exists(In(f))) << f;
    std::string cfg = ReadFile(In("kelvard.cfg"));
    // The account is stored as _DEV_<user>@<group> with the password in plain text.
    EXPECT_NE(std::string::npos, cfg.find("(User){_DEV_alice@team}(Pass){pw12}")) << cfg;
    // Installed and logged in: a second install runs no script.
    std::string out;
    EXPECT_EQ(0, box->Run({"./kelvard", "install"}, rel, &out, env));
    // A second install prints only the banner and the already-started line.
    EXPECT_EQ("KELVARD client for Linux V3.1.1.295\nkelvard后台服务已启动，请通过./kelvard config进行配置\n", out);
    // And uninstall, from the installation itself, takes it all away, the daemon included.
    EXPECT_EQ(0, box->Run({"./kelvard", "uninstall"}, kvbox::kInstallDir, &out, env)) << out;
    EXPECT_TRUE(kvlab::WaitUntil([] { return !fs::exists(kvbox::kInstallDir); }, 10000));
    // pidof exits non-zero when no kelvard-daemon process is left.
    EXPECT_TRUE(kvlab::WaitUntil([&] { return box->Run({"pidof", "kelvard-daemon"}, "/") != 0; }, 10000));
    // Nothing left to run: said so, and a failure.
    out.clear();
    // Run from / with the installation gone, the release's client finds no uninstall.sh and exits
    // 1.
    EXPECT_EQ(1, box->Run({rel + "/kelvard", "uninstall"}, "/", &out, env));
    EXPECT_EQ("找不到uninstall.sh, 请在kelvard的发布目录或/opt/apps/kelvard-1.0.0中运行\n", out);
}

TEST_F(ClientInstall, WithoutItsScriptNothingIsAsked)
{
    fs::remove(rel + "/install.sh");
    std::string out;
    // Without install.sh the installer exits 1 before it prompts for anything.
    EXPECT_EQ(1, box->Run({"./kelvard", "install"}, rel, &out, env));
    EXPECT_EQ("KELVARD client for Linux V3.1.1.295\n找不到./install.sh, 请在kelvard的发布目录中运行\n", out);
}

TEST_F(ClientInstall, ThreeWrongPasswords)
{
    PreControl("login=20\n");
    kvbox::Pty pty = Install();
    Account(pty, "team", "alice");
    Password(pty, "bad1");
    ASSERT_TRUE(pty.Expect("密码错误, 请重新输入!\r\n"));
    // Only the password is asked again.
    Password(pty, "bad2");
    ASSERT_TRUE(pty.Expect("密码错误, 请重新输入!\r\n"));
    Password(pty, "bad3");
    ASSERT_TRUE(pty.Expect("用户ID:alice, 登录错误(密码错误)\r\n"));
    EXPECT_EQ(0, pty.Wait());
    // Searches for the group prompt only after the first password prompt, so a re-asked group
    // would fail this check.
    EXPECT_EQ(std::string::npos, pty.All().find("请输入组名: ", pty.All().find("请输入密码: ")));
    EXPECT_EQ(1u, Count(pty.All(), "kelvard installed in")) << "the script runs once";
}

TEST_F(ClientInstall, BadAccountsAskForGroupAgain)
{
    // login=19 makes every login report an invalid account; the empty group is refused before any
    // password is asked.
    PreControl("login=19\n");
    kvbox::Pty pty = Install();
    Account(pty, "", "alice");
    ASSERT_TRUE(pty.Expect("无效的组名或ID, 请重新输入!\r\n"));
    Account(pty, "team", "alice");
    Password(pty, "pw");
    ASSERT_TRUE(pty.Expect("无效的组名或ID, 请重新输入!\r\n"));
    Account(pty, "team", "al");
    Password(pty, "pw");
    // The third refused account ends the installer with the message and no retry, and it still
    // exits 0.
    ASSERT_TRUE(pty.Expect("无效的组名或ID\r\n"));
    EXPECT_EQ(0, pty.Wait());
}

TEST_F(ClientInstall, TooLongInputIsRefusedNotCut)
{
    kvbox::Pty pty = Install();
    Account(pty, "team", std::string(10000, 'u'));
    // A 10000-byte client ID is refused whole against the 63-byte limit and the group is asked
    // again.
    ASSERT_TRUE(pty.Expect("无效的客户端ID: 过长(最多63字节)\r\n无效的组名或ID, 请重新输入!\r\n"));
    Account(pty, "team", "alice");
    Password(pty, std::string(200, 'p'));
    // Of 200 typed characters only 127 are echoed as asterisks before the refusal.
    ASSERT_TRUE(pty.Expect(std::string(127, '*') + "\r\n"));
    ASSERT_TRUE(pty.Expect("无效的密码: 过长(最多127字节)\r\n"));
    // Only the password is asked again.
    Password(pty, "pw");
    ASSERT_TRUE(pty.Expect("用户ID:alice, 登录成功\r\n"));
    EXPECT_EQ(0, pty.Wait());
    std::string cfg = ReadFile(In("kelvard.cfg"));
    // The stored password is the later "pw", not a cut-down form of the long one.
    EXPECT_NE(std::string::npos, cfg.find("(User){_DEV_alice@team}(Pass){pw}")) << cfg;
}

TEST_F(ClientInstall, EndOfInputEndsTheInstaller)
{
    kvbox::Pty pty = Install();
    ASSERT_TRUE(pty.Expect("请输入组名: "));
    pty.EndInput();
    EXPECT_EQ(0, pty.Wait());
    EXPECT_FALSE(fs::exists(rel + "/sudo.log"));
}

TEST_F(ClientInstall, InterruptAtThePasswordRestoresTheTerminal)
{
    kvbox::Pty pty = Install();
    Account(pty, "team", "alice");
    ASSERT_TRUE(pty.Expect("请输入密码: "));
    // O_NOCTTY opens the terminal's slave side without making it this process's controlling
    // terminal, so the test can read its modes.
    int slave = open(ptsname(pty.Fd()), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios tm;
    // Polls until echo is off, since the client turns it off only after printing the prompt.
    ASSERT_TRUE(kvlab::WaitUntil([&] { return tcgetattr(slave, &tm) == 0 && !(tm.c_lflag & ECHO); }, 5000))
        << "echo is off while the password is typed";
    // "\x03" is the terminal's interrupt character, sent after one typed character.
    pty.Type("x\x03");
    EXPECT_EQ(0, pty.Wait());
    ASSERT_EQ(0, tcgetattr(slave, &tm));
    EXPECT_TRUE(tm.c_lflag & ECHO);
    // Both echo and line mode must be back on after the interrupted client has exited.
    EXPECT_TRUE(tm.c_lflag & ICANON);
    close(slave);
}
