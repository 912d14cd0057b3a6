// Static files end to end: the real kesto in the console on a loopback port,
// asked with raw sockets and curl.
#include "platform/zz_text.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace
{
// Each test gets a fresh server object, already started with the aliases below before the test
// body runs. The bodies then write files under the server's directory and ask for them, so these
// tests also rely on files being looked up at request time, not at start.
class StaticFiles : public ::testing::Test
{
protected:
    // An alias maps the first segment of a URL to a folder. A value with a leading backslash lies
    // below htdocs, so /images/a.gif is looked for in htdocs/pics. The @DIR@ form names a folder
    // beside htdocs, which is how /abs/doc.txt reaches elsewhere/doc.txt.
    StaticFiles()
        : server(CzzTestServer::defaultIni("[alias]\n"
                                           "/images=\\pics\n"
                                           "/abs=@DIR@/elsewhere\n"
                                           "/gallery=\\gallery\n"
                                           "/a.b=\\ab\n"
                                           "/cgi-bin=\\system\n"))
    {
    }

    // A fatal assertion in SetUp makes gtest skip the test body, so no test sends requests to a
    // server that failed to start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    CzzTestServer server;
};
}  // namespace

// The variants are tried from the most specific to the least: htdocs/sv/blue, then htdocs/sv, then
// htdocs. Each step deletes the current winner, so the next reply must come from the next place in
// that order.
TEST_F(StaticFiles, SkinThenLanguageThenPlainFile)
{
    server.writeFile("htdocs/index.html", "plain");
    server.writeFile("htdocs/sv/index.html", "language");
    server.writeFile("htdocs/sv/blue/index.html", "skin");
    // This one stays on disk to the end and must never be served, since its language is not the
    // one in use.
    server.writeFile("htdocs/en/blue/index.html", "other language");

    auto r = server.get("/");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "skin");
    EXPECT_EQ(r.header("content-type"), "text/html");

    std::filesystem::remove(server.path("htdocs/sv/blue/index.html"));
    EXPECT_EQ(server.get("/").body, "language");
    std::filesystem::remove(server.path("htdocs/sv/index.html"));
    EXPECT_EQ(server.get("/index.html").body, "plain");
}

TEST_F(StaticFiles, FolderUrlGetsIndexHtmlAndTheFirstSegmentPicksTheFolder)
{
    // This file has the same name as the /images alias. Without a trailing slash the file wins;
    // with one, the alias picks the folder htdocs/pics and index.html is added.
    server.writeFile("htdocs/images", "a file named images");
    server.writeFile("htdocs/pics/index.html", "pictures");
    // The skin folders are searched inside the aliased folder too: /images/a.gif is found as
    // htdocs/pics/sv/blue/a.gif.
    server.writeFile("htdocs/pics/sv/blue/a.gif", "GIF89a-skin");
    server.writeFile("elsewhere/doc.txt", "absolute alias");

    EXPECT_EQ(server.get("/images").body, "a file named images");
    EXPECT_EQ(server.get("/images/").body, "pictures");
    auto gif = server.get("/images/a.gif");
    EXPECT_EQ(gif.body, "GIF89a-skin");
    EXPECT_EQ(gif.header("content-type"), "image/gif");
    auto txt = server.get("/abs/doc.txt");
    EXPECT_EQ(txt.body, "absolute alias");
    EXPECT_EQ(txt.header("content-type"), "text/plain");
}

TEST_F(StaticFiles, SegmentWithoutAliasIsNotFoundAndNamesNoPath)
{
    server.writeFile("htdocs/page.html", "a file, no folder");
    for (const char* url : {"/nothere/", "/nosuchdir/x.html", "/en/", "/page.html/x", "http://host/x"}) {
        auto r = server.request(std::string("GET ") + url + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.status, 404) << url;
        std::string shown = url;
        // The message shows the URL after index.html was added, so /nothere/ is reported as
        // /nothere/index.html.
        if (shown.back() == '/')
            shown += "index.html";
        EXPECT_EQ(r.body, CzzTestServer::errorPage("&#39;" + shown + "&#39; not found")) << url;
        // This searches the whole reply, header included, because the server's directory on disk
        // must not reach the client.
        EXPECT_EQ(r.raw.find(server.dir()), std::string::npos) << url;
    }
}

