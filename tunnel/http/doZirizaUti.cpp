/*
 * Reads a whole file into a string, refusing missing, unreadable and empty files.
 */
#include "doZirizaUti.h"

#include <cstdio>
#include <vector>

#include "qvLog.h"

u32 CDOZirizaUti::LoadFileToStr(const char* lpszPath, QV_STRING& strOut)
{
    strOut.clear();
    FILE* f = lpszPath ? fopen(lpszPath, "rb") : nullptr;
    if (f == nullptr)
        return 0;
    std::vector<char> data;
    char aBuf[4096];
    size_t n;
    // Reads 4 KB pieces until fread returns 0, at end of file or on an error.
    while ((n = fread(aBuf, 1, sizeof(aBuf), f)) > 0)
        data.insert(data.end(), aBuf, aBuf + n);
    u32 bError = ferror(f) != 0;
    fclose(f);
    // On a read error or an empty file, strOut stays cleared.
    if (bError)
        return 0;
    if (data.empty())
    {
        qvPrintf("CDOZirizaUti::LoadFileToStr, file size is zero, Path=%s", lpszPath);
        return 0;
    }
    // Returns 1 only when assign succeeds.
    return strOut.assign(data.data(), (u32)data.size()) ? 1 : 0;
}
