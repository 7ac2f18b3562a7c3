// kelvard config: the menu driven through a terminal against the daemon program on the tunnel
// stand-in. Navigation, each item with its messages, one-shot mode, and end of input.
#include <gtest/gtest.h>

#include "kvClientFixture.h"

using kvbox::ReadFile;
using kvclient::In;

namespace
{
// kPrompt follows every item's output, so Step and the Expect calls add it to each expected text.
// A check passes only once the menu is back at its main prompt.
const char* const kPrompt = "请输入对应功能序号(输入m查看主菜单): ";
// Item "m" prints this text, and Open expects it before the first prompt. Lines end in "\r\n"
// because the output passes through a terminal.
const char* const kHelp =
    "此菜单可以实现以下功能:\r\n\t1.修改组名和客户端ID\r\n\t2.添加远程连接\r\n\t3.查看远程连接\r\n"
    "\t4.删除远程连接\r\n\t5.启用/禁用节点转发\r\n\t6.查看网络类型\r\n\t7.退出此菜单\r\n";
// Every listing from items 3 and 4 begins with this header, even when no record follows it.
const char* const kHeader = "序号\t远程ID\t\t服务端地址                 \t客户端地址\r\n";
}  // namespace

class Menu : public kvclient::ClientProgram
{
protected:
    void SetUp() override
    {
        kvclient::ClientProgram::SetUp();
        // Each test here begins with the daemon running. ListingWhenStoppedEnds stops it on its
        // own.
        InstallAndStart();
    }
    kvbox::Pty Open()
    {
        // kelvard config runs in a terminal from the install directory. Its output therefore holds
        // the echo of each typed line and "\r\n" line ends.
        kvbox::Pty pty = box->Terminal({"./kelvard", "config"}, kvbox::kInstallDir);
        // This is EXPECT, not ASSERT, because ASSERT cannot be used in a helper that returns a
        // value. A missing banner is recorded and the test goes on with the terminal.
        EXPECT_TRUE(pty.Expect(std::string(kHelp) + kPrompt));
        return pty;
    }
    // Types an answer and expects exactly this output before the next prompt.
    static void Step(kvbox::Pty& pty, const std::string& input, const std::string& output)
    {
        pty.Line(input);
        // The expected text starts with the terminal's echo of the input. On failure, the message
        // shows both the unread output and the whole output, so the place of a mismatch can be
        // found.
        ASSERT_TRUE(pty.Expect(input + "\r\n" + output + kPrompt)) << "after " << input << ":\n" << pty.Pending() << "\nall:\n" << pty.All();
    }
    // Add answers the three questions of item 2 but does not check the outcome. Callers expect the
    // message and the prompt themselves.
    void Add(kvbox::Pty& pty, const std::string& remote, const std::string& srv, const std::string& cli)
    {
        pty.Line("2");
        ASSERT_TRUE(pty.Expect("请输入远程服务ID: "));
        pty.Line(remote);
        ASSERT_TRUE(pty.Expect("请输入服务端地址: "));
        pty.Line(srv);
        ASSERT_TRUE(pty.Expect("请输入客户端地址: "));
        pty.Line(cli);
    }
};

TEST_F(Menu, Navigation)
{
    kvbox::Pty pty = Open();
    Step(pty, "m", kHelp);
    // "m" followed by spaces still shows the help. "m1", the out-of-range "8" and an empty line
    // each print the error text and then the prompt again.
    Step(pty, "m  ", kHelp);
    Step(pty, "m1", "非法的配置参数\r\n");
    Step(pty, "8", "非法的配置参数\r\n");
    Step(pty, "", "非法的配置参数\r\n");
    pty.Line("7");
    EXPECT_EQ(0, pty.Wait());
    // Item 7 ends the menu with exit code 0. substr(3) skips the three bytes of the echoed
    // "7\r\n", and nothing may follow them.
    EXPECT_EQ("", pty.Pending().substr(3));
}

TEST_F(Menu, EndOfInputEndsTheMenu)
{
    kvbox::Pty pty = Open();
    // Closing the terminal's input ends the menu with exit code 0, the same as item 7.
    pty.EndInput();
    EXPECT_EQ(0, pty.Wait());
}

