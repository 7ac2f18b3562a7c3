/*
 * Carries out the client's commands. Each one sends a JSON request through CKelvardIpc, with its
 * "option" naming the action, and prints the reply's errcode or errmsg. The daemon commands need
 * kelvard_check_and_lock first, which ends the process itself when the daemon is not installed or
 * the client lock is refused. Installation runs install.sh inside the login dialogue, after the
 * first password is typed, and only then takes the client lock. kelvard_report_failure prints a
 * failed exchange and tells the caller whether to give up.
 */
#include "kelvardClient.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvardCheck.h"
#include "kelvardInput.h"
#include "kelvardJson.h"
#include "kelvardShared.h"

// Restoring kelvard_tm_old gives the shell back an echoing terminal when the signal lands while
// GetPassInput has echo off; _exit skips the stdio and atexit work inside the handler.
void signal_int_func(int)
{
    // Only async-signal-safe calls here.
    if (kelvard_tm_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &kelvard_tm_old);
    _exit(0);
}

void VersionGet()
{
    printf("KELVARD client for Linux V%s\n", KELVARD_CLIENT_VERSION);
    fflush(stdout);
}

// Only KIPC_PARSE gives false, so a garbled reply lets the menu go on while any other result tells
// the caller to end.
bool kelvard_report_failure(KelvIpcResult result)
{
    if (result == KIPC_PARSE)
    {
        puts("返回码解析失败");
        return false;
    }
    puts("无法通信");
    return true;
}

int kelvard_check_and_lock()
{
    // A missing daemon ends the process with 0; a lock that cannot be made or taken ends it with
    // -1, which the shell sees as 255.
    if (access(KELVARD_DAEMON_PATH, X_OK) != 0)
    {
        puts("kelvard后台程序尚未安装");
        exit(0);
    }
    int fd = kelvard_initlock();
    if (fd < 0)
    {
        puts("初始化锁失败");
        exit(-1);
    }
    if (kelvard_lock(fd, KELVARD_LOCK_CLIENT) != 0)
    {
        puts("请检查程序是否已启动");
        exit(-1);
    }
    return fd;
}

namespace
{
const char* const DAEMON_DOWN_TEXT =
    "kelvard后台程序未运行, 请以root身份执行: cd " KELVARD_INSTALL_DIR " && ./kelvard-daemon";

bool IsFile(const char* lpszPath)
{
    struct stat st;
    return stat(lpszPath, &st) == 0 && S_ISREG(st.st_mode);
}

// Runs a script of the release: directly when already root, through sudo otherwise. Its exit
// code, or -1 when it could not be run.
int RunScript(const char* lpszPath)
{
    // The quotes keep spaces in the path intact for the shell, and the flush puts pending output
    // before the script's own.
    std::string strCmd = geteuid() == 0 ? std::string("'") + lpszPath + "'" : std::string("sudo '") + lpszPath + "'";
    fflush(stdout);
    int iRet = system(strCmd.c_str());
    // -1 also covers a script ended by a signal, where WIFEXITED is false.
    if (iRet == -1 || !WIFEXITED(iRet))
        return -1;
    return WEXITSTATUS(iRet);
}

// Without root, the scripts need sudo.
bool CanBecomeRoot()
{
    // Only looks for a sudo on PATH; whether the user may use it shows when the script runs.
    return geteuid() == 0 || system("command -v sudo >/dev/null 2>&1") == 0;
}
}  // namespace

bool kelvard_daemon_running(int fd)
{
    // Only a result of exactly 1 counts; any other result of kelvard_islocked, an error included,
    // reads as not running.
    return kelvard_islocked(fd, KELVARD_LOCK_DAEMON) == 1;
}

void kelvard_report_daemon_down()
{
    puts(DAEMON_DOWN_TEXT);
}

int kelvard_uninstall()
{
    // The script of the release directory, or the one installed beside the daemon.
    const char* lpszScript = IsFile("./uninstall.sh") ? "./uninstall.sh" : KELVARD_INSTALL_DIR "/uninstall.sh";
    // The second check covers the installed copy, which is chosen only when ./uninstall.sh is
    // missing.
    if (!IsFile(lpszScript))
    {
        puts("找不到uninstall.sh, 请在kelvard的发布目录或" KELVARD_INSTALL_DIR "中运行");
        return 1;
    }
    if (!CanBecomeRoot())
    {
        puts("卸载需要root权限: 请以root身份运行, 或安装sudo");
        return 1;
    }
    int iRet = RunScript(lpszScript);
    if (iRet != 0)
    {
        printf("卸载失败(%s的退出码%d)\n", lpszScript, iRet);
        return 1;
    }
    return 0;
}

