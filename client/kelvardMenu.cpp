/*
 * Drives the configuration menu. kelvard_config reads item numbers from standard input, or takes
 * one from the command line and runs it once, and each item sends its requests over the already
 * connected CKelvardIpc. Every item returns a KelvStep: KSTEP_QUIT ends the menu, KSTEP_PROMPT
 * shows the prompt again, and KSTEP_NOPROMPT goes on without it. Connections are listed from a
 * stream of replies, one row each, which ItemDelete also uses to learn which seq numbers it may
 * delete. A communication failure ends the menu, while a garbled reply mostly returns to the
 * prompt.
 */
#include "kelvardMenu.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "kelvardCheck.h"
#include "kelvardClient.h"
#include "kelvardInput.h"
#include "kelvardJson.h"
#include "kelvardShared.h"

namespace
{
const char* const MENU_PROMPT = "请输入对应功能序号(输入m查看主菜单): ";
// Lies outside the item numbers 1 to 7, so 'm' gets a case of its own; typing 128 also shows the
// help.
const int MENU_HELP = 128;

const char* NetTypeName(unsigned int uType)
{
    switch (uType)
    {
    case 0: return "未知";
    case 4: return "公网IPv4地址";
    case 5: return "完全锥形NAT";
    case 6: return "主机限制锥形NAT";
    case 7: return "端口限制锥形NAT";
    case 8: return "对称NAT";
    case 12: return "私网直连";
    case 13: return "私网NAT环回";
    case 16: return "TCPv4转发";
    case 17: return "HTTPv4转发";
    case 24: return "借助P2P节点转发";
    case 32: return "公网IPv6地址";
    case 36: return "私网IPv6地址";
    case 40: return "TCPv6转发";
    case 41: return "HTTPv6转发";
    default: return "";
    }
}

// The state is the errcode of a qryfwd reply; unknown values print as an empty name.
const char* FwdStateName(int iState)
{
    switch (iState)
    {
    case 0: return "禁用";
    case 1: return "启用(暂停中)";
    case 2: return "启用(空闲中)";
    case 3: return "启用(转发中)";
    default: return "";
    }
}

// A decimal number as atoi reads it, clamped to int instead of overflowing.
long long ReadNumber(const char* lpsz)
{
    // Text that is not a number reads as 0 and falls to the invalid-item case; e.g. "99999999999"
    // becomes INT_MAX.
    long long v = strtoll(lpsz, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return v;
}

unsigned int ReplyUInt(const Json::Value& reply, const char* lpszKey)
{
    // A missing key, or a value that is not a non-negative integer, reads as 0, which NetTypeName
    // shows as unknown.
    const Json::Value* p = reply.find(lpszKey, lpszKey + strlen(lpszKey));
    if (!p || !p->isUInt())
        return 0;
    return p->asUInt();
}

bool HasMember(const Json::Value& reply, const char* lpszKey)
{
    return reply.find(lpszKey, lpszKey + strlen(lpszKey)) != nullptr;
}

// Splits "host:port" at the last ':'; false when there is none after the first character.
bool SplitAddress(const std::string& str, std::string* pHost, std::string* pPort)
{
    size_t pos = str.rfind(':');
    // pos == 0 refuses an address with no host, like ":80"; the port part may still be empty, as
    // in "h:".
    if (pos == std::string::npos || pos == 0)
        return false;
    *pHost = str.substr(0, pos);
    *pPort = str.substr(pos + 1);
    return true;
}

// Sends addcon with the remote ID, both hosts and both ports as unsigned numbers; an invalid
// answer is reported and nothing is sent.
KelvStep ItemAdd(CKelvardIpc& ipc)
{
    // Room for more than any valid text, so that a longer one is refused, not cut.
    char szRemote[256], szSrv[256], szCli[256];
    bool bLong[3];
    kelvard_prompt("请输入远程服务ID: ");
    if (!GetInput(szRemote, sizeof(szRemote), &bLong[0]))
        return KSTEP_QUIT;
    kelvard_prompt("请输入服务端地址: ");
    if (!GetInput(szSrv, sizeof(szSrv), &bLong[1]))
        return KSTEP_QUIT;
    kelvard_prompt("请输入客户端地址: ");
    if (!GetInput(szCli, sizeof(szCli), &bLong[2]))
        return KSTEP_QUIT;
    std::string strSrvHost, strSrvPort, strCliHost, strCliPort;
    std::string strBad;
    // All three answers are read before any is judged. Only the first problem found is printed, in
    // the order empty field, too long, no colon, then the field checks below.
    if (!szRemote[0])
        strBad = "无效的远程服务ID";
    else if (!szSrv[0])
        strBad = "无效的服务端地址";
    else if (!szCli[0])
        strBad = "无效的客户端地址";
    else if (bLong[0])
        strBad = "无效的远程服务ID: 过长(最多100字节)";
    else if (bLong[1] || !SplitAddress(szSrv, &strSrvHost, &strSrvPort))
        strBad = "无效的服务端地址";
    else if (bLong[2] || !SplitAddress(szCli, &strCliHost, &strCliPort))
        strBad = "无效的客户端地址";
    // Computed even when splitting failed, from an empty string; the result is then unused because
    // strBad is already set.
    long lSrvPort = kelvard_port_of(strSrvPort.c_str());
    long lCliPort = kelvard_port_of(strCliPort.c_str());
    if (strBad.empty())
        strBad = kelvard_check_remote(szRemote);
    if (strBad.empty())
        strBad = kelvard_check_srvhost(strSrvHost);
    if (strBad.empty())
        strBad = kelvard_check_srvport(lSrvPort);
    if (strBad.empty())
        strBad = kelvard_check_clihost(strCliHost);
    if (strBad.empty())
        strBad = kelvard_check_cliport(lCliPort);
    if (!strBad.empty())
    {
        puts(strBad.c_str());
        return KSTEP_PROMPT;
    }
    Json::Value request(Json::objectValue);
    request["option"] = "addcon";
    Json::Value& args = request["args"];
    args["remote"] = szRemote;
    args["srvip"] = strSrvHost;
    args["srvport"] = (Json::UInt)lSrvPort;
    args["cliip"] = strCliHost;
    args["cliport"] = (Json::UInt)lCliPort;
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r != KIPC_OK)
        return kelvard_report_failure(r) ? KSTEP_QUIT : KSTEP_PROMPT;
    // The errmsg is preferred; the code is printed only when the errmsg is empty.
    int iCode = kelvard_json_get_int(reply, "errcode");
    std::string strMsg = kelvard_json_get_text(reply, "errmsg");
    if (iCode == 0)
        puts("添加成功");
    else if (!strMsg.empty())
        printf("添加失败, %s\n", strMsg.c_str());
    else
        printf("添加失败, 错误码%d\n", iCode);
    return KSTEP_PROMPT;
}

// Prints the stored connections; the seq numbers shown go to *pShown.
KelvStep ItemList(CKelvardIpc& ipc, bool bOneShot, std::set<long long>* pShown)
{
    // Cleared first, so it holds only the seq numbers of this listing.
    pShown->clear();
    Json::Value request(Json::objectValue);
    request["option"] = "qrycon";
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    // A list the daemon could not read is told before it.
    if (r == KIPC_OK && !kelvard_json_get_text(reply, "warning").empty())
        printf("注意: %s\n", kelvard_json_get_text(reply, "warning").c_str());
    // The header prints even when the request failed.
    printf("序号\t远程ID\t\t%-32s\t客户端地址\n", "服务端地址");
    // The first reply comes from Exchange and each later one from Receive; each row reply adds one
    // line until a reply with finish set or with errcode ends the stream. In interactive mode a
    // garbled reply is skipped and reading goes on.
    for (;;)
    {
        if (r == KIPC_COMM)
        {
            kelvard_report_failure(r);
            return KSTEP_QUIT;
        }
        if (r == KIPC_PARSE)
        {
            kelvard_report_failure(r);
            if (bOneShot)
                break;
        }
        else if (HasMember(reply, "errcode"))
        {
            // A refusal (not started, not logged in) ends the list.
            std::string strMsg = kelvard_json_get_text(reply, "errmsg");
            if (!strMsg.empty())
                puts(strMsg.c_str());
            break;
        }
        else if (kelvard_json_get_int(reply, "finish") != 0)
            break;
        else
        {
            int iSeq = kelvard_json_get_int(reply, "seq");
            // Each row is printed from its own fields; the state note appears in brackets only
            // when statemsg is non-empty.
            std::string strSrv = kelvard_json_get_text(reply, "srvip") + ":" +
                                 std::to_string(kelvard_json_get_int(reply, "srvport"));
            std::string strCli = kelvard_json_get_text(reply, "cliip") + ":" +
                                 std::to_string(kelvard_json_get_int(reply, "cliport"));
            std::string strState = kelvard_json_get_text(reply, "statemsg");
            printf("%d\t%s\t\t%-32s%s%s\n", iSeq, kelvard_json_get_text(reply, "remote").c_str(), strSrv.c_str(),
                   strCli.c_str(), strState.empty() ? "" : ("\t(" + strState + ")").c_str());
            // The seq is recorded only for rows actually printed, and these are what ItemDelete
            // accepts.
            pShown->insert(iSeq);
        }
        r = ipc.Receive(&reply);
    }
    return KSTEP_PROMPT;
}

// Lists first, and refuses to go on when the listing showed no row, which also happens when the
// daemon refused the list.
KelvStep ItemDelete(CKelvardIpc& ipc, bool bOneShot)
{
    std::set<long long> shown;
    if (ItemList(ipc, bOneShot, &shown) == KSTEP_QUIT)
        return KSTEP_QUIT;
    if (shown.empty())
    {
        puts("未设置远程连接, 无法进入删除操作");
        return KSTEP_PROMPT;
    }
    char szIndex[20];
    kelvard_prompt("请输入远程连接序号进行删除: ");
    if (!GetInput(szIndex, sizeof(szIndex)))
        return KSTEP_QUIT;
    // A leading digit is required, so negative or empty input is refused; "5x" still reads as 5.
    if (!isdigit((unsigned char)szIndex[0]))
    {
        puts("无效的远程连接序号");
        return KSTEP_PROMPT;
    }
    // Only a number from the list just shown: that is the connection the user picked.
    long long llIndex = ReadNumber(szIndex);
    if (!shown.count(llIndex))
    {
        puts("超出索引范围, 无法进入删除操作");
        return KSTEP_PROMPT;
    }
    char szConfirm[20];
    kelvard_prompt("确认删除请按Y，否则按N，[Y/N]: ");
    if (!GetInput(szConfirm, sizeof(szConfirm)))
        return KSTEP_QUIT;
    // Anything not starting with y or Y cancels, an empty answer included.
    if (szConfirm[0] != 'y' && szConfirm[0] != 'Y')
    {
        puts("已取消删除");
        return KSTEP_PROMPT;
    }
    Json::Value request(Json::objectValue);
    request["option"] = "delcon";
    request["seq"] = (Json::UInt)llIndex;
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r != KIPC_OK)
        return kelvard_report_failure(r) ? KSTEP_QUIT : KSTEP_PROMPT;
    int iCode = kelvard_json_get_int(reply, "errcode");
    std::string strMsg = kelvard_json_get_text(reply, "errmsg");
    if (strMsg.empty())
        printf("删除失败, 错误码%d\n", iCode);
    else if (iCode == 0)
        puts("删除成功");
    else
        printf("删除失败, %s\n", strMsg.c_str());
    return KSTEP_PROMPT;
}