TEST_F(Menu, OneShotItems)
{
    std::string out;
    // With an item number after config, that item runs once with no menu: lines end in "\n" and no
    // prompt follows. A net type of 99 prints the label with an empty name.
    EXPECT_EQ(0, Client({"config", "6"}, &out));
    EXPECT_EQ("当前网络类型: 完全锥形NAT\n", out);
    Control("nettype=24\n");
    EXPECT_EQ(0, Client({"config", "6"}, &out));
    EXPECT_EQ("当前网络类型: 借助P2P节点转发\n", out);
    Control("nettype=99\n");
    EXPECT_EQ(0, Client({"config", "6"}, &out));
    EXPECT_EQ("当前网络类型: \n", out);
    // An unknown item still exits with 0 and prints only the error text. Item 3 with no records
    // prints just the header.
    EXPECT_EQ(0, Client({"config", "9"}, &out));
    EXPECT_EQ("非法的配置参数\n", out);
    EXPECT_EQ(0, Client({"config", "3"}, &out));
    EXPECT_EQ("序号\t远程ID\t\t服务端地址                 \t客户端地址\n", out);
}

TEST_F(Menu, AddListAndDeleteConnections)
{
    kvbox::Pty pty = Open();
    // Refused inputs print their message and the prompt, and send nothing.
    const struct
    {
        std::string remote;
        const char* srv;
        const char* cli;
        const char* msg;
    } bad[] = {
        {"", "10.0.0.5:80", "127.0.0.1:9001", "无效的远程服务ID"},
        {"peer", "", "127.0.0.1:9001", "无效的服务端地址"},
        {"peer", "10.0.0.5:80", "", "无效的客户端地址"},
        {"peer", "10.0.0.5", "127.0.0.1:9001", "无效的服务端地址"},
        {"peer", "10.0.0.5:80", "127.0.0.1", "无效的客户端地址"},
        {"peer", "10.0.0.5:0", "127.0.0.1:9001", "无效的服务端端口: 应为1-65535"},
        {"peer", "10.0.0.5:http", "127.0.0.1:9001", "无效的服务端端口: 应为1-65535"},
        {"peer", "10.0.0.5:80", "127.0.0.1:99999", "无效的客户端端口: 应为1-65535"},
        {"peer", "10.0.0.5:80", "127.0.0.1:9x", "无效的客户端端口: 应为1-65535"},
        {"peer", "10.0.0.5:80", "abc:7000", "无效的客户端地址: 应为本机的IPv4地址或[IPv6地址]"},
        {"peer", "a&b:80", "127.0.0.1:9001", "无效的服务端地址: 应为IPv4地址、[IPv6地址]或主机名"},
        {"x&listenaddr=10.6.6.6:25&y", "10.0.0.5:80", "127.0.0.1:9001",
         "无效的远程服务ID: 不能包含空白、控制字符或'(',')','@','}','&','='"},
        {std::string(10000, 'r'), "10.0.0.5:80", "127.0.0.1:9001", "无效的远程服务ID: 过长(最多100字节)"},
        {"\xff\xfe", "10.0.0.5:80", "127.0.0.1:9001", "无效的远程服务ID: 不是UTF-8文本"},
    };
    // For each refused input, the message and prompt must come right after the echoed client
    // address, and the tunnel journal must stay as it was before the attempt.
    for (auto& b : bad)
    {
        std::string journal = Journal();
        Add(pty, b.remote, b.srv, b.cli);
        ASSERT_TRUE(pty.Expect(std::string(b.cli) + "\r\n" + b.msg + "\r\n" + kPrompt)) << b.msg;
        EXPECT_EQ(journal, Journal()) << b.msg;
    }
    // None of the refused "peer" records reached the stored list in connects.json.
    EXPECT_EQ(std::string::npos, ReadFile(In("connects.json")).find("peer"));
    Add(pty, "pa", "10.0.0.5:80", "127.0.0.1:9001");
    ASSERT_TRUE(pty.Expect("添加成功\r\n" + std::string(kPrompt)));
    // The same three fields given a second time are refused as a duplicate, and nothing is added.
    Add(pty, "pa", "10.0.0.5:80", "127.0.0.1:9001");
    ASSERT_TRUE(pty.Expect("添加失败, 请勿重复添加\r\n" + std::string(kPrompt)));
    Add(pty, "pb", "10.0.0.6:22", "127.0.0.1:9002");
    ASSERT_TRUE(pty.Expect("添加成功\r\n" + std::string(kPrompt)));
    Add(pty, "pc", "10.0.0.7:443", "127.0.0.1:9003");
    ASSERT_TRUE(pty.Expect("添加成功\r\n" + std::string(kPrompt)));
    Step(pty, "3",
         std::string(kHeader) + "0\tpa\t\t10.0.0.5:80                     127.0.0.1:9001\r\n" +
             "1\tpb\t\t10.0.0.6:22                     127.0.0.1:9002\r\n" +
             "2\tpc\t\t10.0.0.7:443                    127.0.0.1:9003\r\n");

    // The tunnel no longer knows pb: it is listed with that said; 2 deletes pc, the one picked.
    Control("forget=_DEV_pb@oldgroup\n");
    // pb keeps position 1; a tab and the not-in-effect note with code -18 are appended to its
    // line.
    std::string list = std::string(kHeader) + "0\tpa\t\t10.0.0.5:80                     127.0.0.1:9001\r\n" +
                       "1\tpb\t\t10.0.0.6:22                     127.0.0.1:9002\t(未生效: 隧道中没有此连接(错误码-18))\r\n" +
                       "2\tpc\t\t10.0.0.7:443                    127.0.0.1:9003\r\n";
    pty.Line("4");
    ASSERT_TRUE(pty.Expect(list + "请输入远程连接序号进行删除: "));
    // A negative position is refused before any confirmation is asked, and the menu returns to the
    // prompt.
    pty.Line("-1");
    ASSERT_TRUE(pty.Expect("无效的远程连接序号\r\n" + std::string(kPrompt)));
    pty.Line("4");
    ASSERT_TRUE(pty.Expect(list + "请输入远程连接序号进行删除: "));
    // With three records, "3" is one past the last position, so it is refused as out of range.
    pty.Line("3");
    ASSERT_TRUE(pty.Expect("超出索引范围, 无法进入删除操作\r\n" + std::string(kPrompt)));
    pty.Line("4");
    ASSERT_TRUE(pty.Expect(list + "请输入远程连接序号进行删除: "));
    pty.Line("2");
    ASSERT_TRUE(pty.Expect("确认删除请按Y，否则按N，[Y/N]: "));
    // "n" cancels and the list keeps all three records. The following "Y" deletes position 2.
    pty.Line("n");
    ASSERT_TRUE(pty.Expect("n\r\n已取消删除\r\n" + std::string(kPrompt)));
    pty.Line("4");
    ASSERT_TRUE(pty.Expect(list + "请输入远程连接序号进行删除: "));
    pty.Line("2");
    ASSERT_TRUE(pty.Expect("确认删除请按Y，否则按N，[Y/N]: "));
    pty.Line("Y");
    ASSERT_TRUE(pty.Expect("删除成功\r\n" + std::string(kPrompt)));
    Control("");
    // After Control(""), pb is listed without the note again, and pc is gone from both the listing
    // and connects.json.
    Step(pty, "3",
         std::string(kHeader) + "0\tpa\t\t10.0.0.5:80                     127.0.0.1:9001\r\n" +
             "1\tpb\t\t10.0.0.6:22                     127.0.0.1:9002\r\n");
    EXPECT_EQ(std::string::npos, ReadFile(In("connects.json")).find("\"pc\""));
    pty.Line("7");
    EXPECT_EQ(0, pty.Wait());
}