int kelvard_status(CKelvardIpc& ipc)
{
    if (access(KELVARD_DAEMON_PATH, X_OK) != 0)
    {
        puts("kelv后台程序还未安装");
        return 0;
    }
    ipc.Connect(KELVARD_IPC_ADDR);
    Json::Value request(Json::objectValue);
    request["option"] = "status";
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r != KIPC_OK)
    {
        kelvard_report_failure(r);
        return 0;
    }
    int iCode = kelvard_json_get_int(reply, "errcode");
    std::string strUser = kelvard_json_get_text(reply, "user");
    // 0 prints online, 16 to 63 print the daemon's errmsg as the state, -26 means the tunnel is
    // not running, and any other code prints offline; every path returns 0.
    if (iCode == 0)
        printf("用户ID:%s, 状态:在线\n", strUser.c_str());
    else if (iCode >= 16 && iCode <= 63)
        printf("用户ID:%s, 状态:%s\n", strUser.c_str(), kelvard_json_get_text(reply, "errmsg").c_str());
    else if (iCode == -26)
    {
        // The daemon answered, so it runs: its tunnel is what is stopped, or failed to start.
        std::string strMsg = kelvard_json_get_text(reply, "errmsg");
        // An empty errmsg or the not-started text gives the fixed hint to run start; any other
        // text is printed as it is.
        if (strMsg.empty() || strMsg == "尚未启动")
            puts("kelvard后台程序正在运行, 隧道已停止, 请通过./kelvard start启动");
        else
            printf("kelvard后台程序正在运行, %s\n", strMsg.c_str());
    }
    else
        printf("用户ID:%s, 状态:离线\n", strUser.c_str());
    return 0;
}

int kelvard_start_stop(CKelvardIpc& ipc, bool bStart)
{
    ipc.Connect(KELVARD_IPC_ADDR);
    Json::Value request(Json::objectValue);
    request["option"] = bStart ? "start" : "stop";
    Json::Value reply;
    KelvIpcResult r = ipc.Exchange(request, &reply);
    if (r != KIPC_OK)
    {
        kelvard_report_failure(r);
        return 0;
    }
    int iCode = kelvard_json_get_int(reply, "errcode");
    std::string strMsg = kelvard_json_get_text(reply, "errmsg");
    if (iCode == 0)
        puts(bStart ? "启动成功" : "停止成功");
    else if (!strMsg.empty())
        printf(bStart ? "启动失败, %s\n" : "停止失败, %s\n", strMsg.c_str());
    else
        printf(bStart ? "启动失败, 错误码%d\n" : "停止失败, 错误码%d\n", iCode);
    return 0;
}