// Sends a request whose reply is not looked at. False when the link broke.
bool SendUnread(CKelvardIpc& ipc, const char* lpszOption)
{
    Json::Value request(Json::objectValue);
    request["option"] = lpszOption;
    Json::Value reply;
    // A garbled reply still counts as success; only KIPC_COMM gives false.
    return ipc.Exchange(request, &reply) != KIPC_COMM;
}

// Checks the network type, reads the forwarding state, asks to switch it, sends the new speed and
// restarts the tunnel; every step stops at a broken link.
KelvStep ItemForward(CKelvardIpc& ipc)
{
    Json::Value request(Json::objectValue);
    request["option"] = "qrynettype";
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r == KIPC_COMM)
        return kelvard_report_failure(r), KSTEP_QUIT;
    if (r == KIPC_PARSE)
        return kelvard_report_failure(r), KSTEP_PROMPT;
    unsigned int uType = ReplyUInt(reply, "utype");
    // Only the types that NetTypeName calls public IPv4 and full cone NAT may forward.
    if (uType != 4 && uType != 5)
    {
        puts("无法启动节点转发, 网络类型不支持");
        return KSTEP_PROMPT;
    }
    Json::Value qry(Json::objectValue);
    qry["option"] = "qryfwd";
    r = ipc.Exchange(qry, &reply);
    if (r == KIPC_COMM)
        return kelvard_report_failure(r), KSTEP_QUIT;
    // A garbled reply reads as state 0, disabled; states 1 to 3 all count as enabled, so the
    // question then offers to disable.
    int iState = r == KIPC_OK ? kelvard_json_get_int(reply, "errcode") : 0;
    bool bEnabled = iState >= 1 && iState <= 3;
    printf("当状态: %s\n", FwdStateName(iState));
    kelvard_prompt(bEnabled ? "切换到禁用状态按Y键，返回主菜单请按N: " : "切换到启用状态按Y键，返回主菜单请按N: ");
    char szAnswer[32];
    if (!GetInput(szAnswer, sizeof(szAnswer)))
        return KSTEP_QUIT;
    if (szAnswer[0] != 'y' && szAnswer[0] != 'Y')
        return KSTEP_PROMPT;
    Json::Value set(Json::objectValue);
    set["option"] = "setforward";
    // 1 MiB/s offered to other peers when switched on.
    set["args"]["value"] = (Json::UInt)(bEnabled ? 0u : 1048576u);
    r = ipc.Exchange(set, &reply);
    if (r == KIPC_COMM)
        return kelvard_report_failure(r), KSTEP_QUIT;
    // A garbled reply is taken as success; only a nonzero status is a failure, reported by its
    // errmsg or else by its code.
    if (r == KIPC_OK && kelvard_json_get_int(reply, "status") != 0)
    {
        std::string strMsg = kelvard_json_get_text(reply, "errmsg");
        if (!strMsg.empty())
            printf("变更失败, %s\n", strMsg.c_str());
        else
            printf("变更失败, 错误码%d\n", kelvard_json_get_int(reply, "status"));
        return KSTEP_PROMPT;
    }
    puts(bEnabled ? "变更为: 禁用" : "变更为: 启用");
    // The tunnel reads the forwarding speed when it starts.
    if (!SendUnread(ipc, "stop") || !SendUnread(ipc, "start"))
        return kelvard_report_failure(KIPC_COMM), KSTEP_QUIT;
    return KSTEP_PROMPT;
}