TEST_F(Menu, ListingWhenStoppedEnds)
{
    std::string out;
    // The daemon is stopped through the client first. Item 4 then prints its listing and says
    // there is nothing to delete, without asking for a position.
    ASSERT_EQ(0, Client({"stop"}, &out));
    kvbox::Pty pty = Open();
    Step(pty, "3", std::string(kHeader) + "尚未启动\r\n");
    Step(pty, "4", std::string(kHeader) + "尚未启动\r\n未设置远程连接, 无法进入删除操作\r\n");
    pty.Line("7");
    EXPECT_EQ(0, pty.Wait());
}

TEST_F(Menu, NodeForwarding)
{
    kvbox::Pty pty = Open();
    Control("nettype=8\n");
    // Net type 8 refuses forwarding, and the tunnel journal shows no stop. After that, type 4 lets
    // item 5 ask its question.
    Step(pty, "5", "无法启动节点转发, 网络类型不支持\r\n");
    EXPECT_EQ(std::string::npos, Journal().find("stop"));
    Control("nettype=4\n");
    pty.Line("5");
    // The question shows the current state and the direction Y would switch to. "n" returns to the
    // prompt and changes nothing.
    ASSERT_TRUE(pty.Expect("当状态: 禁用\r\n切换到启用状态按Y键，返回主菜单请按N: "));
    pty.Line("n");
    ASSERT_TRUE(pty.Expect("n\r\n" + std::string(kPrompt)));
    pty.Line("5");
    ASSERT_TRUE(pty.Expect("当状态: 禁用\r\n切换到启用状态按Y键，返回主菜单请按N: "));
    // The daemon restarts the tunnel with the new speed; the stand-in then reports status 2.
    Control("nettype=4\nfwd=2\n");
    // A lowercase "y" is accepted. Enabling writes ForwardSpeed 1048576 to kelvard.cfg, and the
    // journal shows stop, sysinfo and start in that order.
    pty.Line("y");
    ASSERT_TRUE(pty.Expect("变更为: 启用\r\n" + std::string(kPrompt)));
    EXPECT_NE(std::string::npos, ReadFile(In("kelvard.cfg")).find("(ForwardSpeed){1048576}"));
    EXPECT_NE(std::string::npos, Journal().find("stop\nsysinfo\nstart"));
    // The poll is bounded by 5000 and waits for the log to show fwd_status 2. Only then does item
    // 5 report the enabled-and-idle state.
    ASSERT_TRUE(kvlab::WaitUntil([&] { return ReadFile(In("log")).find("fwd_status = 2") != std::string::npos; },
                                 5000));
    pty.Line("5");
    ASSERT_TRUE(pty.Expect("当状态: 启用(空闲中)\r\n切换到禁用状态按Y键，返回主菜单请按N: "));
    pty.Line("Y");
    ASSERT_TRUE(pty.Expect("变更为: 禁用\r\n" + std::string(kPrompt)));
    // Disabling writes ForwardSpeed 0 back to kelvard.cfg.
    EXPECT_NE(std::string::npos, ReadFile(In("kelvard.cfg")).find("(ForwardSpeed){0}"));
    pty.Line("7");
    EXPECT_EQ(0, pty.Wait());
}

