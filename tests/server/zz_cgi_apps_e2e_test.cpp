// CGI applications as the Debian archive ships them, run unchanged through the
// real server: a PHP application through [cgi_interpreters], gitweb and cgit
// over a small repository made here, every link of their main pages followed.
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The session counter goes up before the method is looked at, so POSTs and uploads count as well
// as page views. An upload is answered with its size and MD5, while a plain form sets a cookie and
// redirects to the GET view, which prints the counter.
const char* const kPhpApp = R"(<?php
session_save_path(__DIR__ . '/sessions');
session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    if (isset($_FILES['up'])) {
        header('Content-Type: text/plain');
        echo 'upload ', $_FILES['up']['size'], ' ', md5_file($_FILES['up']['tmp_name']);
        exit;
    }
    setcookie('seen', 'yes', time() + 3600);
    header('Location: /cgi-bin/app.php?done=' . urlencode($_POST['name']));
    exit;
}
header('Content-Type: text/plain');
echo 'n=', $_SESSION['n'], ' done=', $_GET['done'] ?? '', ' self=', $_SERVER['PHP_SELF'];
)";

TEST(CgiApps, PhpRunsThroughItsInterpreterWithFormsUploadsRedirectsAndSessions)
{
    CzzTestServer server(CzzTestServer::defaultIni("[cgi_interpreters]\nphp=/usr/bin/php-cgi\n"));
    server.writeFile("cgi-bin/app.php", kPhpApp);
    // The script keeps its sessions in this folder beside itself and does not create it; without
    // it no count would survive to the next request.
    fs::create_directories(server.path("cgi-bin/sessions"));
    ASSERT_TRUE(server.start());
    // curl reads its cookies from this file (-b) and writes them back (-c), which carries the
    // session from one call to the next. The counts below therefore depend on the order of the
    // calls.
    const std::string jar = server.path("jar.txt");
    const std::string url = server.url("/cgi-bin/app.php");

    CzzTestServer::Run c = server.curl({"-s", "-c", jar, "-b", jar, url});
    EXPECT_EQ(c.output, "n=1 done= self=/cgi-bin/app.php");
    c = server.curl({"-s", "-c", jar, "-b", jar, url});
    EXPECT_EQ(c.output, "n=2 done= self=/cgi-bin/app.php");

    // the redirect after the POST, with the cookie's expiry date whole
    c = server.curl({"-s", "-i", "-c", jar, "-b", jar, "--data", "name=a+b", url});
    CzzTestServer::Reply r = CzzTestServer::parse(c.output);
    EXPECT_EQ(r.status, 302) << c.output;
    // The form value a+b reaches PHP as "a b", and urlencode turns the blank into a plus again.
    EXPECT_EQ(r.header("Location"), "/cgi-bin/app.php?done=a+b");
    EXPECT_NE(c.output.find("Set-Cookie: seen=yes; expires="), std::string::npos) << c.output;
    EXPECT_NE(c.output.find(" GMT; Max-Age=3600"), std::string::npos) << c.output;
    // curl follows it as a browser does, with the session
    c = server.curl({"-s", "-L", "-c", jar, "-b", jar, "--data", "name=c", url});
    // Two GETs and the first POST made 3; this POST makes 4 and the GET that follows the redirect
    // makes 5.
    EXPECT_EQ(c.output, "n=5 done=c self=/cgi-bin/app.php");  // the POST counted too

    // Since 251 is prime, the pattern runs through all values from 0 to 250, including null, CR
    // and LF. An upload path that treated the body as text or stopped at a null would change the
    // size or the MD5.
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    server.writeFile("up.bin", bytes);
    CzzProgramRun md5 = zzRunCommand({"/usr/bin/md5sum", server.path("up.bin")}, {});
    c = server.curl({"-s", "-b", jar, "-F", "up=@" + server.path("up.bin"), url});
    // md5sum prints the 32 hexadecimal digits first and the file name after them.
    EXPECT_EQ(c.output, "upload 200000 " + md5.output.substr(0, 32));
}

// A repository demo.git below dir/repos with two commits.
void makeRepository(const CzzTestServer& server)
{
    const std::string work = server.path("work");
    // git refuses to commit without an identity, so author and committer are given here and the
    // test does not depend on the machine's git settings.
    const std::vector<std::string> env = {"HOME=" + server.dir(), "PATH=/usr/bin:/bin", "GIT_AUTHOR_NAME=T",
                                          "GIT_AUTHOR_EMAIL=t@example.org", "GIT_COMMITTER_NAME=T",
                                          "GIT_COMMITTER_EMAIL=t@example.org"};
    ASSERT_EQ(zzRunCommand({"/usr/bin/git", "init", "-q", "-b", "master", work}, env).exitCode, 0);
    server.writeFile("work/README", "hello\n");
    server.writeFile("work/src/main.c", "int main(void) { return 0; }\n");
    // names whose links carry escapes
    server.writeFile("work/read me.txt", "blank\n");
    server.writeFile("work/\xC3\xB6l.txt", "UTF-8\n");
    ASSERT_EQ(zzRunCommand({"/usr/bin/git", "-C", work, "add", "."}, env).exitCode, 0);
    ASSERT_EQ(zzRunCommand({"/usr/bin/git", "-C", work, "commit", "-q", "-m", "first"}, env).exitCode, 0);
    // README is already tracked, so "commit -am" picks up the change without another add. The
    // second commit gives the history pages a difference to link to.
    server.writeFile("work/README", "hello again\n");
    ASSERT_EQ(zzRunCommand({"/usr/bin/git", "-C", work, "commit", "-q", "-am", "second"}, env).exitCode, 0);
    // The applications are pointed at repos, which holds just this bare clone; the working copy
    // stays outside it.
    ASSERT_EQ(zzRunCommand({"/usr/bin/git", "clone", "-q", "--bare", work, server.path("repos/demo.git")}, env)
                  .exitCode, 0);
}

