// Sets an environment variable for the life of the object and puts the old
// value (or its absence) back. One object belongs to one test thread.
#pragma once
#include <string>

class CzzScopedEnv
{
public:
    CzzScopedEnv(const std::string& name, const std::string& value);
    ~CzzScopedEnv();
    CzzScopedEnv(const CzzScopedEnv&) = delete;
    CzzScopedEnv& operator=(const CzzScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had;
};