TEST_F(Menu, ChangeAccount)
{
    kvbox::Pty pty = Open();
    pty.Line("1");
    ASSERT_TRUE(pty.Expect("请输入组名: "));
    pty.Line("newteam");
    ASSERT_TRUE(pty.Expect("请输入客户端ID: "));
    pty.Line("bob");
    ASSERT_TRUE(pty.Expect("请输入密码: "));
    pty.Line("pw");
    // The password echoes as one '*' per character, so "pw" gives "**". The account is stored as
    // _DEV_bob@newteam.
    ASSERT_TRUE(pty.Expect("**\r\n用户ID:bob, 登录成功\r\n" + std::string(kPrompt)));
    EXPECT_NE(std::string::npos, ReadFile(In("kelvard.cfg")).find("(User){_DEV_bob@newteam}(Pass){pw}"));
    Control("login=20\n");
    pty.Line("1");
    ASSERT_TRUE(pty.Expect("请输入组名: "));
    pty.Line("other");
    ASSERT_TRUE(pty.Expect("请输入客户端ID: "));
    pty.Line("carl");
    // With login status 20, a wrong password is asked for again twice. The third failure ends the
    // item with the error and the prompt.
    for (int i = 0; i < 2; i++)
    {
        ASSERT_TRUE(pty.Expect("请输入密码: "));
        pty.Line("bad");
        ASSERT_TRUE(pty.Expect("密码错误, 请重新输入!\r\n"));
    }
    ASSERT_TRUE(pty.Expect("请输入密码: "));
    pty.Line("bad");
    ASSERT_TRUE(pty.Expect("用户ID:carl, 登录错误(密码错误)\r\n" + std::string(kPrompt)));
    // The account in use stays bob's.
    EXPECT_NE(std::string::npos, ReadFile(In("kelvard.cfg")).find("(User){_DEV_bob@newteam}(Pass){pw}"));
    pty.Line("7");
    EXPECT_EQ(0, pty.Wait());
}