// The type is chosen from the text after the last dot of the whole URL, not of the file name. A
// name without a dot, or with an extension that is not known, becomes text/html. The case of the
// extension does not matter, as d.JSON shows.
TEST_F(StaticFiles, ContentTypeFollowsTheLastDotOfTheUrl)
{
    server.writeFile("htdocs/s.css", "body{}");
    server.writeFile("htdocs/noext", "x");
    server.writeFile("htdocs/f.weird", "x");
    server.writeFile("htdocs/ab/c", "below a.b");
    for (const char* name : {"m.mjs", "s.js", "a.svg", "d.JSON", "p.png"})
        server.writeFile(std::string("htdocs/") + name, "x");
    const std::pair<std::string, std::string> cases[] = {
        {"/s.css", "text/css"},
        {"/noext", "text/html"},
        {"/f.weird", "text/html"},    // neither in content_types nor in the system's table
        {"/m.mjs", "text/javascript"},  // the system's table
        {"/s.js", "text/javascript"},
        {"/a.svg", "image/svg+xml"},
        {"/d.JSON", "application/json"},
        {"/p.png", "image/png"},        // content_types first
        {"/a.b/c", "text/html"},      // extension "b/c"
    };
    for (auto& [url, type] : cases) {
        auto r = server.get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(r.header("content-type"), type) << url;
    }
    // The dot in /a.b/c belongs to the folder, so the body check confirms that the alias still led
    // to htdocs/ab/c although the extension came out as "b/c".
    EXPECT_EQ(server.get("/a.b/c").body, "below a.b");
}

TEST_F(StaticFiles, DotDotAndOtherWaysOutAreNotFound)
{
    // The files exist so that a 404 means the URL was refused. Were /images/../b.html resolved by
    // the file system, it would find htdocs/b.html and answer 200.
    server.writeFile("htdocs/b.html", "secret?");
    server.writeFile("htdocs/pics/x.html", "x");
    server.writeFile("htdocs/sv/b.html", "b");
    // Both kinds of slash count as separators here, and an empty segment is refused as well:
    // /images//x.html fails although htdocs/pics/x.html exists.
    const char* urls[] = {"/images/../b.html", "/images/..\\b.html",
                          "/images/x/../../b.html", "/images/%20/../../b.html", "//b.html",
                          "/images//x.html", "/images/\\x.html"};
    for (const char* url : urls) {
        auto r = server.get(url);
        EXPECT_EQ(r.status, 404) << url;
        // The page repeats the URL as it was sent, with its dots and doubled slashes left in
        // place.
        EXPECT_EQ(r.body, CzzTestServer::errorPage(std::string("&#39;") + url + "&#39; not found")) << url;
    }
    // The plain spelling of the same file works, which ties the failures above to the form of the
    // URL and not to a missing file or alias.
    EXPECT_EQ(server.get("/images/x.html").status, 200);
}

// Writing a file below page.html turns that name into a folder in sv/blue, the first place
// searched. The lookup must therefore ask for a file and not just for an existing name.
TEST_F(StaticFiles, AFolderIsNoFile)
{
    // A folder in the skin or language variant does not hide the plain file.
    server.writeFile("htdocs/sv/blue/page.html/x", "inside a folder");
    server.writeFile("htdocs/page.html", "plain");
    EXPECT_EQ(server.get("/page.html").body, "plain");
}

