// The built-in browser script served for "/doZiriza.js": doZirizaRequest(sHost, sMeth, sURI,
// sData, fnOnCallback) sends one request to the front end and calls back with (status, text).
// The ActiveX probes of old browsers sit inside try/catch: elsewhere the name does not exist
// and the bare call would throw before XMLHttpRequest is tried. The text is padded to its
// fixed length with a comment.
#include "doZirizaJS.h"

#include <cstring>
#include <new>

namespace {

const char s_szJS[] =
    "/* doZiriza request helper: doZirizaRequest(sHost, sMeth, sURI, sData, fnOnCallback) */\n"
    "function doZirizaRequest_XDomain(sHost, sMeth, sURI, sData, fnOnCallback) {\n"
    "\tif (typeof fnOnCallback != \"function\") {\n"
    "\t\talert(\"'fnOnCallback' must be a function\");\n"
    "\t\treturn false;\n"
    "\t}\n"
    "\tvar oReq = null;\n"
    "\ttry { oReq = new XDomainRequest(); } catch (e) { oReq = null; }\n"
    "\tif (!oReq) {\n"
    "\t\talert(\"Create XDomainRequest obj failed!\");\n"
    "\t\treturn false;\n"
    "\t}\n"
    "\tvar sURL = (sHost != \"\") ? (\"http://\" + sHost + \"/\" + sURI) : sURI;\n"
    "\toReq.onload = function () { fnOnCallback(200, oReq.responseText); };\n"
    "\toReq.onerror = function () {};\n"
    "\toReq.open(sMeth, sURL);\n"
    "\toReq.send(sData);\n"
    "\treturn true;\n"
    "}\n"
    "\n"
    "function doZirizaRequest_Common(sHost, sMeth, sURI, sData, fnOnCallback) {\n"
    "\tif (typeof fnOnCallback != \"function\") {\n"
    "\t\talert(\"'fnOnCallback' must be a function\");\n"
    "\t\treturn false;\n"
    "\t}\n"
    "\tvar oReq = null;\n"
    "\ttry { oReq = new ActiveXObject(\"Microsoft.XMLHTTP\"); } catch (e) { oReq = null; }\n"
    "\tif (!oReq) {\n"
    "\t\ttry { oReq = new ActiveXObject(\"Msxml2.XMLHTTP\"); } catch (e) { oReq = null; }\n"
    "\t}\n"
    "\tif (!oReq) {\n"
    "\t\ttry { oReq = new XMLHttpRequest(); } catch (e) { oReq = null; }\n"
    "\t}\n"
    "\tif (!oReq) {\n"
    "\t\talert(\"Create XMLHttp obj failed!\");\n"
    "\t\treturn false;\n"
    "\t}\n"
    "\tvar sURL = (sHost != \"\") ? (\"http://\" + sHost + \"/\" + sURI) : sURI;\n"
    "\toReq.open(sMeth, sURL, true);\n"
    "\toReq.setRequestHeader(\"Content-Type\", \"text/json;\");\n"
    "\toReq.setRequestHeader(\"Cache-Control\", \"no-cache\");\n"
    "\toReq.onreadystatechange = function () {\n"
    "\t\tif (oReq.readyState == 4) {\n"
    "\t\t\tfnOnCallback(oReq.status, oReq.responseText);\n"
    "\t\t}\n"
    "\t};\n"
    "\toReq.send(sData);\n"
    "\treturn true;\n"
    "}\n"
    "\n"
    "function doZirizaRequest(sHost, sMeth, sURI, sData, fnOnCallback) {\n"
    "\tif (typeof XDomainRequest != \"undefined\") {\n"
    "\t\treturn doZirizaRequest_XDomain(sHost, sMeth, sURI, sData, fnOnCallback);\n"
    "\t}\n"
    "\treturn doZirizaRequest_Common(sHost, sMeth, sURI, sData, fnOnCallback);\n"
    "}\n"
    "/*                                                                                                                                                                                                                              */\n";

static_assert(sizeof(s_szJS) == DOZIRIZA_JS_LEN + 1, "the script keeps its length");

}  // namespace

char* doZirizaJSLoad(u32* lpuLen)
{
    char* lpsz = new (std::nothrow) char[sizeof(s_szJS)];
    if (lpsz == nullptr)
        return nullptr;
    memcpy(lpsz, s_szJS, sizeof(s_szJS));
    if (lpuLen != nullptr)
        *lpuLen = DOZIRIZA_JS_LEN;
    return lpsz;
}