// The links of a page that lead to the program, as paths with their queries.
std::set<std::string> programLinks(const std::string& page, const std::string& program)
{
    std::set<std::string> links;
    // "href=" is 5 characters long, so the quote stands at at + 5 and the link starts at at + 6.
    // If the page ends right after "href=", the index reads the string's closing null, which is no
    // quote, and the entry is skipped.
    for (size_t at = page.find("href="); at != std::string::npos; at = page.find("href=", at + 1)) {
        const char quote = page[at + 5];
        const size_t end = page.find(quote, at + 6);
        if ((quote != '"' && quote != '\'') || end == std::string::npos)
            continue;
        std::string link = page.substr(at + 6, end - at - 6);
        // Attribute values carry & as &amp;, and a browser decodes it before asking:
        // "?h=a&amp;id=b" becomes "?h=a&id=b". The search goes on behind the new &, so text is
        // decoded once and not twice.
        for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;", amp + 1))
            link.replace(amp, 5, "&");
        // A fragment is never sent to a server. Cutting it also merges links that differ only in
        // their fragment; without a "#", find returns npos and the link stays whole.
        link = link.substr(0, link.find('#'));
        // Only links that begin with the program's own path are kept, which leaves out style
        // sheets, images and other sites.
        if (link.compare(0, program.size(), program) == 0)
            links.insert(link);
    }
    return links;
}

// Every program link on the start pages leads somewhere: no 404 and no server
// error (one level, so bounded). A search the application itself refuses is
// its own 403.
void crawl(const CzzTestServer& server, const std::string& program, const std::vector<std::string>& pages)
{
    // The pages share many links, and the set makes each of them be requested once.
    std::set<std::string> seen;
    for (const std::string& page : pages) {
        CzzTestServer::Reply r = server.get(page, {"Host: 127.0.0.1:" + std::to_string(server.port())});
        ASSERT_EQ(r.status, 200) << page << "\n" << r.raw.substr(0, 400);
        for (const std::string& link : programLinks(r.body, program))
            seen.insert(link);
    }
    // Without this check a page with no recognised links would let the loop below pass without
    // testing anything.
    EXPECT_GT(seen.size(), 10u);
    for (const std::string& link : seen) {
        // The link goes out just as the page wrote it, escapes included, so this tests both the
        // application's links and the server's reading of them.
        CzzTestServer::Reply r = server.get(link);
        EXPECT_TRUE(r.status == 200 || r.status == 403) << r.status << " " << link << "\n" << r.raw.substr(0, 300);
    }
}

TEST(CgiApps, GitwebLinksAllLead)
{
    // The program learns of its configuration only through this environment variable, so the file
    // name must match the one written below.
    CzzTestServer server(CzzTestServer::defaultIni("[cgi_env]\nGITWEB_CONFIG=@DIR@/gitweb.conf\n"));
    makeRepository(server);
    // Projects are named relative to $projectroot, which is why the links say p=demo.git.
    server.writeFile("gitweb.conf", "our $projectroot = \"" + server.path("repos") + "\";\nour $GIT = \"/usr/bin/git\";\n");
    fs::copy_file("/usr/share/gitweb/gitweb.cgi", server.path("cgi-bin/gitweb.cgi"));
    ASSERT_TRUE(server.start());
    const std::string g = "/cgi-bin/gitweb.cgi";
    CzzTestServer::Reply r = server.get(g);
    EXPECT_EQ(r.status, 200);
    // gitweb separates its parameters with ";" and builds its links from the script path the
    // server hands it, so a wrong path would show here first.
    EXPECT_NE(r.body.find("href=\"/cgi-bin/gitweb.cgi?p=demo.git;a=summary\""), std::string::npos) << r.body.substr(0, 2000);
    crawl(server, g, {g + "?p=demo.git;a=summary", g + "?p=demo.git;a=log", g + "?p=demo.git;a=tree"});
}

TEST(CgiApps, CgitLinksAllLeadThroughPathInfo)
{
    CzzTestServer server(CzzTestServer::defaultIni("[cgi_env]\nCGIT_CONFIG=@DIR@/cgitrc\n"));
    makeRepository(server);
    // A cache size of 0 turns cgit's cache off, so each page is produced afresh by the program.
    // scan-path makes it find demo.git by searching the folder.
    server.writeFile("cgitrc", "cache-size=0\nscan-path=" + server.path("repos") + "\n");
    fs::copy_file("/usr/lib/cgit/cgit.cgi", server.path("cgi-bin/cgit.cgi"));
    ASSERT_TRUE(server.start());
    const std::string c = "/cgi-bin/cgit.cgi";
    // The slash after the program's name gives it a path info of "/". cgit names repository and
    // page in that part of the URL, so "/demo.git/log/" must reach it whole for the links to work.
    CzzTestServer::Reply r = server.get(c + "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("href='/cgi-bin/cgit.cgi/demo.git/'"), std::string::npos) << r.body.substr(0, 3000);
    crawl(server, c, {c + "/demo.git/", c + "/demo.git/log/", c + "/demo.git/tree/"});
}

}  // namespace