// The redirect is what makes relative links in a folder's index.html resolve below the folder.
// Location carries just the path and query, without a host, and the slash goes before the question
// mark. No file named images exists in this test, so here /images falls through to its alias.
TEST_F(StaticFiles, AFolderUrlWithoutItsSlashLeadsToTheSlash)
{
    server.writeFile("htdocs/pics/index.html", "pictures");
    server.writeFile("htdocs/pics/sub/index.html", "below");
    server.writeFile("htdocs/docs/index.html", "documents");
    server.writeFile("htdocs/sv/blue/index.html", "the skin's own");
    // url, Location; /images is an alias by its name, the others folders on disk
    const std::pair<std::string, std::string> cases[] = {
        {"/images", "/images/"},
        {"/images/sub", "/images/sub/"},
        {"/docs", "/docs/"},
        {"/docs?x=1&y", "/docs/?x=1&y"},  // the query goes along
        {"/sv", "/sv/"},
    };
    for (auto& [url, location] : cases) {
        auto r = server.get(url);
        EXPECT_EQ(r.statusLine, "HTTP/1.0 301 Moved Permanently") << url;
        EXPECT_EQ(r.header("location"), location) << url;
        EXPECT_EQ(r.header("content-type"), "text/html") << url;
    }
    // curl follows it to the folder's index.html.
    auto c = server.curl({"-sL", server.url("/images/sub")});
    EXPECT_EQ(c.output, "below");
    // A missing name is still a missing file.
    EXPECT_EQ(server.get("/nothing").status, 404);
}

TEST_F(StaticFiles, MissingFolderJpgIsReplacedBy404Jpg)
{
    // The explicit length of 22 is the 4 leading bytes plus the 18 characters of text.
    server.writeFile("htdocs/404.jpg", std::string("\xFF\xD8\xFF\xE0 not found picture", 22));
    // The last path segment alone decides, in either case of letters. The gallery folders are not
    // created here, so the replacement must not depend on them. The reply is 200 with the picture,
    // not 404.
    for (const char* url : {"/folder.jpg", "/gallery/folder.jpg", "/gallery/x/Folder.jpg"}) {
        auto r = server.get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(r.body, std::string("\xFF\xD8\xFF\xE0 not found picture", 22)) << url;
        EXPECT_EQ(r.header("content-type"), "image/jpeg") << url;
    }
    // Another missing .jpg gets no replacement picture.
    EXPECT_EQ(server.get("/x.jpg").status, 404);

    // With the replacement gone as well, the reply is a server error and not a second 404.
    std::filesystem::remove(server.path("htdocs/404.jpg"));
    auto r = server.get("/folder.jpg");
    EXPECT_EQ(r.status, 500);
    // The path of the missing picture stays in the log.
    EXPECT_EQ(r.body, CzzTestServer::errorPage("Internal server error"));
}

TEST_F(StaticFiles, ZeroByteFileAndHead)
{
    server.writeFile("htdocs/empty.txt", "");
    server.writeFile("htdocs/page.html", "0123456789");

    auto empty = server.get("/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_EQ(empty.body, "");

    // HEAD must announce the length GET would send, 10, and then stop at the blank line that ends
    // the header.
    auto head = server.get("/page.html", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
    EXPECT_EQ(head.raw.find("0123456789"), std::string::npos);

    auto full = server.get("/page.html");
    // After the body come four more bytes, CR LF CR LF, which content-length does not count. Code
    // that reads raw replies must allow for them; body in the other checks is without them.
    EXPECT_EQ(full.raw.substr(full.raw.find("\r\n\r\n") + 4), "0123456789\r\n\r\n");
    std::vector<std::string> names;
    for (auto& h : full.headerLines)
        names.push_back(h.first);
    // The list is compared as a whole, so adding or dropping a header line in the server fails
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"accept-ranges", "connection", "content-length", "content-type", "date",
                                               "last-modified", "server"}));
    EXPECT_EQ(full.header("accept-ranges"), "bytes");
    EXPECT_EQ(full.header("connection"), "close");
    EXPECT_EQ(full.header("server"), "zoduzuviz/1.0");
    EXPECT_EQ(full.header("date").size(), 29u);  // Fri, 01 Jan 2027 14:20:38 GMT
}

