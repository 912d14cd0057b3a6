/*
 * Builds multipart bodies in memory, parses them and checks the field values, the saved files and
 * the failures. The builders share one delimiter, and the fixture points TMP at a scratch folder
 * so that saved files can be read back there. Fields come out through elements(), files through
 * the paths in savedFiles(). Saved files go away with their object unless they are kept, so a test
 * holds the object while it reads them or asks to keep them. The last test feeds cut and random
 * bodies just to see that parsing ends in a known way.
 */
#include "cgi/zz_mime_body.h"
#include "base/zz_exception.h"
#include "tests/support/zz_scoped_env.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace {

const std::string kType = "Content-Type: multipart/form-data; boundary=----zzB0und";
const std::string kBoundary = "----zzB0und";  // the boundary parameter
// Must stay below kBoundary, from which it is initialised. The result is "------zzB0und", two
// dashes more than the parameter.
const std::string kDelim = "--" + kBoundary;

std::string field(const std::string& name, const std::string& value)
{
    // The CR LF after the value belongs to the delimiter that follows, not to the value.
    return kDelim + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string filePart(const std::string& name, const std::string& fileName, const std::string& bytes)
{
    // The Content-Type line is what makes the parser save the part. With a file name alone only
    // the name is kept, as FileFieldWithoutContentTypeIsNotSaved shows.
    return kDelim + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName
         + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
}

std::string closing() { return kDelim + "--\r\n"; }

class MimeBody : public testing::Test
{
protected:
    std::unique_ptr<CzzMimeBody> parse(const std::string& body, const std::string& type = kType)
    {
        // Callers often pass a temporary body that is gone when parse() returns, so what the
        // object hands out later must not point into it.
        return std::make_unique<CzzMimeBody>(body.data(), static_cast<int>(body.size()), type);
    }
    // The path of the n-th saved file of this body's boundary text.
    std::string saved(int n, const std::string& boundary = kBoundary) const
    {
        // Numbers start at 0 and count file parts only. The name holds only as long as it is free:
        // if it is taken, the file gets another one.
        return CzzMimeBody::uploadFolder() + "/" + boundary + "-" + std::to_string(n);
    }
    std::string contents(const std::string& path) const
    {
        // read() takes a path relative to the scratch folder, so the folder and the slash after it
        // are cut off.
        std::string rel = path.substr(tmp_.dir().size() + 1);
        return tmp_.read(rel);
    }

    // Declared before env_, which needs its folder; members are destroyed in reverse order, so
    // env_ goes first.
    CzzTempDir tmp_;
    CzzScopedEnv env_{"TMP", tmp_.dir()};
};

struct FieldCase
{
    const char* name;
    std::string body;
    std::map<std::string, std::string> elements;
};
// GoogleTest finds this by argument type and prints the case name instead of the bytes of the
// struct.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class MimeBodyFields : public MimeBody, public testing::WithParamInterface<FieldCase> {};

TEST_P(MimeBodyFields, Elements)
{
    auto m = parse(GetParam().body);
    EXPECT_EQ(m->elements(), GetParam().elements);
    EXPECT_TRUE(m->savedFiles().empty());
}

// Values of a repeated field are joined without a separator, so "one" and "two" give "onetwo". A
// field is stored only when the delimiter after it has been found. A name whose quote is not
// closed becomes empty, but its value is kept.
INSTANTIATE_TEST_SUITE_P(Cases, MimeBodyFields, testing::Values(
    FieldCase{"NameIsLowerCased", field("Test", "Hello") + closing(), {{"test", "Hello"}}},
    FieldCase{"TwoLinesKeepALineFeed", field("t", "a\r\nb") + closing(), {{"t", "a\nb"}}},
    FieldCase{"EmptyValue", field("e", "") + closing(), {{"e", ""}}},
    FieldCase{"SameNameJoinsValues", field("n", "one") + field("n", "two") + closing(), {{"n", "onetwo"}}},
    FieldCase{"FieldWithoutClosingDelimiterIsDropped", field("a", "1") + kDelim
              + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nno end", {{"a", "1"}}},
    FieldCase{"FileFieldWithoutContentTypeIsNotSaved", kDelim
              + "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"x.txt\"\r\n\r\ndata\r\n" + closing(),
              {{"up", "x.txt"}}},
    FieldCase{"NameWithoutClosingQuoteIsEmpty", kDelim + "\r\nContent-Disposition: form-data; name=\"abc\r\n\r\nv\r\n"
              + closing(), {{"", "v"}}},
    FieldCase{"EmptyBody", "", {}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST_F(MimeBody, UnknownElementThrows)
{
    auto m = parse(field("Test", "Hello") + closing());
    EXPECT_EQ(m->element("test"), "Hello");
    try {
        m->element("Test");
        FAIL();
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.text(), "Element 'Test' doesn't exist");
        EXPECT_EQ(e.line(), 238);
        EXPECT_EQ(e.code(), 4711);
        EXPECT_EQ(e.sourceFile(), "zz_mime_body");
    }
}

TEST_F(MimeBody, FilePartsAreSavedUnchangedAndNumbered)
{
    // The length is given because the bytes include a zero, at which a plain literal would end.
    // The CR LF pairs must survive in the file, while in a field value they become line feeds.
    std::string bytes("bin\r\n\0\xff\r\nend", 12);
    auto m = parse(field("a", "1") + filePart("upload", "C:\\Docs\\A.txt", bytes)
                   + filePart("second", "b.bin", "B") + closing());
    // The element of a file part is the file name the client sent, lower-cased; the contents are
    // only on disk.
    EXPECT_EQ(m->element("upload"), "c:\\docs\\a.txt");
    EXPECT_EQ(m->element("second"), "b.bin");
    EXPECT_EQ(m->element("a"), "1");
    ASSERT_EQ(m->savedFiles().size(), 2u);
    EXPECT_EQ(m->savedFiles().at("upload"), saved(0));
    EXPECT_EQ(m->savedFiles().at("second"), saved(1));
    EXPECT_EQ(contents(saved(0)), bytes);
    EXPECT_EQ(contents(saved(1)), "B");

    // The mask leaves just the nine access bits: the owner may do everything, group and others
    // nothing.
    auto status = std::filesystem::status(CzzMimeBody::uploadFolder());
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(MimeBody, SecondFileUnderASavedNameSharesThePathOfTheNextName)
{
    // Both parts are written, as number 0 and number 1, although the map has room for one entry
    // under "f". The file name replaces the earlier one instead of being joined to it as field
    // values are.
    auto m = parse(filePart("f", "1.txt", "first") + filePart("f", "2.txt", "second") + closing());
    EXPECT_EQ(m->element("f"), "2.txt");
    EXPECT_EQ(m->savedFiles().size(), 1u);
    EXPECT_EQ(contents(saved(1)), "second");
    EXPECT_EQ(contents(saved(0)), "first");
}

TEST_F(MimeBody, CutInAFilePartKeepsWholeBlocksAndThrows)
{
    // File data is written in blocks of 10240 bytes, and a rest shorter than a block waits for its
    // delimiter. Of 25000 bytes two blocks are written, 20480, and the remaining 4520 are lost
    // when the delimiter does not come.
    struct { size_t size; size_t kept; } cases[] = {{100, 0}, {10240, 10240}, {25000, 20480}};
    for (const auto& c : cases) {
        std::string body = filePart("f", "x", std::string(c.size, 'q'));
        body.resize(body.size() - 2);  // no CR LF, no delimiter
        // Keeping has to be asked for in the constructor call: it throws, so there is no object on
        // which to call keepFiles().
        try {
            // kept, so that what was written can be seen
            CzzMimeBody(body.data(), static_cast<int>(body.size()), kType, CzzMimeBody::kKeepFiles);
            ADD_FAILURE() << c.size;
        } catch (const CzzLogException& e) {
            EXPECT_EQ(e.text(), "Inconcistency error, Incomplete MIME header - no boundary found !");
            EXPECT_EQ(e.line(), 218);
        }
        EXPECT_EQ(contents(saved(0)).size(), c.kept) << c.size;
        // Frees the name for the next case, which expects its file at number 0 again.
        std::filesystem::remove(saved(0));
    }
}

TEST_F(MimeBody, TheBoundaryIsTheParameterValue)
{
    // The parameter name is matched as a whole and in any letter case, so xboundary does not
    // count. Quotes may enclose a semicolon. A missing or empty boundary and an unclosed quote all
    // give an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {kType, kBoundary},
        {kType + "; charset=utf-8", kBoundary},
        {"Content-Type: multipart/form-data; boundary=abcdef0123", "abcdef0123"},
        {"multipart/form-data; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; xboundary=no; boundary=yes", "yes"},
        {"multipart/form-data;boundary=tight", "tight"},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary=\"open", ""},
        {"multipart/form-data", ""},
    };
    for (const auto& [type, boundary] : cases)
        EXPECT_EQ(CzzMimeBody::boundaryOf(type), boundary) << type;

    // a client whose boundary is plain letters and digits
    const std::string body = "--abcdef0123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                             "--abcdef0123--\r\n";
    EXPECT_EQ(parse(body, "Content-Type: multipart/form-data; boundary=abcdef0123")->element("a"), "1");
}

TEST_F(MimeBody, ContentTypeWithoutBoundaryFails)
{
    try {
        // boundaryOf() gives an empty string for this type, and the constructor turns that into a
        // failure.
        parse(field("a", "1"), "Content-Type: multipart/form-data");
        ADD_FAILURE();
    } catch (const CzzLogException& e) {
        EXPECT_EQ(e.text(), "No boundary in multipart content type");
    }
}

// Files belong to their body: two bodies with one boundary get two files,
// and they go with the object, also when parsing fails, unless the program
// keeps them, one by one or all.
TEST_F(MimeBody, EachBodyHasFilesOfItsOwnAndRemovesThemUnlessKept)
{
    const std::string body = filePart("f", "x", "one") + closing();
    auto first = parse(body);
    auto second = parse(body);
    // Copied, because the map belongs to the object that is about to be destroyed.
    const std::string mine = second->savedFiles().at("f");
    EXPECT_NE(mine, first->savedFiles().at("f"));
    EXPECT_EQ(contents(mine), "one");
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(mine));
    EXPECT_EQ(contents(saved(0)), "one");  // the other body's file stays

    // 30000 bytes are more than two blocks, so part of the file is on disk when the parser throws.
    // The count of 1 below is the file of the first body alone, which shows that the partial one
    // was removed.
    std::string cut = filePart("g", "y", std::string(30000, 'z'));
    cut.resize(cut.size() - 2);
    EXPECT_THROW(parse(cut), CzzLogException);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(CzzMimeBody::uploadFolder()),
                            std::filesystem::directory_iterator()), 1);
    first.reset();
    EXPECT_TRUE(std::filesystem::is_empty(CzzMimeBody::uploadFolder()));

    const std::string two = filePart("f", "x", "one") + filePart("g", "y", "two") + closing();
    auto kept = parse(two);
    // Exempts this one file from removal and returns its path. From here on the test owns it and
    // has to delete it itself.
    const std::string keptPath = kept->keepFile("g");
    const std::string gone = kept->savedFiles().at("f");
    EXPECT_THROW(kept->keepFile("missing"), CzzLogException);
    kept.reset();
    EXPECT_EQ(contents(keptPath), "two");
    EXPECT_FALSE(std::filesystem::exists(gone));
    std::filesystem::remove(keptPath);

    auto all = parse(two);
    all->keepFiles();
    // A copy of the map, since the object is gone when the paths are checked.
    const auto files = all->savedFiles();
    all.reset();
    for (const auto& [name, path] : files)
        EXPECT_TRUE(std::filesystem::exists(path)) << name;
}

