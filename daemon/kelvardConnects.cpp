/*
 * Loads and saves the stored connection list, a JSON object whose connections array holds one
 * record per connection. Loading reads the file under a size cap, parses it and validates each
 * element with ReadRecord. Elements it cannot use are kept aside, and the next save writes them
 * back unchanged after the loaded records. A file that cannot be used at all is renamed, so a
 * later save cannot overwrite it. After a load or a save, keys and stored seq are the positions 0,
 * 1, ...
 */
#include "kelvardConnects.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>

#include "kelvardCheck.h"
#include "kelvardFile.h"
#include "kelvardJson.h"
#include "log.h"

// Only bounds and ranges: ports may be 0 here, and none of the text checks of ReadRecord are
// applied.
bool kelvcon_valid(const KelvCon& con)
{
    return con.remote.size() <= KELVCON_MAX_REMOTE && con.srvip.size() <= KELVCON_MAX_HOST &&
           con.cliip.size() <= KELVCON_MAX_HOST && con.srvport >= 0 && con.srvport <= 65535 &&
           con.cliport >= 0 && con.cliport <= 65535 && con.flag >= 0 && con.flag <= 3;
}

// Built in a new map because std::map keys cannot be changed in place; key order is kept, e.g.
// keys 0, 2, 5 become 0, 1, 2.
void kelvcon_renumber(KelvConMap& cons)
{
    KelvConMap out;
    int i = 0;
    for (auto& it : cons)
    {
        KelvCon con = std::move(it.second);
        con.seq = i;
        out.emplace(i, std::move(con));
        i++;
    }
    cons.swap(out);
}

namespace
{
bool ReadRecord(const Json::Value& item, KelvCon* pCon)
{
    if (!item.isObject())
        return false;
    // Numbers are read as long long within their allowed ranges and narrowed only after every
    // check passes, so a refused record leaves the ints of *pCon unchanged, though its texts may
    // already be overwritten.
    long long llSeq, llSrvPort, llCliPort, llFlag;
    if (kelvard_json_int(item, "seq", 0, INT_MAX, &llSeq) != KJ_OK ||
        kelvard_json_text(item, "remote", KELVCON_MAX_REMOTE, &pCon->remote) != KJ_OK ||
        kelvard_json_text(item, "srvip", KELVCON_MAX_HOST, &pCon->srvip) != KJ_OK ||
        kelvard_json_int(item, "srvport", 0, 65535, &llSrvPort) != KJ_OK ||
        kelvard_json_text(item, "cliip", KELVCON_MAX_HOST, &pCon->cliip) != KJ_OK ||
        kelvard_json_int(item, "cliport", 0, 65535, &llCliPort) != KJ_OK ||
        kelvard_json_int(item, "flag", 0, 3, &llFlag) != KJ_OK)
        return false;
    // A record that the daemon would refuse to add is not used either (an older version took
    // ports 0 and texts that reach into the tunnel's request texts).
    if (!kelvard_check_remote(pCon->remote).empty() || !kelvard_check_srvhost(pCon->srvip).empty() ||
        !kelvard_check_srvport(llSrvPort).empty() || !kelvard_check_clihost(pCon->cliip).empty() ||
        !kelvard_check_cliport(llCliPort).empty())
        return false;
    pCon->seq = (int)llSeq;
    pCon->srvport = (int)llSrvPort;
    pCon->cliport = (int)llCliPort;
    pCon->flag = (int)llFlag;
    return true;
}
}  // namespace

namespace
{
// Moves an unreadable list aside; the new name, or "" when it could not be moved.
std::string MoveAside(const char* lpszPath)
{
    // The time stamp gives a name of the form "<path>.bad-YYYYmmdd-HHMMSS".
    char szTime[32] = "";
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    strftime(szTime, sizeof(szTime), "%Y%m%d-%H%M%S", &tmNow);
    std::string strBad = std::string(lpszPath) + ".bad-" + szTime;
    // Two in one second get a number.
    for (int i = 1; access(strBad.c_str(), F_OK) == 0 && i < 100; i++)
        strBad = std::string(lpszPath) + ".bad-" + szTime + "-" + std::to_string(i);
    // On failure the file stays in place and "" tells the caller, whose message then reports
    // errno.
    if (rename(lpszPath, strBad.c_str()) != 0)
        return std::string();
    return strBad;
}

bool Unreadable(const char* lpszPath, const std::string& strWhy, std::string* pProblem)
{
    // Always returns false, so callers can return its result directly.
    std::string strBad = MoveAside(lpszPath);
    std::string strText = std::string(lpszPath) + strWhy + (strBad.empty() ? ", 且无法改名保存(" + std::string(strerror(errno)) + ")"
                                                                            : ", 已另存为" + strBad);
    KLOG("连接列表未读取: %s", strText.c_str());
    if (pProblem)
        *pProblem = strText;
    return false;
}
}  // namespace