TEST_F(StaticFiles, LetterTableReachesUtf8NamesOnDisk)
{
    // The program's names are code page 1252; on disk they are UTF-8.
    server.writeFile(zzOsPath("htdocs/\xE5.html"), "a-ring");
    // The three letters are single bytes in code page 1252 and two bytes each on disk, so C5
    // becomes C3 85, which is what the URL below spells. The file lies in the language folder, so
    // decoding has to work together with the variant search.
    server.writeFile(zzOsPath("htdocs/sv/\xC5\xC4\xD6 (1).html"), "upper");
    server.writeFile("htdocs/it's & more!.txt", "punctuation");

    EXPECT_EQ(server.get("/%C3%A5.html").body, "a-ring");
    EXPECT_EQ(server.get("/%c3%a5.html").body, "a-ring");   // hex digits in either case
    EXPECT_EQ(server.get("/%C3%85%C3%84%C3%96%20%281%29.html").body, "upper");
    EXPECT_EQ(server.get("/it%27s%20%26%20more%21.txt").body, "punctuation");
}

// These names are written to disk as UTF-8 directly, without zzOsPath. The second has characters
// that code page 1252 lacks, so the lookup cannot depend on a round trip through that code page.
TEST_F(StaticFiles, EveryUtf8NameIsReachable)
{
    server.writeFile("htdocs/caf\xC3\xA9.html", "cafe");
    server.writeFile("htdocs/\xE6\x97\xA5\xE6\x9C\xAC.txt", "nihon");
    server.writeFile("htdocs/100%.txt", "percent");
    // curl sends the name as it is given: percent-escaped UTF-8.
    auto c = server.curl({"-s", server.url("/caf%C3%A9.html")});
    EXPECT_EQ(c.output, "cafe");
    EXPECT_EQ(server.get("/%E6%97%A5%E6%9C%AC.txt").body, "nihon");
    // An escape must be decoded just once: %25 gives "%", and the result 100%.txt must not be read
    // as holding another escape.
    EXPECT_EQ(server.get("/100%25.txt").body, "percent");
    // An escaped "/" joins nothing, not even below the root.
    server.writeFile("htdocs/pics/x.html", "x");
    // The first and last would name existing files if %2F became a separator or if %00 cut the
    // name short, and both must fail instead.
    for (const char* url : {"/pics%2Fx.html", "/images/..%2Fb.html", "/caf%C3%A9.html%00"})
        EXPECT_EQ(server.get(url).status, 404) << url;
}

TEST_F(StaticFiles, ErrorPagesEscapeTheUrl)
{
    // The characters <, >, & and the double quote are replaced by entities, while slash and
    // backslash pass unchanged. The single quotes around the URL are the page's own and arrive as
    // &#39;.
    auto r = server.get("/<script>alert(\"x\")<\\script>&.html");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not found");
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(r.body, CzzTestServer::errorPage("&#39;/&lt;script&gt;alert(&quot;x&quot;)&lt;\\script&gt;&amp;.html&#39; not found"));
}

TEST_F(StaticFiles, CurlSeesTheFileAndTheAccessLogHasOneLinePerReply)
{
    server.writeFile("htdocs/hello.txt", "hello\n");
    // -A sets the user agent and -e the referer, the two quoted fields near the end of the log
    // line. The plain request below sends neither and must leave both empty.
    auto c = server.curl({"-A", "kesto-test", "-e", "http://ref/", server.url("/hello.txt")});
    EXPECT_EQ(c.exitCode, 0);
    EXPECT_EQ(c.output, "hello\n");
    server.get("/missing.html");

    auto lines = server.waitForAccessLog(2);
    // This has to be an ASSERT, because indexing lines below would be undefined with fewer
    // entries.
    ASSERT_EQ(lines.size(), 2u);
    // 127.0.0.1 - - [date] "GET /hello.txt HTTP/1.1" 200 <bytes> "http://ref/" "kesto-test" <ms>
    EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("] \"GET /hello.txt HTTP/1.1\" 200 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" \"http://ref/\" \"kesto-test\" "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] \"GET /missing.html HTTP/1.0\" 404 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" \"\" \"\" "), std::string::npos) << lines[1];
}