TEST_F(MimeBody, BoundaryThatLeavesTheFolderIsNotOpened)
{
    for (std::string b : {"--a/../../x", "--a\\b", "--c:d", "--..x"}) {
        std::string delim = "--" + b;
        std::string body = delim + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                           "Content-Type: text/plain\r\n\r\nhi\r\n" + delim + "--\r\n";
        try {
            parse(body, "Content-Type: multipart/form-data; boundary=" + delim);
            ADD_FAILURE() << b;
        } catch (const CzzException& e) {
            // The failure is that of opening the file for writing, whose text carries the mode.
            EXPECT_EQ(e.code(), 2053) << b;
            EXPECT_NE(e.text().find("(wb)"), std::string::npos) << e.text();
        }
    }
    // From a folder "----a" inside the upload folder, two steps up lead to the place beside the
    // upload folder, where the file would be called x-0.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path("x-0")));
}

TEST_F(MimeBody, PlantedSymbolicLinkIsNotFollowed)
{
    std::filesystem::create_directories(CzzMimeBody::uploadFolder());
    tmp_.write("victim", "keep");
    // The link takes the very name the first saved file would get. The parser has to move on to
    // another name and leave the link's target as it was.
    std::filesystem::create_symlink(tmp_.path("victim"), saved(0));
    auto m = parse(filePart("f", "x", "overwrite") + closing());
    EXPECT_EQ(tmp_.read("victim"), "keep");
    EXPECT_NE(m->savedFiles().at("f"), saved(0));
    EXPECT_EQ(contents(m->savedFiles().at("f")), "overwrite");
}

