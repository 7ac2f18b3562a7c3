// kelvard: the command-line client of kelvard-daemon.
//   kelvard install | install.sh   install with a first login
//   kelvard uninstall              remove the installation
//   kelvard status | start | stop  the daemon's login status, start or stop its tunnel
//   kelvard config [N]             the configuration menu (N: run item N once)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvardClient.h"
#include "kelvardInput.h"
#include "kelvardMenu.h"
#include "kelvardShared.h"

namespace
{
void Usage(FILE* fp)
{
    fputs("用法: kelvard <命令>\n"
          "  install        安装kelvard后台程序并首次登录(需要root权限)\n"
          "  uninstall      停止并删除kelvard后台程序\n"
          "  status         查看登录状态\n"
          "  start          启动隧道并恢复已保存的远程连接\n"
          "  stop           停止隧道(账户和远程连接保留)\n"
          "  config [N]     配置菜单(N: 只执行第N项)\n"
          "后台程序未运行时(例如崩溃或重启机器后), 以root身份执行:\n"
          "  cd " KELVARD_INSTALL_DIR " && ./kelvard-daemon\n",
          fp);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        Usage(stdout);
        return 0;
    }
    const char* lpszCmd = argv[1];
    if (strcmp(lpszCmd, "--help") == 0 || strcmp(lpszCmd, "-h") == 0 || strcmp(lpszCmd, "help") == 0)
    {
        Usage(stdout);
        return 0;
    }
    static const char* const COMMANDS[] = {"install", "install.sh", "uninstall", "status", "config", "start", "stop"};
    bool bKnown = false;
    for (const char* lpsz : COMMANDS)
        bKnown = bKnown || strcmp(lpszCmd, lpsz) == 0;
    if (!bKnown)
    {
        fprintf(stderr, "未知的命令: %s\n", lpszCmd);
        Usage(stderr);
        return 2;
    }
    if (tcgetattr(STDIN_FILENO, &kelvard_tm_old) == 0)
        kelvard_tm_saved = 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_int_func;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (strcmp(lpszCmd, "install") == 0 || strcmp(lpszCmd, "install.sh") == 0)
        return kelvard_install();
    if (strcmp(lpszCmd, "uninstall") == 0)
        return kelvard_uninstall();

    int fd = kelvard_check_and_lock();
    // Without a daemon every request would wait for an answer that never comes.
    if (!kelvard_daemon_running(fd))
    {
        kelvard_report_daemon_down();
        kelvard_freelock(fd);
        return 1;
    }
    CKelvardIpc ipc;
    int iExit = 0;
    if (strcmp(lpszCmd, "status") == 0)
        iExit = kelvard_status(ipc);
    else if (strcmp(lpszCmd, "config") == 0)
        iExit = kelvard_config(ipc, argc, argv);
    else if (strcmp(lpszCmd, "start") == 0)
        iExit = kelvard_start_stop(ipc, true);
    else if (strcmp(lpszCmd, "stop") == 0)
        iExit = kelvard_start_stop(ipc, false);
    fflush(stdout);
    kelvard_freelock(fd);
    return iExit;
}