KelvStep ItemNetType(CKelvardIpc& ipc)
{
    Json::Value request(Json::objectValue);
    request["option"] = "qrynettype";
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r == KIPC_COMM)
        return kelvard_report_failure(r), KSTEP_QUIT;
    if (r == KIPC_PARSE)
        return kelvard_report_failure(r), KSTEP_PROMPT;
    // A type missing from NetTypeName prints an empty name.
    printf("当前网络类型: %s\n", NetTypeName(ReplyUInt(reply, "utype")));
    return KSTEP_PROMPT;
}
}  // namespace

void kelvard_config_help()
{
    puts("此菜单可以实现以下功能:");
    puts("\t1.修改组名和客户端ID");
    puts("\t2.添加远程连接");
    puts("\t3.查看远程连接");
    puts("\t4.删除远程连接");
    puts("\t5.启用/禁用节点转发");
    puts("\t6.查看网络类型");
    puts("\t7.退出此菜单");
}

int kelvard_config(CKelvardIpc& ipc, int argc, char** argv)
{
    ipc.Connect(KELVARD_IPC_ADDR);
    // Any third argument selects one-shot mode: no help or prompt, one item, then return.
    bool bOneShot = argc >= 3;
    if (!bOneShot)
    {
        kelvard_config_help();
        kelvard_prompt(MENU_PROMPT);
    }
    for (;;)
    {
        long long llItem;
        if (bOneShot)
            llItem = ReadNumber(argv[2]);
        else
        {
            char szIn[24];
            if (!GetInput(szIn, sizeof(szIn)))
                break;
            // GetInput has already trimmed the line, so only a lone m is the help request; "m1"
            // reads as 0 and is invalid.
            if (szIn[0] == 'm' && (szIn[1] == 0 || isspace((unsigned char)szIn[1])))
                llItem = MENU_HELP;
            else
                llItem = ReadNumber(szIn);
        }
        KelvStep step = KSTEP_PROMPT;
        std::set<long long> shown;
        switch (llItem)
        {
        case 1: step = kelvard_login_loop(ipc, false, bOneShot, nullptr); break;
        case 2: step = ItemAdd(ipc); break;
        case 3: step = ItemList(ipc, bOneShot, &shown); break;
        case 4: step = ItemDelete(ipc, bOneShot); break;
        case 5: step = ItemForward(ipc); break;
        case 6: step = ItemNetType(ipc); break;
        case 7: step = KSTEP_QUIT; break;
        case MENU_HELP: kelvard_config_help(); break;
        default: puts("非法的配置参数"); break;
        }
        // One-shot mode leaves after a single item, whatever it returned; KSTEP_NOPROMPT skips the
        // prompt.
        if (step == KSTEP_QUIT || bOneShot)
            break;
        if (step == KSTEP_PROMPT)
            kelvard_prompt(MENU_PROMPT);
    }
    fflush(stdout);
    // Returns 0 whether the items succeeded or not.
    return 0;
}
