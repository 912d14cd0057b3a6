// vornap: a CGI program that echoes the request variable "test".
//
// It checks the CGI start-up, the environment and the form decoding end to
// end. The exit code is the failure's code (the system keeps its low 8 bits).
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "cgi/zz_cgi.h"

#include <cstdio>
#include <string>

namespace {

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main()
{
    try {
        CzzCgi cgi;
        print("Content-Type: text/html\n\n");
        // the value comes from the client and the reply is text/html
        print("test=" + zzHtmlEscape(cgi.value("test")));
        return 0;
    } catch (const CzzException& e) {
        print(e.text());
        return e.code();
    } catch (...) {
        print("ERROR!");
        return 1;
    }
}