TEST_F(StaticFiles, AFileLargerThanABodyIsAServerError)
{
    // Sparse: 2 GiB without the disk space.
    server.writeFile("htdocs/huge.bin", "");
    // 1 << 31 is one byte more than a signed 32-bit length can hold. The ull suffix keeps the
    // shift itself from overflowing an int.
    std::filesystem::resize_file(server.path("htdocs/huge.bin"), 1ull << 31);
    auto r = server.get("/huge.bin");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, CzzTestServer::errorPage("Internal server error"));
}

TEST_F(StaticFiles, LargeFilesArriveWhole)
{
    // Sizes around the point from which files go out from the page cache.
    size_t lastReplyBytes = 0;
    // The pair 131071 and 131072 sits on either side of the 128 KiB mark, and the last size is no
    // multiple of a block, so a short final piece is covered too.
    for (size_t size : {size_t(16 * 1024), size_t(128 * 1024 - 1), size_t(128 * 1024), size_t(3 * 1024 * 1024 + 7)}) {
        std::string bytes(size, '\0');
        // Each byte is taken from bits 13 to 20 of the product, so it depends on its position: i =
        // 1 gives 187. A block that is lost, swapped or shifted then shows up in the comparison.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        server.writeFile("htdocs/big.bin", bytes);
        auto r = server.get("/big.bin");
        EXPECT_EQ(r.status, 200) << size;
        EXPECT_EQ(r.header("content-length"), std::to_string(size));
        // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data.
        EXPECT_TRUE(r.body == bytes) << size;
        EXPECT_EQ(r.raw.substr(r.raw.size() - 4), "\r\n\r\n");
        lastReplyBytes = r.raw.size();
        auto head = server.get("/big.bin", {}, "HEAD");
        EXPECT_EQ(head.header("content-length"), std::to_string(size));
        EXPECT_EQ(head.raw.size(), head.raw.find("\r\n\r\n") + 4);
    }
    // The access log counts every byte sent, header and the four bytes after the body included.
    auto lines = server.waitForAccessLog(8);
    ASSERT_EQ(lines.size(), 8u);
    // Every size logs a GET and then a HEAD, so four sizes give eight lines, and index 6 is the
    // GET of the last size, whose byte count was saved.
    EXPECT_NE(lines[6].find("\" 200 " + std::to_string(lastReplyBytes) + " "), std::string::npos) << lines[6];
}

// Small files that have settled are kept between requests; whatever then
// happens to one on disk, the next reply is the file as it is now.
TEST_F(StaticFiles, AKeptFileIsSentAsItIsOnDiskNow)
{
    using namespace std::chrono_literals;
    server.writeFile("htdocs/kept.txt", "first");
    server.writeFile("htdocs/gone.txt", "going");
    // The wait of more than a second lets both files settle, since a file that was just written is
    // not yet kept.
    std::this_thread::sleep_for(1100ms);
    // The second round asks again for files the first may have left in memory, so both ways of
    // answering must give the same bytes.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(server.get("/kept.txt").body, "first");
        EXPECT_EQ(server.get("/gone.txt").body, "going");
    }
    // Ranges, conditional requests and HEAD must behave the same for a kept file. Bytes 1 to 2 of
    // "first" are "ir", as both ends are included.
    auto part = server.get("/kept.txt", {"Range: bytes=1-2"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "ir");
    const std::string modified = server.get("/kept.txt").header("last-modified");
    EXPECT_EQ(server.get("/kept.txt", {"If-Modified-Since: " + modified}).status, 304);
    EXPECT_EQ(server.get("/kept.txt", {}, "HEAD").body, "");

    server.writeFile("htdocs/kept.txt", "other");  // the same size, written in place
    EXPECT_EQ(server.get("/kept.txt").body, "other");
    server.writeFile("htdocs/next.txt", "third");
    // The rename puts a different file under the old name. All three contents are five bytes long,
    // so a change in size can never give the replacement away.
    std::filesystem::rename(server.path("htdocs/next.txt"), server.path("htdocs/kept.txt"));
    EXPECT_EQ(server.get("/kept.txt").body, "third");
    // A kept copy must not outlive its file: once the name is gone from disk the answer is 404.
    std::filesystem::remove(server.path("htdocs/gone.txt"));
    EXPECT_EQ(server.get("/gone.txt").status, 404);
}
