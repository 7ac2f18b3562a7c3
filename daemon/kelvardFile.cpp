/*
 * Reads a whole regular file into a string under a size cap, and replaces a file's content through
 * a temporary file beside it that is written, flushed and then renamed over the target. The read
 * path leaves errno set to the cause of its first failure.
 */
#include "kelvardFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

bool kelvard_read_file(const std::string& strPath, std::string* pOut, size_t uMaxSize)
{
    pOut->clear();
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Zeroed so that st_mode stays 0 when fstat fails; the check below then keeps fstat's own
    // errno instead of picking EINVAL or EFBIG.
    memset(&st, 0, sizeof(st));
    errno = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > uMaxSize)
    {
        int e = errno;
        if (e == 0 || st.st_mode != 0)
            e = !S_ISREG(st.st_mode) ? EINVAL : EFBIG;
        close(fd);
        errno = e;
        return false;
    }
    std::string str;
    char buf[8192];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // The cap is checked again while reading because the file may grow after fstat; a file of
        // exactly uMaxSize bytes still passes.
        if (n < 0 || str.size() + (size_t)n > uMaxSize)
        {
            int e = n < 0 ? errno : EFBIG;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0)
            break;
        str.append(buf, (size_t)n);
    }
    close(fd);
    *pOut = std::move(str);
    return true;
}

namespace
{
bool WriteAll(int fd, const char* p, size_t n)
{
    // Loops because write may take only part of the buffer; a zero return counts as failure so the
    // loop cannot spin.
    while (n > 0)
    {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

std::string DirOf(const std::string& strPath)
{
    // "a/b" gives "a", "/b" gives "/", and a bare name gives ".".
    size_t pos = strPath.rfind('/');
    if (pos == std::string::npos)
        return ".";
    return pos == 0 ? "/" : strPath.substr(0, pos);
}
}  // namespace

bool kelvard_write_file_atomic(const std::string& strPath, const std::string& strText, mode_t mode)
{
    // mkstemp rewrites the six X's in place, so it needs a writable NUL-terminated copy; keeping
    // the temporary file in the target's directory keeps the rename within one file system.
    std::string strTmp = strPath + ".XXXXXX";
    std::vector<char> name(strTmp.begin(), strTmp.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file with owner-only permission, so fchmod sets the requested mode
    // before any data is written; fsync puts the bytes on disk before the rename makes them
    // visible.
    bool bOk = fchmod(fd, mode) == 0 && WriteAll(fd, strText.data(), strText.size()) && fsync(fd) == 0;
    // close can report a delayed write error, so a failing close also fails the call.
    if (close(fd) != 0)
        bOk = false;
    if (bOk && rename(name.data(), strPath.c_str()) != 0)
        bOk = false;
    if (!bOk)
    {
        unlink(name.data());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = open(DirOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced does not fail the call, because the new content
    // is already in place.
    if (dfd >= 0)
    {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
