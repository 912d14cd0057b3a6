// CzzMimeBody: a multipart/form-data request body, parsed line by line in the
// shape browsers send it.
//
// Plain fields become named text values; each file part is written to a new
// file in uploadFolder() (named by the boundary and a number; a name another
// body holds gets a suffix) and its element holds the file name the browser
// sent. The body bytes are not owned and are read only during construction.
// The files written go when the object goes (or when construction fails),
// unless the creator keeps them: kKeepFiles keeps them all, keepFile() and
// keepFiles() what a program moves elsewhere or leaves for later.
// One thread uses an object.
#pragma once
#include <map>
#include <string>
#include <vector>

class CzzMimeBody
{
public:
    enum Files { kKeepFiles, kRemoveFiles };

    // Parses the whole body. contentType is the header line (or value) that
    // named the encoding; the boundary text is its boundary parameter's value
    // without quotes, and one without it fails (CzzLogException 4711).
    CzzMimeBody(const char* body, int count, const std::string& contentType, Files files = kRemoveFiles);
    virtual ~CzzMimeBody();

    // The value under the (lower-case) name; a CzzLogException when none.
    std::string element(const std::string& name) const;
    const std::map<std::string, std::string>& elements() const { return elements_; }
    // Element name -> path of the file written for it.
    const std::map<std::string, std::string>& savedFiles() const { return savedFiles_; }
    // The file saved for the element stays when the object goes; its path. A
    // name without a saved file is a CzzLogException 4711.
    std::string keepFile(const std::string& name);
    // Every file saved stays when the object goes.
    void keepFiles() { files_ = kKeepFiles; }
    // The boundary parameter of contentType without its quotes; "" when none.
    static std::string boundaryOf(const std::string& contentType);

    // The server's own folder below the process's temp folder, made with
    // owner-only rights when missing.
    static std::string uploadFolder();

private:
    // Each returns the offset where the line scan goes on.
    size_t partHeader(const std::string& line, size_t lineEnd);
    size_t saveFile(size_t lineEnd);
    // Offset of the start of the first line at or after from that contains
    // the boundary text, or npos.
    size_t findDelimiterLine(size_t from) const;
    void parse();
    void removeFiles();

    std::string boundary_;
    std::string currentName_;
    const char* body_;
    size_t count_;
    std::map<std::string, std::string> elements_;
    std::map<std::string, std::string> savedFiles_;
    Files files_;
    std::vector<std::string> written_;  // every file made and not kept, in order
};