TEST_F(MimeBody, FolderThatIsALinkIsRefused)
{
    std::filesystem::create_directories(tmp_.path("elsewhere"));
    std::filesystem::create_directory_symlink(tmp_.path("elsewhere"), CzzMimeBody::uploadFolder());
    // The upload folder already exists here, but as a link, so parsing fails before anything is
    // written to the place it points to.
    EXPECT_THROW(parse(filePart("f", "x", "data") + closing()), CzzException);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path("elsewhere")));
}

// Every prefix of a well-formed body and a few thousand random ones: the
// parser either finishes or throws one of its failures, and never reads
// outside the body (checked under AddressSanitizer).
TEST_F(MimeBody, TruncatedAndRandomBodiesNeverCrash)
{
    std::string full = field("a", "1") + filePart("f", "n", "abc\r\ndef") + field("b", "") + closing();
    // Only these two kinds of exception are accepted; another one leaves the lambda and fails the
    // test. Files saved on the way are removed with the object, so thousands of runs do not fill
    // the folder.
    auto survive = [&](const std::string& body) {
        // an exact-size heap copy, so a read past the end is caught
        std::unique_ptr<char[]> copy(new char[body.size()]);
        std::copy(body.begin(), body.end(), copy.get());
        try {
            CzzMimeBody m(copy.get(), static_cast<int>(body.size()), kType);
        } catch (const CzzException&) {
        } catch (const std::out_of_range&) {
        }
    };
    // Runs from the empty body to the complete one, both included.
    for (size_t n = 0; n <= full.size(); ++n)
        survive(full.substr(0, n));

    // These are the words the parser looks for, so that random bodies get past its first checks.
    // The zero byte needs the counted constructor, as a literal would end there.
    const std::vector<std::string> pieces = {kDelim, "\r\n", "\n", "\r", "Content-Disposition: form-data; ",
        "name=\"", "filename=\"", "\"", "Content-Type: x", "--", "a", std::string(1, '\0'), "name=", "filename="};
    // A fixed seed gives the same bodies in each run, so a failure can be repeated.
    std::mt19937 rng(4711);
    for (int i = 0; i < 3000; ++i) {
        std::string body;
        int parts = static_cast<int>(rng() % 30);
        // Three times out of four a known piece is added, otherwise one random byte. With 0 to 29
        // parts, empty bodies occur as well.
        for (int p = 0; p < parts; ++p)
            body += rng() % 4 ? pieces[rng() % pieces.size()] : std::string(1, static_cast<char>(rng()));
        survive(body);
    }
}

} // namespace
