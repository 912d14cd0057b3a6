// CzzMimeBody: a multipart/form-data request body, parsed line by line in the
// shape browsers send it.
//
// Plain fields become named text values; each file part is written to a file
// in uploadFolder() and its element holds the file name the browser sent.
// The body bytes are not owned and are read only during construction. Files
// written stay after the object is gone. One thread uses an object.
#pragma once
#include <map>
#include <string>

class CzzMimeBody
{
public:
    // Parses the whole body. contentType is the header line that named the
    // encoding; the boundary text runs from its first "--" to its end.
    CzzMimeBody(const char* body, int count, const std::string& contentType);
    virtual ~CzzMimeBody();

    // The value under the (lower-case) name; a CzzLogException when none.
    std::string element(const std::string& name) const;
    const std::map<std::string, std::string>& elements() const { return elements_; }
    // Element name -> path of the file written for it.
    const std::map<std::string, std::string>& savedFiles() const { return savedFiles_; }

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

    std::string boundary_;
    std::string currentName_;
    const char* body_;
    size_t count_;
    std::map<std::string, std::string> elements_;
    std::map<std::string, std::string> savedFiles_;
};