KelvStep kelvard_login_loop(CKelvardIpc& ipc, bool bInstall, bool bOneShot, int* piLockFd)
{
    // Counts failures of any kind; the loop runs while it is at most 2, so the third failure ends
    // it, e.g. three wrong passwords take it through 0, 1, 2, 3.
    int iCounter = 0;
    // 19 makes a pass ask for group and ID, 20 only for the password; any other reply ends the
    // loop.
    int iLast = 19;
    bool bFirst = true;
    char szGroup[64] = {0};
    char szUser[64] = {0};
    char szPass[128] = {0};
    while (iCounter <= 2 && (iLast == 19 || iLast == 20))
    {
        if (iLast == 19)
        {
            bool bLongGroup = false, bLongUser = false;
            kelvard_prompt("请输入组名: ");
            if (!GetInput(szGroup, sizeof(szGroup), &bLongGroup))
                return KSTEP_QUIT;
            kelvard_prompt("请输入客户端ID: ");
            if (!GetInput(szUser, sizeof(szUser), &bLongUser))
                return KSTEP_QUIT;
            std::string strBad;
            // An empty name fails below without a message of its own; the limit shown is 63 bytes,
            // which fits both fields.
            if (szGroup[0] && szUser[0])
            {
                // A name longer than its field is refused, never cut.
                std::string strMax = "(最多" + std::to_string(sizeof(szGroup) - 1) + "字节)";
                if (bLongGroup)
                    strBad = "无效的组名: 过长" + strMax;
                else if (bLongUser)
                    strBad = "无效的客户端ID: 过长" + strMax;
                else
                    strBad = kelvard_check_name(szGroup, sizeof(szGroup) - 1, "组名");
                if (strBad.empty())
                    strBad = kelvard_check_name(szUser, sizeof(szUser) - 1, "客户端ID");
            }
            if (!szGroup[0] || !szUser[0] || !strBad.empty())
            {
                if (!strBad.empty())
                    puts(strBad.c_str());
                puts(iCounter == 2 ? "无效的组名或ID" : "无效的组名或ID, 请重新输入!");
                iCounter++;
                continue;
            }
        }
        bool bLongPass = false;
        if (!GetPassInput(szPass, sizeof(szPass), "请输入密码: ", &bLongPass))
            return KSTEP_QUIT;
        // A too long password is wiped and counted; iLast = 20 keeps group and ID for the next
        // pass.
        if (bLongPass)
        {
            printf("无效的密码: 过长(最多%zu字节)\n", sizeof(szPass) - 1);
            memset(szPass, 0, sizeof(szPass));
            iCounter++;
            iLast = 20;
            continue;
        }

        // Runs once, after the first full set of answers; success is judged by the daemon binary
        // being executable afterwards, not by the script's exit code.
        if (bInstall && bFirst)
        {
            bFirst = false;
            int iRet = RunScript("./install.sh");
            if (iRet != 0)
                printf("./install.sh失败(退出码%d)\n", iRet);
            if (access(KELVARD_DAEMON_PATH, X_OK) != 0)
            {
                puts("安装失败");
                if (access(KELVARD_IPC_FILE, R_OK) != 0)
                    puts("无法通信");
                else if (access(KELVARD_DAEMON_PATH, X_OK) != 0)
                    puts("无法执行");
                exit(0);
            }
            int fd = kelvard_initlock();
            if (fd < 0)
            {
                puts("初始化锁失败");
                exit(-1);
            }
            if (kelvard_lock(fd, KELVARD_LOCK_CLIENT) != 0)
            {
                puts("请检查程序是否已启动");
                exit(-1);
            }
            *piLockFd = fd;
        }

        Json::Value request(Json::objectValue);
        request["option"] = "login";
        request["args"]["group"] = szGroup;
        request["args"]["user"] = szUser;
        request["args"]["pass"] = szPass;
        // Wiped once the request holds the password, so it does not stay in the buffer across
        // retries.
        memset(szPass, 0, sizeof(szPass));
        Json::Value reply;
        KelvIpcResult r = ipc.Exchange(request, &reply);
        if (r == KIPC_COMM)
        {
            kelvard_report_failure(r);
            return KSTEP_QUIT;
        }
        // A garbled reply ends the process in installer mode, returns to the menu in one-shot
        // mode, and otherwise retries.
        if (r == KIPC_PARSE)
        {
            kelvard_report_failure(r);
            if (bInstall)
                exit(0);
            if (bOneShot)
                return KSTEP_PROMPT;
            // Tried again with the same question; counted, so a daemon that always answers
            // garbage cannot keep the dialogue going for ever.
            iCounter++;
            continue;
        }
        iLast = kelvard_json_get_int(reply, "errcode");
        std::string strMsg = kelvard_json_get_text(reply, "errmsg");
        if (iLast == 19)
        {
            puts(iCounter < 2 ? "无效的组名或ID, 请重新输入!" : "无效的组名或ID");
            iCounter++;
        }
        else if (iLast == 20)
        {
            if (iCounter < 2)
                puts("密码错误, 请重新输入!");
            else
                printf("用户ID:%s, %s\n", szUser, strMsg.c_str());
            iCounter++;
        }
        else if (!strMsg.empty())
            printf("用户ID:%s, %s\n", szUser, strMsg.c_str());
        else
            printf("用户ID:%s, 登录失败, 错误码%d\n", szUser, iLast);
    }
    return KSTEP_PROMPT;
}

int kelvard_install()
{
    VersionGet();
    // What the installation needs is checked before anything is asked.
    if (!IsFile("./install.sh"))
    {
        puts("找不到./install.sh, 请在kelvard的发布目录中运行");
        return 1;
    }
    if (!CanBecomeRoot())
    {
        puts("安装需要root权限: 请以root身份运行, 或安装sudo");
        return 1;
    }
    CKelvardIpc ipc;
    ipc.Connect(KELVARD_IPC_ADDR);
    // A daemon that holds its lock and answers status with errcode 0 means the installation is
    // done, so the dialogue is skipped; any failure on the way falls through to install and login.
    if (access(KELVARD_DAEMON_PATH, X_OK) == 0 && access(KELVARD_IPC_FILE, R_OK) == 0)
    {
        bool bLoggedIn = false;
        int fd = kelvard_initlock();
        if (fd >= 0)
        {
            if (kelvard_islocked(fd, KELVARD_LOCK_DAEMON) != 0)
            {
                Json::Value request(Json::objectValue);
                request["option"] = "status";
                Json::Value reply;
                if (ipc.Exchange(request, &reply) == KIPC_OK && kelvard_json_get_int(reply, "errcode") == 0)
                    bLoggedIn = true;
            }
            kelvard_freelock(fd);
        }
        if (bLoggedIn)
        {
            puts("kelvard后台服务已启动，请通过./kelvard config进行配置");
            return 0;
        }
    }
    int iLockFd = -1;
    // iLockFd stays -1 when the dialogue ends before install.sh ran, e.g. at end of input; install
    // returns 0 either way.
    kelvard_login_loop(ipc, true, false, &iLockFd);
    if (iLockFd >= 0)
        kelvard_freelock(iLockFd);
    return 0;
}
