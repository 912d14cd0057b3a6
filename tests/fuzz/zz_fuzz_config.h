// The kesto.ini of the fuzz targets that use the server's settings: authentication on
// with one user, a document root with language and skin, an absolute and a
// root-relative alias.
#pragma once

inline const char* const kFuzzKestoIni =
    "[kesto]\n"
    "document_root=@DIR@/htdocs\n"
    "listen_port=0\n"
    "lang=sv\n"
    "skin=blue\n"
    "cgi_dir=cgi-bin\n"
    "accesslog=@DIR@/access.log\n"
    "log=0\n"
    "auth=1\n"
    "java=0\n"
    "[users]\n"
    "anna=secret\n"
    "[noauth]\n"
    "1=/public\n"
    "[alias]\n"
    "/images=@DIR@/pics\n"
    "/rel=\\relpics\n"
    "[content_types]\n"
    "html=text/html\n";
