// The tunnel's file reader.
#pragma once

#include "qvString.h"
#include "qvType.h"

class CDOZirizaUti
{
public:
    // Reads a whole file into strOut; 0 when the file is missing, empty or unreadable.
    static u32 LoadFileToStr(const char* lpszPath, QV_STRING& strOut);
};