bool load_connects_cfg(const char* lpszPath, KelvConMap& cons, std::vector<Json::Value>* pKept, std::string* pProblem)
{
    if (pProblem)
        pProblem->clear();
    std::string strText;
    if (!kelvard_read_file(lpszPath, &strText, KELVCON_FILE_MAX))
    {
        // A missing file needs no rename and no problem text: just false, with the map untouched.
        if (errno == ENOENT)
            return false;
        // EFBIG is reported as a file over the KELVCON_FILE_MAX cap passed to kelvard_read_file.
        return Unreadable(lpszPath, errno == EFBIG ? "过大(超过1 MiB)" : "无法读取(" + std::string(strerror(errno)) + ")",
                          pProblem);
    }
    Json::Value root;
    if (!kelvard_json_parse(strText, &root) || !root.isObject())
        return Unreadable(lpszPath, "不是JSON对象", pProblem);
    const Json::Value* pList = root.find("connections", "connections" + strlen("connections"));
    if (!pList || !pList->isArray())
        return Unreadable(lpszPath, "缺少connections数组", pProblem);
    KelvConMap out;
    std::vector<Json::Value> kept;
    // Elements are judged in order: an invalid record, a second one with a seq already taken (the
    // first wins), or one past KELVCON_MAX_COUNT records is logged and kept unchanged instead of
    // dropped.
    for (Json::ArrayIndex i = 0; i < pList->size(); i++)
    {
        KelvCon con;
        const char* lpszWhy = nullptr;
        if (!ReadRecord((*pList)[i], &con))
            lpszWhy = "not a valid record";
        else if (out.count(con.seq))
            lpszWhy = "its seq is taken";
        else if (out.size() >= KELVCON_MAX_COUNT)
            lpszWhy = "the list is full";
        if (lpszWhy)
        {
            KLOG("%s: connection %u skipped (%s), kept in the file", lpszPath, i, lpszWhy);
            kept.push_back((*pList)[i]);
            continue;
        }
        out.emplace(con.seq, std::move(con));
    }
    // Records are keyed by their stored seq, so renumbering orders them by seq, not by array
    // position: seqs 4 and 1 become keys 1 and 0.
    kelvcon_renumber(out);
    // The caller's map and kept list change only here, after the whole file has been read.
    cons.swap(out);
    if (pKept)
        pKept->swap(kept);
    return true;
}

bool save_connects_cfg(const char* lpszPath, const KelvConMap& cons, const std::vector<Json::Value>* pKept)
{
    Json::Value root(Json::objectValue);
    Json::Value list(Json::arrayValue);
    int i = 0;
    for (auto& it : cons)
    {
        const KelvCon& con = it.second;
        Json::Value item(Json::objectValue);
        // seq comes from the counter, not from con.seq, so the file numbers records 0, 1, ... in
        // map order.
        item["seq"] = i++;
        item["remote"] = con.remote;
        item["srvip"] = con.srvip;
        item["srvport"] = con.srvport;
        item["cliip"] = con.cliip;
        item["cliport"] = con.cliport;
        item["flag"] = con.flag;
        list.append(item);
    }
    // Kept elements follow the records, so on the next load the valid ones come first again.
    if (pKept)
    {
        for (auto& item : *pKept)
            list.append(item);
    }
    root["connections"] = list;
    // The file gets mode 0600, and its old content is replaced in one step, so a failed save
    // leaves the previous list in place.
    if (!kelvard_write_file_atomic(lpszPath, kelvard_json_write(root) + "\n", 0600))
    {
        KLOG("写入%s失败", lpszPath);
        return false;
    }
    return true;
}
